// The frame loop: room messages, commands, waits, ends and clean-up.
#include <gmock/gmock.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "harness.h"

namespace quorvelin::client::share::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

std::string text_of(const End& end) { return end ? "ok: " + *end : "error: " + end.error().to_string(); }

TEST(Loop, CommandsOfOneTurnApplyInOrder) {
  SessionHarness h;
  h.started();
  ASSERT_FALSE(h.turn());
  const size_t at = h.mark();
  h.command(command::Pause{});
  h.command(command::Pause{});   // already paused: nothing
  h.command(command::Resume{});
  h.command(command::Resume{});  // already sending: nothing
  h.command(command::SetAudio{false});
  h.command(command::SetAudio{false});  // already off: nothing
  h.command(command::ToggleAudio{});
  h.command(command::SetAudioDevice{"USB"});
  h.command(command::SetAudioDevice{"USB"});  // the same choice: nothing
  ASSERT_FALSE(h.turn());
  std::vector<std::string> got;
  for (const auto& l : h.since(at))
    if (!l.starts_with("encoder") && !l.starts_with("log: stats")) got.push_back(l);
  EXPECT_THAT(got, ElementsAre("link: sending false", "room: State(paused)", "log: paused", "event: Paused",
                               "link: sending true", "room: State(sharing)", "log: sharing", "event: Sharing",
                               "link: audio system off", "log: audio off", "room: Audio(false)",
                               "event: Audio(device none, available true, on false, waiting false)",
                               "link: audio system default", "room: Audio(true)",
                               "event: Audio(device \"test tone\", available true, on true, waiting false)",
                               "link: audio system named USB",
                               "event: Audio(device \"test tone\", available true, on true, waiting false)"));
}

TEST(Loop, SoundCommandsWhenTheRoomPlaysNoSound) {
  SessionHarness h;
  h.fx.link->sound_carried = false;
  h.started();
  const size_t at = h.mark();
  h.command(command::ToggleAudio{});
  h.command(command::SetAudio{true});
  h.command(command::SetAudioDevice{"USB"});
  h.command(command::SetAudioDevice{"USB"});  // recorded the first time, so nothing now
  ASSERT_FALSE(h.turn());
  EXPECT_EQ(std::count(h.fx.journal.lines.begin(), h.fx.journal.lines.end(), "log: the room doesn't play audio"), 4);
  for (const auto& l : h.since(at)) EXPECT_FALSE(l.starts_with("link: audio") || l.starts_with("room: Audio")) << l;
}

TEST(Loop, SoundThatCannotStartLeavesTheAppShowingItOff) {
  SessionHarness h;
  h.options.audio = OnOff::Off;
  h.started();
  h.fx.link->source_name.reset();  // the device refuses
  const size_t at = h.mark();
  h.command(command::SetAudio{true});
  ASSERT_FALSE(h.turn());
  EXPECT_TRUE(h.fx.journal.has("link: audio system default"));
  const auto tail = h.since(at);
  EXPECT_NE(std::find(tail.begin(), tail.end(), "event: Audio(device none, available true, on false, waiting false)"),
            tail.end());
  for (const auto& l : tail) EXPECT_NE(l, "room: Audio(true)");
}

TEST(Loop, DeviceChangeWhileOffOnlyRecordsTheChoice) {
  SessionHarness h;
  h.options.audio = OnOff::Off;
  h.started();
  const size_t at = h.mark();
  h.command(command::SetAudioDevice{"USB"});
  h.command(command::SetAudio{true});
  ASSERT_FALSE(h.turn());
  std::vector<std::string> got;
  for (const auto& l : h.since(at))
    if (l.starts_with("link: audio") || l.starts_with("event") || l.starts_with("room")) got.push_back(l);
  EXPECT_THAT(got, ElementsAre("event: Audio(device none, available true, on false, waiting false)",
                               "link: audio system named USB", "room: Audio(true)",
                               "event: Audio(device \"test tone\", available true, on true, waiting false)"));
}

TEST(Loop, EndsAndTheirCleanUpOrder) {
  struct Case {
    const char* name;
    std::function<void(SessionHarness&)> cause;
    std::string end;
    std::vector<std::string> room_sends;
  };
  const Case cases[] = {
      {"stop", [](SessionHarness& h) { h.command(command::Stop{}); }, "ok: stopped", {"State(not_sharing)"}},
      {"room ends",
       [](SessionHarness& h) { h.room->pending.push_back({control::from_room::Ended{"the room stopped the share"}}); },
       "ok: the room stopped the share",
       {}},
      {"media thread fails",
       [](SessionHarness& h) { h.fx.link->failure = "socket closed"; },
       "error: socket closed",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.frame(320, 200, 50);
    h.started();
    ASSERT_FALSE(h.turn());  // the first picture is encoded
    const size_t at = h.mark();
    c.cause(h);
    auto end = h.turns(3);
    ASSERT_TRUE(end);
    EXPECT_EQ(text_of(*end), c.end);
    std::vector<std::string> sends;
    for (const auto& l : h.since(at))
      if (l.starts_with("room: ")) sends.push_back(l.substr(6));
    EXPECT_EQ(sends, c.room_sends);
    const size_t gone = h.mark();
    h.session.reset();
    EXPECT_THAT(h.since(gone),
                ElementsAre("encoder released 320x200", "link dropped", "power released", "capture stopped"));
  }
}

TEST(Loop, TimeLimitEndsWithinOneWait) {
  SessionHarness h;
  h.options.seconds = 3;
  h.started();
  const auto t0 = h.fx.clock_.now();
  auto end = h.turns(1000);
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end), "ok: time's up");
  EXPECT_EQ(h.fx.clock_.now() - t0, std::chrono::seconds(3));
  for (auto w : h.fx.link->waits) EXPECT_LE(w, t0 + std::chrono::seconds(3));
  EXPECT_EQ(h.logs().back(), "time's up");
  for (const auto& l : h.fx.journal.lines) EXPECT_FALSE(l.starts_with("room: State(not")) << l;
}

TEST(Loop, RoomViewResizesAndTheNextTurnEncodes) {
  SessionHarness h;
  for (int i = 0; i < 3; ++i) h.frame(1920, 1200, 60);
  h.started();
  ASSERT_FALSE(h.turn());
  EXPECT_THAT(h.encoder_ops(), ElementsAre("create 1728x1080", "refresh 1728x1080"));
  const size_t at = h.mark();
  h.fx.shots.clear();  // a still screen from here on
  h.room->pending.push_back({control::from_room::View{1280, 720}});
  h.fx.clock_.advance(std::chrono::milliseconds(100));
  ASSERT_FALSE(h.turn());
  EXPECT_TRUE(h.fx.journal.has("log: room view 1280x720"));
  EXPECT_THAT(h.encoder_ops(at), ElementsAre("configure 1152x720 15 fps 3000 kbps", "refresh 1152x720"));
  EXPECT_THAT(h.logs(), IsSupersetOf({"encode size now 1728x1080", "encode size now 1152x720"}));
}

TEST(Loop, TransportEvents) {
  SessionHarness h;
  h.frame(320, 200, 10);
  h.started();
  h.fx.link->events.push_back({SendEvent::connected(), SendEvent::disconnected()});
  ASSERT_FALSE(h.turn());
  EXPECT_THAT(h.logs(), IsSupersetOf({"media connection lost (the room may have gone)"}));
  EXPECT_THAT(h.logs(), ::testing::Not(::testing::Contains("media connection back")))
      << "the first connection is not a return";
  // Should the transport report the connection again, that is said once.
  h.fx.link->events.push_back({SendEvent::connected(), SendEvent::connected()});
  h.fx.clock_.advance(std::chrono::milliseconds(100));
  ASSERT_FALSE(h.turn());
  const auto logs = h.logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "media connection back"), 1);
  // A keyframe request on a still picture re-sends the kept keyframe (VP8) ...
  h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
  ASSERT_TRUE(h.until([&] { return h.fx.link->written.size() >= 2; }, 4));
  EXPECT_EQ(std::string(h.fx.link->written[1].bytes.begin(), h.fx.link->written[1].bytes.end()), "refresh");
  EXPECT_TRUE(h.fx.link->written[1].keyframe);
  EXPECT_EQ(h.encoder_ops().size(), 2u) << "create and the first refresh only";
}

TEST(Loop, KeyframeRequestWithoutAKeptKeyframeEncodesOne) {
  SessionHarness h;
  h.codec = media_types::VideoCodec::H264;
  h.fx.keeps_keyframe = false;
  h.frame(320, 200, 10);
  h.started();
  ASSERT_FALSE(h.turn());
  const size_t at = h.mark();
  h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
  ASSERT_TRUE(h.until([&] { return h.fx.link->written.size() >= 2; }, 4));
  EXPECT_THAT(h.encoder_ops(at), ElementsAre("forced 320x200"));
}

TEST(Loop, OptimizeForVideoToggle) {
  SessionHarness h;
  h.started();
  h.command(command::ToggleOptimizeVideo{});
  ASSERT_FALSE(h.turn());
  EXPECT_TRUE(SessionProbe::optimize(*h.session));
  EXPECT_DOUBLE_EQ(SessionProbe::budget(*h.session), 160);
  EXPECT_EQ(SessionProbe::converter_max(*h.session), (convert::Size{1280, 720}));
  EXPECT_EQ(SessionProbe::poll_rate(*h.session), 60u);
  h.command(command::SetOptimizeVideo{true});  // no change
  h.command(command::SetOptimizeVideo{false});
  ASSERT_FALSE(h.turn());
  EXPECT_DOUBLE_EQ(SessionProbe::budget(*h.session), 80);
  EXPECT_EQ(SessionProbe::poll_rate(*h.session), 15u);
  EXPECT_THAT(h.fx.journal.with("log: optimize"),
              ElementsAre(" for video on: 30 fps, up to 1280x720, 6000 kbps, 2 threads, video tuning; budget 160% of "
                          "one core",
                          " for video off: back to normal settings"));
}

TEST(Loop, FrameClockNeverBurstsToCatchUp) {
  SessionHarness h;
  h.started();
  const auto interval = SessionProbe::interval(*h.session);
  EXPECT_EQ(interval, std::chrono::nanoseconds(66'666'666));
  const auto t0 = h.fx.clock_.now();
  ASSERT_FALSE(h.turn());
  EXPECT_EQ(SessionProbe::next_frame(*h.session), t0 + interval);
  EXPECT_EQ(h.fx.clock_.now(), t0 + interval);  // the wait slept to it
  // A turn that comes three intervals late schedules the next one an interval after itself.
  h.fx.clock_.advance(3 * interval);
  const auto late = h.fx.clock_.now();
  ASSERT_FALSE(h.turn());
  EXPECT_EQ(SessionProbe::next_frame(*h.session), late + interval);
}

TEST(Loop, RefreshCountsChangesOverOnePercentOutsideTheRegion) {
  struct Case {
    const char* name;
    std::vector<capture::Rect> changes;
    bool with_region;
    bool clean_after;
    bool region_dirty;
  };
  // 320 x 200 = 64000 pixels; 1 % is 640.
  const Case cases[] = {
      {"exactly 1 %", {{0, 0, 320, 2}}, false, true, false},
      {"just over 1 %", {{0, 0, 320, 2}, {0, 2, 1, 3}}, false, false, false},
      {"inside the region", {{100, 100, 200, 150}}, true, true, true},
      {"crossing the region", {{90, 100, 200, 150}}, true, false, true},
      {"beside the region", {{0, 0, 320, 2}, {0, 2, 1, 3}}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.options.video_mode = VideoModeArg::B;
    h.video_tracks = 2;
    h.frame(320, 200, 10);
    h.started();
    ASSERT_FALSE(h.turn());
    if (c.with_region) {
      SessionProbe::enter_video(*h.session, capture::Rect{100, 100, 200, 150});
      h.fx.clock_.advance(std::chrono::milliseconds(100));
      ASSERT_FALSE(h.turn());
      ASSERT_TRUE(h.fx.journal.has("room: VideoRegion(100, 100, 100, 50)"));
      ASSERT_TRUE(h.fx.journal.has("log: video region 100x50 at (100, 100)"));
    }
    h.command(command::Pause{});  // keeps the encoders from marking the picture clean again
    h.fx.clock_.advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(h.turn());
    ASSERT_TRUE(SessionProbe::refresh(*h.session).clean);
    SessionProbe::clear_region_dirty(*h.session);
    h.frame(320, 200, 20, c.changes);
    h.fx.clock_.advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(h.turn());
    EXPECT_EQ(SessionProbe::refresh(*h.session).clean, c.clean_after);
    EXPECT_EQ(SessionProbe::region_dirty(*h.session), c.region_dirty);
  }
}

TEST(Loop, MainEncodesKeepTheMinimumSpacing) {
  // Optimize for video: the poll runs at 60 per second, the encodes at most at 30 (0.9 of 33 ms apart).
  SessionHarness h;
  h.options.optimize_video = true;
  for (int i = 0; i < 40; ++i) h.frame(320, 200, static_cast<uint8_t>(i));
  h.started();
  ASSERT_FALSE(h.turns(40));
  const auto encodes = h.encoder_ops();
  EXPECT_EQ(encodes.size(), 1u + 20u) << "create, then every other turn";
}

TEST(Loop, EmptyEncoderOutputDoesNotStarveAKeyframeRequest) {
  SessionHarness h;
  h.codec = media_types::VideoCodec::H264;
  h.fx.keeps_keyframe = false;
  h.frame(320, 200, 10);
  h.started();
  ASSERT_FALSE(h.turn());
  h.fx.empty_output = true;
  h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
  ASSERT_FALSE(h.turns(2));  // the request is taken; the encode gives nothing
  const size_t sent = h.fx.link->written.size();
  h.fx.empty_output = false;
  ASSERT_FALSE(h.turns(2));
  ASSERT_GT(h.fx.link->written.size(), sent);
  EXPECT_TRUE(h.fx.link->written.back().keyframe);
}

TEST(Loop, StatisticsLine) {
  struct Case {
    const char* name;
    bool encode;
    bool video;
    std::optional<std::optional<std::string>> audio_source;
    uint64_t captured;
    std::string line;
  };
  const Case cases[] = {
      {"nothing encoded, no sound share", false, false, std::nullopt, 0,
       "stats: - fps=0.0 kbps=24 keyframes=0 (repeated 0) requests=3 (ignored 1) encode avg=0.0ms retransmits=5 "
       "dropped=2 cpu=25.0% of one core"},
      {"a picture, tone captured", true, false, std::optional<std::string>{}, 500,
       "stats: 320x200 fps=0.4 kbps=24 keyframes=4 (repeated 3) requests=3 (ignored 1) encode avg=0.0ms "
       "retransmits=5 dropped=2 cpu=25.0% of one core; audio 500 frames captured, 480 sent, 16 kbps"},
      {"system sound silent with diagnostics", true, false, std::optional<std::string>{"no stream"}, 0,
       "stats: 320x200 fps=0.4 kbps=24 keyframes=4 (repeated 3) requests=3 (ignored 1) encode avg=0.0ms "
       "retransmits=5 dropped=2 cpu=25.0% of one core; audio 0 frames captured, 480 sent, 16 kbps [no stream]"},
      {"video tuning shows the ladder step", false, true, std::nullopt, 0,
       "stats: - fps=0.0 kbps=24 keyframes=0 (repeated 0) requests=3 (ignored 1) encode avg=0.0ms retransmits=5 "
       "dropped=2 cpu=25.0% of one core ladder step 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.options.optimize_video = c.video;
    if (c.encode) h.frame(320, 200, 10);
    h.started();
    h.fx.link->stats = link::LinkStats{.video_bytes = 30000,
                                       .retransmits = 5,
                                       .keyframe_requests = 3,
                                       .requests_ignored = 1,
                                       .packets_dropped = 2,
                                       .audio_bytes = 20000,
                                       .audio_captured = c.captured,
                                       .audio_sent = 480,
                                       .audio_source = c.audio_source};
    // 2.5 s of CPU over the 10 s.
    h.fx.cpu->set_process_cpu_ms(getpid(), 2500);
    while (h.fx.journal.with("log: stats").empty()) ASSERT_FALSE(h.turn());
    EXPECT_EQ(h.fx.journal.with("log: ").back(), c.line);
  }
}

TEST(Loop, LoadTickReportsTheSoundDevice) {
  SessionHarness h;
  h.started();
  const size_t at = h.mark();
  h.fx.link->missing = true;
  h.fx.clock_.advance(std::chrono::seconds(1));
  ASSERT_FALSE(h.turns(3));
  h.fx.link->missing = false;
  h.fx.clock_.advance(std::chrono::seconds(1));
  ASSERT_FALSE(h.turns(3));
  std::vector<std::string> got;
  for (const auto& l : h.since(at))
    if (l.starts_with("log: audio") || l.starts_with("event: Audio")) got.push_back(l);
  EXPECT_THAT(got, ElementsAre("log: audio device not connected; waiting for it",
                               "event: Audio(device \"test tone\", available true, on true, waiting true)",
                               "log: audio device back",
                               "event: Audio(device \"test tone\", available true, on true, waiting false)"));
}

TEST(Loop, LadderStepsDownUnderLoad) {
  SessionHarness h;
  h.options.optimize_video = true;
  h.started();
  // 300 % of one core against a budget of 160 %: after 2 s over budget the ladder steps down.
  uint64_t cpu = 0;
  for (int s = 0; s < 4; ++s) {
    cpu += 3000;
    h.fx.cpu->set_process_cpu_ms(getpid(), cpu);
    const auto until = h.fx.clock_.now() + std::chrono::seconds(1);
    while (h.fx.clock_.now() < until) ASSERT_FALSE(h.turn());
  }
  EXPECT_THAT(h.fx.journal.with("log: ladder step"),
              ElementsAre(" 2 (over the CPU budget: 300% of one core, machine 0%): video now 960x540 at most, 30 fps"));
  EXPECT_EQ(SessionProbe::ladder_step(*h.session), 2u);
  EXPECT_EQ(SessionProbe::converter_max(*h.session), (convert::Size{960, 540}));
}

}  // namespace
}  // namespace quorvelin::client::share::testing
