// The pure rules of the share session.
#include <gtest/gtest.h>

#include "quorvelin/adapt/budget.h"
#include "quorvelin/client/share/rules.h"

namespace quorvelin::client::share {
namespace {

using namespace std::chrono_literals;

// A video mode as the session builds it, with video detected at `rate` when given.
VideoMode mode(bool switch_on_detection, bool forced, std::optional<std::optional<uint32_t>> detected) {
  Options o = Options::create("r", "1");
  // The main track starts from the screen profile built from default options; the flag decides
  // whether a detection switches modes.
  VideoMode m(screen_profile(o), switch_on_detection);
  m.set_forced(forced);
  // The outer optional says whether an Enter decision is fed at all; the inner value is its
  // cadence, which may be unknown.
  if (detected) {
    capture::video::Decision d;
    d.kind = capture::video::Decision::Kind::Enter;
    d.box = capture::Rect{0, 0, 640, 360};
    d.cadence.standard = *detected;
    m.on_event(d);
  }
  return m;
}

TEST(Rules, PipelineProfileAndPollRate) {
  struct Case {
    const char* name;
    bool switch_on_detection, forced;
    std::optional<std::optional<uint32_t>> detected;
    EffectiveMode mode;
    size_t step;
    bool no_ladder;
    uint32_t fps, width, height, kbps;
    bool screen;
    uint32_t poll;
  };
  // Short names keep each row of the table on one line.
  constexpr auto off = EffectiveMode::Off, a = EffectiveMode::WholeStream, b = EffectiveMode::SecondTrack;
  // Video rows poll at twice their fps (30→60, 25→50, 60→120, 15→30); screen rows poll at their
  // fps. A 50 fps cadence is halved to 25. no_ladder gives the same values as step 0.
  const Case cases[] = {
      {"plain screen", false, false, {}, off, 1, false, 15, 1920, 1080, 3000, true, 15},
      {"mode a, nothing detected", true, false, {}, a, 1, false, 15, 1920, 1080, 3000, true, 15},
      {"mode a, video at 30", true, false, std::optional<uint32_t>{30}, a, 1, false, 30, 1280, 720, 6000, false, 60},
      {"mode a, video at 50 halves", true, false, std::optional<uint32_t>{50}, a, 1, false, 25, 1280, 720, 6000, false,
       50},
      {"mode a, step 2", true, false, std::optional<uint32_t>{30}, a, 2, false, 30, 960, 540, 6000, false, 60},
      {"mode a, step 4", true, false, std::optional<uint32_t>{30}, a, 4, false, 15, 640, 360, 6000, false, 30},
      {"optimize, step 0", false, true, {}, a, 0, false, 60, 1280, 720, 8000, false, 120},
      {"optimize, step 1", false, true, {}, a, 1, false, 30, 1280, 720, 6000, false, 60},
      {"optimize, no ladder", false, true, {}, a, 3, true, 60, 1280, 720, 8000, false, 120},
      {"optimize, step 4", false, true, {}, a, 4, false, 15, 640, 360, 6000, false, 30},
      // In mode b the main track keeps the screen profile; the poll follows the second track's video.
      {"mode b, video", true, false, std::optional<uint32_t>{30}, b, 1, false, 15, 1920, 1080, 3000, true, 60},
      {"mode b, video, step 4", true, false, std::optional<uint32_t>{30}, b, 4, false, 15, 1920, 1080, 3000, true, 30},
      {"mode b, nothing detected", true, false, {}, b, 1, false, 15, 1920, 1080, 3000, true, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoMode m = mode(c.switch_on_detection, c.forced, c.detected);
    const bool whole = c.mode == EffectiveMode::WholeStream;
    // Only the whole-stream mode gives the main track the video profile; Off and mode B keep the
    // screen profile.
    const Profile p = pipeline_profile(whole, m, c.step, c.no_ladder);
    EXPECT_EQ(p.fps, c.fps);
    EXPECT_EQ(p.max_width, c.width);
    EXPECT_EQ(p.max_height, c.height);
    EXPECT_EQ(p.bitrate_kbps, c.kbps);
    EXPECT_EQ(p.screen, c.screen);
    EXPECT_EQ(poll_fps(c.mode, m, c.step, c.no_ladder), c.poll);
  }
}

TEST(Rules, HugeFrameRatesNeitherOverflowNorSpin) {
  Options o = Options::create("r", "1");
  // The largest uint32_t value.
  o.fps = 4'294'967'295u;
  const VideoMode screen(screen_profile(o), true);
  EXPECT_EQ(poll_fps(EffectiveMode::Off, screen, 1, false), 4'294'967'295u);
  // One second over the largest rate rounds to 0 ns, yet the interval is kept at 1 ns so the loop
  // cannot spin with no wait. A zero rate gives one second.
  EXPECT_EQ(frame_interval(4'294'967'295u), std::chrono::nanoseconds(1));
  EXPECT_EQ(frame_interval(0), std::chrono::seconds(1));
  o.fps = 0;
  // A zero fps option becomes 1 fps.
  EXPECT_EQ(screen_profile(o).fps, 1u);
  // Mode b with a screen rate far above the video's: the doubled rate is capped, not wrapped.
  o.fps = 3'000'000'000u;
  VideoMode b(screen_profile(o), true);
  capture::video::Decision d;
  // Only the box is set; the kind and cadence keep their defaults.
  d.box = capture::Rect{0, 0, 64, 64};
  b.on_event(d);
  // With the screen at 3,000,000,000 fps, the mode B poll is capped at 120 instead of overflowing.
  EXPECT_EQ(poll_fps(EffectiveMode::SecondTrack, b, 1, false), 120u);
}

TEST(Rules, CpuBudget) {
  struct Case {
    std::optional<uint32_t> cores;
    bool optimize;
    double budget;
  } cases[] = {{1, false, 20}, {2, false, 40}, {8, false, 150},           {1, true, 40},
               {2, true, 80},  {8, true, 300}, {std::nullopt, false, 20}, {0, true, 40}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(adapt::budget::cpu_budget(c.cores, c.optimize), c.budget) << c.cores.value_or(99) << c.optimize;
}

// Each side is the smaller of the profile's maximum and the room view's. 1000x2000 against
// 1920x1080 gives 1000x1080.
TEST(Rules, ConverterMaximum) {
  const Profile screen{.fps = 15, .max_width = 1920, .max_height = 1080};
  const Profile video{.fps = 30, .max_width = 1280, .max_height = 720, .screen = false};
  struct Case {
    Profile profile;
    std::optional<protocol::Message::View> view;
    convert::Size max;
  } cases[] = {
      {screen, std::nullopt, {1920, 1080}},
      {video, std::nullopt, {1280, 720}},
      {screen, protocol::Message::View{1280, 720}, {1280, 720}},
      {video, protocol::Message::View{3840, 2160}, {1280, 720}},
      {screen, protocol::Message::View{1000, 2000}, {1000, 1080}},
      // A room that reports a zero side gives no bound on that side.
      {screen, protocol::Message::View{0, 0}, {1920, 1080}},
      {screen, protocol::Message::View{800, 0}, {800, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(converter_max(c.profile, c.view), c.max);
}

TEST(Rules, EncodeDecisionAndSpacing) {
  struct Case {
    EncodeInputs in;
    // Not sending, or spacing not yet reached, blocks any encode, even the first. With an encoder,
    // an encode needs a change of picture or size, a keyframe request or a due refresh.
    bool encode;
  } cases[] = {
      {{.sending = false, .picture_changed = true}, false},
      {{.picture_changed = true}, true},
      {{.spacing_ok = false, .picture_changed = true}, false},
      {{.size_changed = true, .has_encoder = true}, true},
      {{.keyframe_requested = true, .has_encoder = true}, true},
      {{.refresh_due = true, .has_encoder = true}, true},
      {{.has_encoder = true}, false},
      {{.has_encoder = false}, true},  // the first frame
      {{.spacing_ok = false, .has_encoder = false}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(should_encode(cases[i].in), cases[i].encode) << i;
  // 0.9 of each frame interval, truncated: 0.9 × 66,666,666 = 59,999,999.4 and 0.9 × 33,333,333 =
  // 29,999,999.7.
  EXPECT_EQ(min_spacing(15), std::chrono::nanoseconds(59'999'999));
  EXPECT_EQ(min_spacing(30), std::chrono::nanoseconds(29'999'999));
}

}  // namespace
}  // namespace quorvelin::client::share
