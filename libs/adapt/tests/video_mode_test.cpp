// Choosing between the screen and the video profile, on detector decisions and "Optimize for video".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelin/adapt/video_mode.h"

namespace quorvelin::adapt::video_mode {
namespace {

namespace video = capture::video;

const Profile kScreen{15, 1920, 1080, 3000, 1, true};

Profile video_at(uint32_t fps, uint32_t kbps) { return Profile{fps, 1280, 720, kbps, 2, false}; }

video::Cadence cadence_of(std::optional<uint32_t> rate) {
  video::Cadence c;
  c.standard = rate;
  c.fps = rate ? double(*rate) : 17.5;
  c.from_updates = true;
  return c;
}

video::Decision decision(video::Decision::Kind kind) {
  video::Decision d;
  d.kind = kind;
  return d;
}
video::Decision enter(const Rect& box, const video::Cadence& c) {
  video::Decision d = decision(video::Decision::Kind::Enter);
  d.box = box;
  d.cadence = c;
  return d;
}
video::Decision move(const Rect& box, const video::Cadence& c) {
  video::Decision d = enter(box, c);
  d.kind = video::Decision::Kind::Move;
  return d;
}
video::Decision cadence(const video::Cadence& c) {
  video::Decision d = decision(video::Decision::Kind::Cadence);
  d.cadence = c;
  return d;
}
video::Decision exit_no_signal() {
  video::Decision d = decision(video::Decision::Kind::Exit);
  d.reason = video::ExitReason::NoSignal;
  return d;
}
video::Decision protected_content(bool on) {
  video::Decision d = decision(video::Decision::Kind::Protected);
  d.on = on;
  return d;
}

enum class Kind { Enter, Move, Cadence, Exit, Protected };

struct Event {
  Kind kind;
  Rect box{};
  std::optional<uint32_t> rate{};
  bool on = false;
};

video::Decision make(const Event& e) {
  switch (e.kind) {
    case Kind::Enter: return enter(e.box, cadence_of(e.rate));
    case Kind::Move: return move(e.box, cadence_of(e.rate));
    case Kind::Cadence: return cadence(cadence_of(e.rate));
    case Kind::Exit: return exit_no_signal();
    case Kind::Protected: return protected_content(e.on);
  }
  return exit_no_signal();
}

TEST(VideoMode, ProfileChoice) {
  struct Case {
    std::string name;
    bool switch_on;
    bool forced;
    std::vector<Event> events;
    Profile want;
  };
  const Rect box{100, 100, 1380, 820};
  const Case cases[] = {
      {"nothing detected", true, false, {}, kScreen},
      {"forced, no video", true, true, {}, video_at(60, 8000)},
      {"forced with switching off", false, true, {}, video_at(60, 8000)},
      {"video at 50 fps", true, false, {{Kind::Enter, box, 50}}, video_at(25, 6000)},
      {"video at 60 fps", true, false, {{Kind::Enter, box, 60}}, video_at(30, 6000)},
      {"video at 24 fps", true, false, {{Kind::Enter, box, 24}}, video_at(30, 6000)},
      {"video at an unknown rate", true, false, {{Kind::Enter, box}}, video_at(30, 6000)},
      {"forced, video at 50 fps", true, true, {{Kind::Enter, box, 50}}, video_at(60, 8000)},
      {"switching off ignores video", false, false, {{Kind::Enter, box, 50}}, kScreen},
      {"video ended", true, false, {{Kind::Enter, box, 50}, {Kind::Exit}}, kScreen},
      {"forced, video ended", true, true, {{Kind::Enter, box, 50}, {Kind::Exit}}, video_at(60, 8000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoMode mode(kScreen, c.switch_on);
    mode.set_forced(c.forced);
    for (const Event& e : c.events) mode.on_event(make(e));
    EXPECT_EQ(mode.profile(), c.want) << mode.profile().to_string();
  }
}

TEST(VideoMode, HalvingAStandardRateAppliesWhenForcedToo) {
  // With a forced rate of 30, a 50 fps video is carried at 25 even when detection does not switch.
  VideoSettings v;
  v.forced_fps = 30;
  VideoMode mode(kScreen, false, v);
  mode.set_forced(true);
  mode.on_event(enter({0, 0, 640, 360}, cadence_of(50)));
  EXPECT_EQ(mode.profile(), video_at(25, 6000));
}

TEST(VideoMode, SetForcedReportsOnlyChanges) {
  VideoMode mode(kScreen, true);
  EXPECT_EQ(mode.set_forced(false), std::nullopt);
  EXPECT_EQ(mode.set_forced(true), video_at(60, 8000));
  EXPECT_EQ(mode.set_forced(true), std::nullopt);
  EXPECT_EQ(mode.set_forced(false), kScreen);
  // With video detected, switching "Optimize for video" off keeps video settings at the detected rate.
  mode.on_event(enter({0, 0, 640, 360}, cadence_of(std::nullopt)));
  EXPECT_EQ(mode.set_forced(true), video_at(60, 8000));
  EXPECT_EQ(mode.set_forced(false), video_at(30, 6000));
  EXPECT_TRUE(mode.video_detected());
}

TEST(VideoMode, DecisionSequence) {
  struct Step {
    Event event;
    std::optional<Profile> returned;
    std::optional<Rect> box;
    std::optional<uint32_t> rate;
  };
  const Rect a{0, 0, 1280, 720}, b{8, 0, 1288, 720}, c{100, 100, 740, 460};
  const std::vector<Step> steps = {
      {{Kind::Cadence, {}, 50}, std::nullopt, std::nullopt, std::nullopt},  // no video yet: ignored
      {{Kind::Protected, {}, {}, true}, std::nullopt, std::nullopt, std::nullopt},
      {{Kind::Enter, a}, video_at(30, 6000), a, std::nullopt},
      {{Kind::Cadence, {}, 50}, video_at(25, 6000), a, 50},
      {{Kind::Move, b}, std::nullopt, b, 50},  // an unmeasured rate keeps the known one
      {{Kind::Move, c, 24}, video_at(30, 6000), c, 24},
      {{Kind::Cadence, {}, 60}, std::nullopt, c, 60},  // 60 halves to 30: same profile
      {{Kind::Cadence}, std::nullopt, c, std::nullopt},  // a cadence can also become unknown
      {{Kind::Protected, {}, {}, false}, std::nullopt, c, std::nullopt},
      {{Kind::Exit}, kScreen, std::nullopt, std::nullopt},
      {{Kind::Exit}, std::nullopt, std::nullopt, std::nullopt},
      {{Kind::Enter, b, 50}, video_at(25, 6000), b, 50},
  };
  VideoMode mode(kScreen, true);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    EXPECT_EQ(mode.on_event(make(s.event)), s.returned);
    EXPECT_EQ(mode.box(), s.box);
    EXPECT_EQ(mode.standard_rate(), s.rate);
  }
}

TEST(VideoMode, BoxIsKeptWhileSwitchingIsOff) {
  // The box follows the detector whether or not detection switches the profile.
  VideoMode mode(kScreen, false);
  const Rect a{0, 0, 1280, 720};
  EXPECT_EQ(mode.on_event(enter(a, cadence_of(30))), std::nullopt);
  EXPECT_EQ(mode.box(), a);
  EXPECT_EQ(mode.profile(), kScreen);
}

}  // namespace
}  // namespace quorvelin::adapt::video_mode
