// The frame loop: room messages, commands, waits, ends and clean-up.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gmock/gmock.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "harness.h"

namespace quorvelin::client::share::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// Turns an End into one string that can be compared: a value gives "ok: " plus its text, an error
// gives "error: " plus its to_string(). Each case below can then state how the session ended as a
// single expected string.
std::string text_of(const End& end) { return end ? "ok: " + *end : "error: " + end.error().to_string(); }

// Every command queued before one turn is applied within that turn, in queue order. A command that
// asks for the state already in force adds nothing to the expected list. Encoder and stats lines
// are filtered out because they depend on frame timing, not on the commands.
TEST(Loop, CommandsOfOneTurnApplyInOrder) {
  SessionHarness h;
  h.started();
  // The first turn is taken before the mark, so start-up lines stay out of the compared tail.
  ASSERT_FALSE(h.turn());
  const size_t at = h.mark();
  h.command(command::Pause{});
  h.command(command::Pause{});   // already paused: nothing
  h.command(command::Resume{});
  h.command(command::Resume{});  // already sending: nothing
  h.command(command::SetAudio{false});
  h.command(command::SetAudio{false});  // already off: nothing
  // With audio off after the SetAudio{false} pair, the toggle turns it on again: the link goes
  // back to the default system source and the room hears Audio(true).
  h.command(command::ToggleAudio{});
  // While audio is on, a device choice goes straight to the link as a named source. The following
  // event still reports the link's own source name.
  h.command(command::SetAudioDevice{"USB"});
  h.command(command::SetAudioDevice{"USB"});  // the same choice: nothing
  ASSERT_FALSE(h.turn());
  std::vector<std::string> got;
  // Only lines logged after the mark are kept, minus the encoder and periodic stats lines.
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
  // With the link reporting that it carries no sound, every audio command should only log a
  // notice.
  h.fx.link->sound_carried = false;
  h.started();
  const size_t at = h.mark();
  h.command(command::ToggleAudio{});
  h.command(command::SetAudio{true});
  h.command(command::SetAudioDevice{"USB"});
  h.command(command::SetAudioDevice{"USB"});  // recorded the first time, so nothing now
  ASSERT_FALSE(h.turn());
  // The count runs over the whole journal from its first line, not just the tail after the mark,
  // so notices logged before the mark are included too.
  EXPECT_EQ(std::count(h.fx.journal.lines.begin(), h.fx.journal.lines.end(), "log: the room doesn't play audio"), 4);
  // No audio request reaches the link and no Audio message reaches the room after the mark.
  for (const auto& l : h.since(at)) EXPECT_FALSE(l.starts_with("link: audio") || l.starts_with("room: Audio")) << l;
}

TEST(Loop, SoundThatCannotStartLeavesTheAppShowingItOff) {
  SessionHarness h;
  h.options.audio = OnOff::Off;
  h.started();
  // The name is cleared only after started(). Start-up runs with the device present, and only the
  // later SetAudio meets the refusal.
  h.fx.link->source_name.reset();  // the device refuses
  const size_t at = h.mark();
  h.command(command::SetAudio{true});
  ASSERT_FALSE(h.turn());
  // The start is still attempted: the link is asked for the default source.
  EXPECT_TRUE(h.fx.journal.has("link: audio system default"));
  const auto tail = h.since(at);
  EXPECT_NE(std::find(tail.begin(), tail.end(), "event: Audio(device none, available true, on false, waiting false)"),
            tail.end());
  // A failed start must not tell the room that sound is on.
  for (const auto& l : tail) EXPECT_NE(l, "room: Audio(true)");
}

// While audio is off, a device choice only raises an event with on false and makes no link call.
// The later SetAudio{true} then opens the chosen USB device, not the default one.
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

// Each way a share can end gives its own end text. Only a local Stop tells the room
// State(not_sharing). Destroying the session afterwards always releases encoder, link, power and
// capture, in that order.
TEST(Loop, EndsAndTheirCleanUpOrder) {
  struct Case {
    const char* name;
    std::function<void(SessionHarness&)> cause;
    std::string end;
    std::vector<std::string> room_sends;
  };
  // Each case names a cause, the expected end text as formatted by text_of, and the room messages
  // expected after the mark, with the "room: " prefix removed.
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
    // A queued picture makes an encoder exist, so its release at 320x200 shows in the clean-up
    // order.
    h.frame(320, 200, 50);
    h.started();
    ASSERT_FALSE(h.turn());  // the first picture is encoded
    const size_t at = h.mark();
    c.cause(h);
    // turns() returns a value once the session has ended; up to three turns are allowed for the
    // cause to take effect.
    auto end = h.turns(3);
    ASSERT_TRUE(end);
    EXPECT_EQ(text_of(*end), c.end);
    std::vector<std::string> sends;
    for (const auto& l : h.since(at))
      if (l.starts_with("room: ")) sends.push_back(l.substr(6));
    EXPECT_EQ(sends, c.room_sends);
    const size_t gone = h.mark();
    // Resetting the owning pointer destroys the session; everything logged from here on is
    // clean-up.
    h.session.reset();
    EXPECT_THAT(h.since(gone),
                ElementsAre("encoder released 320x200", "link dropped", "power released", "capture stopped"));
  }
}

TEST(Loop, TimeLimitEndsWithinOneWait) {
  SessionHarness h;
  // A three-second limit on the share.
  h.options.seconds = 3;
  h.started();
  const auto t0 = h.fx.clock_.now();
  // At the default 15 fps one frame interval is about 66.7 ms, so 3 s is about 45 turns. 1000 is
  // only a bound that keeps a broken loop from running forever.
  auto end = h.turns(1000);
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end), "ok: time's up");
  // The fake clock ends exactly on the deadline, neither short of it nor a frame later.
  EXPECT_EQ(h.fx.clock_.now() - t0, std::chrono::seconds(3));
  // Each wait the link recorded had a deadline no later than the time limit.
  for (auto w : h.fx.link->waits) EXPECT_LE(w, t0 + std::chrono::seconds(3));
  EXPECT_EQ(h.logs().back(), "time's up");
  // Ending on time sends the room no not-sharing state.
  for (const auto& l : h.fx.journal.lines) EXPECT_FALSE(l.starts_with("room: State(not")) << l;
}

TEST(Loop, RoomViewResizesAndTheNextTurnEncodes) {
  SessionHarness h;
  for (int i = 0; i < 3; ++i) h.frame(1920, 1200, 60);
  h.started();
  ASSERT_FALSE(h.turn());
  // A 1920x1200 capture bounded by the 1920x1080 screen profile keeps its 16:10 shape: 1080 × 1.6
  // = 1728, so the picture is 1728x1080.
  EXPECT_THAT(h.encoder_ops(), ElementsAre("create 1728x1080", "refresh 1728x1080"));
  const size_t at = h.mark();
  // With no new pictures, any encode after the resize can come only from the size change.
  h.fx.shots.clear();  // a still screen from here on
  // The room's 1280x720 view now bounds the picture: 720 × 1.6 = 1152, giving 1152x720.
  h.room->pending.push_back({control::from_room::View{1280, 720}});
  // 100 ms is past the next frame instant, one interval of about 66.7 ms at 15 fps, so the next
  // turn is a frame turn.
  h.fx.clock_.advance(std::chrono::milliseconds(100));
  ASSERT_FALSE(h.turn());
  EXPECT_TRUE(h.fx.journal.has("log: room view 1280x720"));
  // The existing encoder is reconfigured at the screen profile's 15 fps and 3000 kbps, then
  // refreshed, even though nothing moved.
  EXPECT_THAT(h.encoder_ops(at), ElementsAre("configure 1152x720 15 fps 3000 kbps", "refresh 1152x720"));
  EXPECT_THAT(h.logs(), IsSupersetOf({"encode size now 1728x1080", "encode size now 1152x720"}));
}

TEST(Loop, TransportEvents) {
  SessionHarness h;
  h.frame(320, 200, 10);
  h.started();
  // Two connected events in one batch must not end the share.
  h.fx.link->events.push_back({SendEvent::connected(), SendEvent::connected()});
  if (auto end = h.turn()) FAIL() << text_of(*end);
  // A keyframe request on a still picture re-sends the kept keyframe (VP8) ...
  h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
  // until() runs up to four turns and stops as soon as the link holds a second write.
  ASSERT_TRUE(h.until([&] { return h.fx.link->written.size() >= 2; }, 4));
  // The second write carries the bytes of the earlier refresh, flagged as a keyframe. No encode
  // ran for it, as the next check shows.
  EXPECT_EQ(std::string(h.fx.link->written[1].bytes.begin(), h.fx.link->written[1].bytes.end()), "refresh");
  EXPECT_TRUE(h.fx.link->written[1].keyframe);
  EXPECT_EQ(h.encoder_ops().size(), 2u) << "create and the first refresh only";
  // ... and a lost media connection, which cannot come back, ends the share as a failure at once: the
  // events after it in the same wait are not acted on.
  const size_t written = h.fx.link->written.size();
  // Disconnect, keyframe request and disconnect arrive in one wait; only the first is acted on.
  h.fx.link->events.push_back({SendEvent::disconnected(), SendEvent::keyframe_request(0), SendEvent::disconnected()});
  h.fx.clock_.advance(std::chrono::milliseconds(100));
  auto end = h.turns(3);
  ASSERT_TRUE(end);
  EXPECT_EQ(text_of(*end), "error: media connection lost: the room stopped answering for 30 s");
  // Nothing was written after the disconnect, so the request in the same batch was dropped.
  EXPECT_EQ(h.fx.link->written.size(), written);
}

TEST(Loop, KeyframeRequestWithoutAKeptKeyframeEncodesOne) {
  SessionHarness h;
  h.codec = media_types::VideoCodec::H264;
  // With H264 and no kept keyframe, a request can only be answered by a new encode.
  h.fx.keeps_keyframe = false;
  h.frame(320, 200, 10);
  h.started();
  ASSERT_FALSE(h.turn());
  const size_t at = h.mark();
  h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
  ASSERT_TRUE(h.until([&] { return h.fx.link->written.size() >= 2; }, 4));
  // The answer is a single forced encode at the current 320x200 size.
  EXPECT_THAT(h.encoder_ops(at), ElementsAre("forced 320x200"));
}

// One request, one keyframe: the request is cleared by the keyframe that answers it, on a still screen
// (the kept keyframe again, or a forced encode) and on a moving one (the next encode forced).
TEST(Loop, OneKeyframeRequestGivesExactlyOneKeyframe) {
  struct Case {
    const char* name;
    media_types::VideoCodec codec;
    bool moving;
  };
  const Case cases[] = {
      {"still, kept keyframe", media_types::VideoCodec::Vp8, false},
      {"still, forced encode", media_types::VideoCodec::H264, false},
      {"moving, kept keyframe", media_types::VideoCodec::Vp8, true},
      {"moving, forced encode", media_types::VideoCodec::H264, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.codec = c.codec;
    // Only VP8 keeps a keyframe in these cases; H264 must force an encode.
    h.fx.keeps_keyframe = c.codec == media_types::VideoCodec::Vp8;
    h.frame(320, 200, 10);
    h.started();
    // Two turns let the first picture be encoded before counting starts.
    ASSERT_FALSE(h.turns(2));
    // 20 turns are 1.3 s: short of a settled refresh (1.5 s) and of the longest stretch (30 s).
    if (c.moving) {
      // 25 changing pictures outnumber the 20 turns below, so every turn in the window has a new
      // picture to encode.
      for (int i = 0; i < 25; ++i) h.frame(320, 200, static_cast<uint8_t>(20 + i));
    }
    // Counts keyframes on track 0, the main video track, across every write so far.
    const auto keyframes = [&] {
      return std::count_if(h.fx.link->written.begin(), h.fx.link->written.end(),
                           [](const auto& w) { return w.track == 0 && w.keyframe; });
    };
    const auto before = keyframes();
    const size_t sent = h.fx.link->written.size();
    h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
    ASSERT_FALSE(h.turns(20));
    // Exactly one more keyframe, not one per turn, so answering the request cleared it.
    EXPECT_EQ(keyframes(), before + 1);
    if (c.moving) {
      // At least 15 of the 20 turns wrote, so answering the request did not hold up the moving
      // picture.
      EXPECT_GE(h.fx.link->written.size(), sent + 15) << "the moving picture kept flowing";
    }
  }
}

TEST(Loop, OptimizeForVideoToggle) {
  SessionHarness h;
  h.started();
  h.command(command::ToggleOptimizeVideo{});
  ASSERT_FALSE(h.turn());
  // The toggle takes effect within the same turn.
  EXPECT_TRUE(SessionProbe::optimize(*h.session));
  // 160 on and 80 off: the doubling that the rules' CpuBudget table shows for each core count.
  EXPECT_DOUBLE_EQ(SessionProbe::budget(*h.session), 160);
  EXPECT_EQ(SessionProbe::converter_max(*h.session), (convert::Size{1280, 720}));
  // 60 polls a second with 30 fps and 6000 kbps match the rules table's optimize row at ladder
  // step 1.
  EXPECT_EQ(SessionProbe::poll_rate(*h.session), 60u);
  // Already on, so no second optimize line is logged; the journal below holds exactly two.
  h.command(command::SetOptimizeVideo{true});  // no change
  h.command(command::SetOptimizeVideo{false});
  ASSERT_FALSE(h.turn());
  EXPECT_DOUBLE_EQ(SessionProbe::budget(*h.session), 80);
  EXPECT_EQ(SessionProbe::poll_rate(*h.session), 15u);
  // with() returns each matching line with the prefix removed, so the expected strings begin with
  // the space that followed "optimize".
  EXPECT_THAT(h.fx.journal.with("log: optimize"),
              ElementsAre(" for video on: 30 fps, up to 1280x720, 6000 kbps, 2 threads, video tuning; budget 160% of "
                          "one core",
                          " for video off: back to normal settings"));
}

TEST(Loop, FrameClockNeverBurstsToCatchUp) {
  SessionHarness h;
  h.started();
  const auto interval = SessionProbe::interval(*h.session);
  // One second over 15 fps, truncated to whole nanoseconds: 66,666,666.
  EXPECT_EQ(interval, std::chrono::nanoseconds(66'666'666));
  const auto t0 = h.fx.clock_.now();
  ASSERT_FALSE(h.turn());
  // After one turn the next frame is exactly one interval on from t0.
  EXPECT_EQ(SessionProbe::next_frame(*h.session), t0 + interval);
  EXPECT_EQ(h.fx.clock_.now(), t0 + interval);  // the wait slept to it
  // A turn that comes three intervals late schedules the next one an interval after itself.
  h.fx.clock_.advance(3 * interval);
  const auto late = h.fx.clock_.now();
  ASSERT_FALSE(h.turn());
  // The next frame is one interval after the late turn, not t0 + 2 intervals. Three overdue frames
  // would otherwise be taken back to back.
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
    // Mode B sends the video region on a second track, so the harness offers two video tracks.
    h.options.video_mode = VideoModeArg::B;
    h.video_tracks = 2;
    h.frame(320, 200, 10);
    h.started();
    ASSERT_FALSE(h.turn());
    if (c.with_region) {
      // Rects are given as corners (x0, y0, x1, y1); the room receives x, y, width and height, so
      // this box becomes VideoRegion(100, 100, 100, 50).
      SessionProbe::enter_video(*h.session, capture::Rect{100, 100, 200, 150});
      h.fx.clock_.advance(std::chrono::milliseconds(100));
      ASSERT_FALSE(h.turn());
      ASSERT_TRUE(h.fx.journal.has("room: VideoRegion(100, 100, 100, 50)"));
      ASSERT_TRUE(h.fx.journal.has("log: video region 100x50 at (100, 100)"));
    }
    h.command(command::Pause{});  // keeps the encoders from marking the picture clean again
    h.fx.clock_.advance(std::chrono::milliseconds(100));
    ASSERT_FALSE(h.turn());
    // Precondition: the picture starts clean, so only the change below can make it dirty.
    ASSERT_TRUE(SessionProbe::refresh(*h.session).clean);
    // Cleared so that region_dirty reflects only the change in this case.
    SessionProbe::clear_region_dirty(*h.session);
    // Case numbers: 320 × 2 is exactly 640 pixels and stays clean. Adding a 1-pixel rect gives 641
    // and dirties the picture. The crossing box has 500 of its 5500 pixels outside the region, yet
    // the case expects the refresh to be dirtied.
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
  // At 60 polls a second a turn comes every 16.7 ms. The minimum spacing of 0.9 × 33.3 ms ≈ 30 ms
  // lets every other turn encode: 40 turns give 20 encodes after the create.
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
  // From here the fake encoder returns no bytes, so the forced answer to the request writes
  // nothing.
  h.fx.empty_output = true;
  h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
  // The request is taken within these turns, but no keyframe reaches the link.
  ASSERT_FALSE(h.turns(2));  // the request is taken; the encode gives nothing
  const size_t sent = h.fx.link->written.size();
  h.fx.empty_output = false;
  ASSERT_FALSE(h.turns(2));
  // Once output returns, a write follows and it is a keyframe, so the taken request was not lost
  // with the empty encode.
  ASSERT_GT(h.fx.link->written.size(), sent);
  EXPECT_TRUE(h.fx.link->written.back().keyframe);
}

TEST(Loop, StatisticsLine) {
  struct Case {
    const char* name;
    bool encode;
    bool video;
    // The outer optional says whether the link reports an audio source at all. An empty inner
    // value adds the audio part with no diagnostic; a string adds it in brackets.
    std::optional<std::optional<std::string>> audio_source;
    uint64_t captured;
    std::string line;
  };
  // Over the 10 s window: 30000 video bytes × 8 / 10 s = 24 kbps; 20000 audio bytes give 16 kbps;
  // 2500 ms of CPU is 25% of one core. The ladder step appears only under video tuning.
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
    h.fx.link->stats = link::LinkStats{.sender = {.video_bytes = 30000,
                                                  .retransmits = 5,
                                                  .keyframe_requests = 3,
                                                  .requests_ignored = 1,
                                                  .packets_dropped = 2,
                                                  .audio_bytes = 20000},
                                       .sound = {.captured = c.captured, .sent = 480},
                                       .audio_source = c.audio_source};
    // 2.5 s of CPU over the 10 s.
    h.fx.cpu->set_process_cpu_ms(getpid(), 2500);
    while (h.fx.journal.with("log: stats").empty()) ASSERT_FALSE(h.turn());
    // The loop stops at the first stats line, so the last "log: " line is that stats line.
    EXPECT_EQ(h.fx.journal.with("log: ").back(), c.line);
  }
}

TEST(Loop, LoadTickReportsTheSoundDevice) {
  SessionHarness h;
  h.started();
  const size_t at = h.mark();
  // The link reports the sound device as gone for the next load tick.
  h.fx.link->missing = true;
  // One second reaches the next load tick.
  h.fx.clock_.advance(std::chrono::seconds(1));
  ASSERT_FALSE(h.turns(3));
  h.fx.link->missing = false;
  h.fx.clock_.advance(std::chrono::seconds(1));
  ASSERT_FALSE(h.turns(3));
  std::vector<std::string> got;
  for (const auto& l : h.since(at))
    if (l.starts_with("log: audio") || l.starts_with("event: Audio")) got.push_back(l);
  // Losing the device sets waiting true while audio stays on; its return logs "back" and clears
  // waiting.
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
  // Each simulated second adds 3000 ms of process CPU, i.e. 300% of one core.
  for (int s = 0; s < 4; ++s) {
    cpu += 3000;
    h.fx.cpu->set_process_cpu_ms(getpid(), cpu);
    // Turns run until one second of fake time has passed.
    const auto until = h.fx.clock_.now() + std::chrono::seconds(1);
    while (h.fx.clock_.now() < until) ASSERT_FALSE(h.turn());
  }
  EXPECT_THAT(h.fx.journal.with("log: ladder step"),
              ElementsAre(" 2 (over the CPU budget: 300% of one core, machine 0%): video now 960x540 at most, 30 fps"));
  EXPECT_EQ(SessionProbe::ladder_step(*h.session), 2u);
  // The converter bound follows the new rung.
  EXPECT_EQ(SessionProbe::converter_max(*h.session), (convert::Size{960, 540}));
}

// The ladder's "can't keep up" input: the longest encode of the second (keyframes left out) over the
// longer of the nominal frame period and the one measured from the frames encoded that second.
TEST(Loop, LadderHearsWhenEncodingCannotKeepUp) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int frames_per_second;       // new pictures offered
    milliseconds slow_delta;     // the first delta encode of each second takes this long
    bool slow_in_first_second_only;
    milliseconds keyframe;       // every keyframe takes this long
    bool requests;               // a keyframe request every half second
    bool steps;
  };
  // At 60 pictures offered and 30 fps, a 60 ms encode exceeds the 33 ms period. At 10 pictures a
  // second the measured 100 ms period covers it. Slow keyframes and a slow first second alone
  // cause no step.
  const Case cases[] = {
      {"one slow encode a second at 30 fps", 60, milliseconds(60), false, milliseconds(1), false, true},
      {"the same slow encode with 10 pictures a second", 10, milliseconds(60), false, milliseconds(1), false, false},
      {"a slow second is forgotten the next second", 60, milliseconds(60), true, milliseconds(1), false, false},
      {"slow keyframes do not count", 60, milliseconds(1), false, milliseconds(60), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.options.optimize_video = true;  // video settings: 30 fps at most, the ladder on
    h.frame(320, 200, 1);
    const auto t0 = h.fx.clock_.now();
    std::optional<int64_t> slow_second;
    // Keyframes always take the case's keyframe time. Among delta encodes, the first in each
    // second takes slow_delta and the rest 1 ms. With slow_in_first_second_only, every delta after
    // the first slow one takes 1 ms.
    h.fx.encode_takes = [&](bool keyframe) -> base::Duration {
      if (keyframe) return c.keyframe;
      // Index of the whole second since t0, so slowness is tracked per second.
      const int64_t second = (h.fx.clock_.now() - t0) / std::chrono::seconds(1);
      if (slow_second == second || (c.slow_in_first_second_only && slow_second)) return milliseconds(1);
      slow_second = second;
      return c.slow_delta;
    };
    h.started();
    // One second in microseconds over the offered rate: 16,666 µs at 60 and 100,000 µs at 10.
    const base::Duration picture_every = std::chrono::microseconds(1'000'000) / c.frames_per_second;
    base::Instant next_picture = h.fx.clock_.now();
    base::Instant next_request = h.fx.clock_.now() + milliseconds(500);
    uint8_t shade = 2;
    // Just over four seconds, enough for the ladder's per-second checks to act.
    const auto until = h.fx.clock_.now() + std::chrono::seconds(4) + milliseconds(100);
    while (h.fx.clock_.now() < until) {
      if (h.fx.clock_.now() >= next_picture) {
        h.frame(320, 200, shade++);
        next_picture += picture_every;
      }
      if (c.requests && h.fx.clock_.now() >= next_request) {
        h.fx.link->events.push_back({SendEvent::keyframe_request(0)});
        next_request += milliseconds(500);
      }
      ASSERT_FALSE(h.turn());
    }
    if (c.steps) {
      EXPECT_THAT(h.fx.journal.with("log: ladder step"),
                  ElementsAre(" 2 (encoding can't keep up: 0% of one core, machine 0%): video now 960x540 at most, "
                              "30 fps"));
    } else {
      EXPECT_THAT(h.fx.journal.with("log: ladder step"), ElementsAre());
    }
  }
}

// When the video ends, the ladder starts again from its first rung; a detector decision also restarts
// the frame clock at the new poll rate.
TEST(Loop, VideoEndRestartsTheLadderAndDecisionsResetTheFrameClock) {
  SessionHarness h;
  h.options.video_mode = VideoModeArg::A;
  h.frame(320, 200, 10);
  h.started();
  ASSERT_FALSE(h.turn());
  // A turn that ends at once (a transport event is waiting), so the next frame is still ahead.
  h.fx.link->events.push_back({SendEvent::connected()});
  const base::Instant at = h.fx.clock_.now();
  ASSERT_FALSE(h.turn());
  ASSERT_EQ(h.fx.clock_.now(), at);
  const base::Duration screen_interval = SessionProbe::interval(*h.session);
  capture::video::Decision enter;
  enter.kind = capture::video::Decision::Kind::Enter;
  enter.box = capture::Rect{0, 0, 320, 200};
  enter.full_screen = true;
  // A full-screen Enter switches to the video profile, which changes the interval. The frame clock
  // restarts from now with the new interval.
  SessionProbe::decide(*h.session, enter);
  ASSERT_FALSE(SessionProbe::video_profile_is_screen(*h.session));
  ASSERT_NE(SessionProbe::interval(*h.session), screen_interval);
  EXPECT_EQ(SessionProbe::next_frame(*h.session), at + SessionProbe::interval(*h.session));

  uint64_t cpu = 0;
  // The same 300% load as the ladder test takes the ladder to step 2.
  for (int s = 0; s < 4; ++s) {
    cpu += 3000;
    h.fx.cpu->set_process_cpu_ms(getpid(), cpu);
    const auto until = h.fx.clock_.now() + std::chrono::seconds(1);
    while (h.fx.clock_.now() < until) ASSERT_FALSE(h.turn());
  }
  ASSERT_EQ(SessionProbe::ladder_step(*h.session), 2u);
  capture::video::Decision exit;
  exit.kind = capture::video::Decision::Kind::Exit;
  // Leaving video goes back to the screen profile and to ladder step 1.
  SessionProbe::decide(*h.session, exit);
  ASSERT_TRUE(SessionProbe::video_profile_is_screen(*h.session));
  EXPECT_EQ(SessionProbe::ladder_step(*h.session), 1u);
}

// Resume encodes the current picture on the next frame turn, even on a still screen.
TEST(Loop, ResumeEncodesTheStillPicture) {
  SessionHarness h;
  h.frame(320, 200, 10);
  h.started();
  ASSERT_FALSE(h.turns(2));
  h.command(command::Pause{});
  // Three paused turns: nothing new is encoded while paused.
  ASSERT_FALSE(h.turns(3));
  const size_t at = h.mark();
  h.command(command::Resume{});
  ASSERT_FALSE(h.turns(3));
  // Exactly one plain encode after Resume, even though the picture never changed.
  EXPECT_THAT(h.encoder_ops(at), ElementsAre("encode 320x200"));
}

// Toggling optimize for video takes a frame turn at once, not at the old frame clock's next instant.
TEST(Loop, OptimizeToggleTakesAFrameTurnAtOnce) {
  SessionHarness h;
  h.frame(320, 200, 10);
  h.started();
  ASSERT_FALSE(h.turn());
  h.fx.link->events.push_back({SendEvent::connected()});
  // The next frame instant is now in the future.
  ASSERT_FALSE(h.turn());  // ends at once: the next frame is an interval ahead
  const base::Instant at = h.fx.clock_.now();
  ASSERT_GT(SessionProbe::next_frame(*h.session), at);
  const size_t mark = h.mark();
  h.fx.link->events.push_back({SendEvent::connected()});
  // The connected event again keeps the turn from waiting, so any encode in it comes from the
  // toggle.
  h.command(command::ToggleOptimizeVideo{});
  ASSERT_FALSE(h.turn());
  // No time passed: the turn that followed the toggle was a frame turn taken at once.
  EXPECT_EQ(h.fx.clock_.now(), at);
  EXPECT_EQ(SessionProbe::next_frame(*h.session), at + SessionProbe::interval(*h.session));
  // The frame turn refreshed the picture under the new settings.
  EXPECT_THAT(h.encoder_ops(mark), ::testing::Contains(::testing::StartsWith("refresh ")));
}

// The load tick keeps its whole-second grid: a late tick does not push the next one back.
TEST(Loop, LoadTickKeepsWholeSeconds) {
  SessionHarness h;
  h.started();
  const base::Instant first = SessionProbe::next_tick(*h.session);
  // The tick runs 700 ms late.
  h.fx.clock_.set(first + std::chrono::milliseconds(700));
  ASSERT_FALSE(h.turn());
  // The next tick is still on the whole-second grid: first + 1 s, not 1.7 s.
  EXPECT_EQ(SessionProbe::next_tick(*h.session), first + std::chrono::seconds(1));
  // A tick 1.5 s past its due time moves the schedule on by exactly one second, to first + 2 s,
  // even though that instant has already passed.
  h.fx.clock_.set(first + std::chrono::milliseconds(2500));
  ASSERT_FALSE(h.turn());
  EXPECT_EQ(SessionProbe::next_tick(*h.session), first + std::chrono::seconds(2));
}

// Mode B's region: the detector's box in capture pixels, scaled to the encoded picture (start edges
// down, end edges up) and widened to even edges, so an odd scaled box never reaches the room.
TEST(Loop, RegionIsTheScaledBoxOnEvenEdges) {
  SessionHarness h;
  h.options.video_mode = VideoModeArg::B;
  h.video_tracks = 2;
  for (int i = 0; i < 4; ++i) h.frame(1920, 1200, static_cast<uint8_t>(10 + i));
  h.started();
  ASSERT_FALSE(h.turn());
  ASSERT_FALSE(h.fx.created.empty());
  // The size of the first encoder created, i.e. the scaled picture.
  const double out_w = h.fx.created.front().width, out_h = h.fx.created.front().height;
  ASSERT_LT(out_w, 1920.0) << "the picture is scaled";
  // Corners 101, 51, 333, 277. With the 1728x1080 picture the resize test shows for this capture
  // size, the scale is 0.9: the start edges floor to 90 and 45, the end edges ceil to 300 and 250.
  const capture::Rect box{101, 51, 333, 277};
  SessionProbe::enter_video(*h.session, box);
  h.fx.clock_.advance(std::chrono::milliseconds(100));
  ASSERT_FALSE(h.turn());
  const auto lines = h.fx.journal.with("log: video region ");
  ASSERT_EQ(lines.size(), 1u);
  unsigned w = 0, ht = 0, x = 0, y = 0;
  // The line, prefix removed, parses as width x height then position.
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%ux%u at (%u, %u)", &w, &ht, &x, &y), 4) << lines[0];
  // Every edge and size must be even.
  EXPECT_EQ(w % 2 + ht % 2 + x % 2 + y % 2, 0u) << lines[0];
  // Covers the scaled box, and is at most one pixel wider on each edge.
  const double x0 = std::floor(box.x0 * out_w / 1920), y0 = std::floor(box.y0 * out_h / 1200);
  const double x1 = std::ceil(box.x1 * out_w / 1920), y1 = std::ceil(box.y1 * out_h / 1200);
  // Precondition that gives the test meaning: in the example, y0 = 45 is odd.
  ASSERT_TRUE(static_cast<unsigned>(y0) % 2 == 1 || static_cast<unsigned>(x0) % 2 == 1 ||
              static_cast<unsigned>(x1) % 2 == 1 || static_cast<unsigned>(y1) % 2 == 1)
      << "the scaled box has an odd edge";
  // The start edges may only move down by at most one pixel: 45 becomes 44 and 90 stays. The end
  // edges may only move up by at most one, giving 210x206 at (90, 44) in the example.
  EXPECT_LE(x, x0);
  EXPECT_GE(x + 1, x0);
  EXPECT_LE(y, y0);
  EXPECT_GE(y + 1, y0);
  EXPECT_GE(x + w, x1);
  EXPECT_LE(x + w, x1 + 1);
  EXPECT_GE(y + ht, y1);
  EXPECT_LE(y + ht, y1 + 1);
}

}  // namespace
}  // namespace quorvelin::client::share::testing
