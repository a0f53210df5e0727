// Share session start-up over scripted room, sender, link and source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace quorvelin::client::share::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

control::FromRoom answer() { return {control::from_room::Answer{"v=0 answer"}}; }
control::FromRoom view(uint32_t w, uint32_t h) { return {control::from_room::View{w, h}}; }
control::FromRoom ended(std::string reason) { return {control::from_room::Ended{std::move(reason)}}; }

std::string text_of(const End& end) { return end ? "ok: " + *end : "error: " + end.error().to_string(); }

TEST(Startup, StepsInOrderUpToTheFirstTurn) {
  SessionHarness h;
  h.started();
  EXPECT_THAT(h.fx.journal.lines,
              ElementsAre("log: capturing scripted screen (CPU convert)", "power held: Sharing the screen to a room",
                          "log: media from udp 127.0.0.1:40000", "room: Offer v=0 offer", "sender: answer v=0 answer",
                          "log: media connected; sharing", "link started", "sender dropped", "room: State(sharing)",
                          "event: Sharing", "link: audio system default",
                          "event: Audio(device \"test tone\", available true, on true, waiting false)"));
  ASSERT_TRUE(h.fx.media_request);
  EXPECT_EQ(h.fx.media_request->tracks, 1u);
  EXPECT_THAT(h.fx.media_request->codecs, ElementsAre(media_types::VideoCodec::Vp8));
  EXPECT_EQ(h.fx.media_request->room, rtc::IpAddr::v4(127, 0, 0, 1));
  // The first turn comes at once; the tick after 1 s, the statistics after 10 s.
  EXPECT_EQ(SessionProbe::next_frame(*h.session), h.fx.clock_.now());
  EXPECT_EQ(SessionProbe::poll_rate(*h.session), 15u);
}

// Each way start-up can end, and what has been released by the time the session is gone.
TEST(Startup, EarlyEndsReleaseWhatWasTaken) {
  struct Case {
    const char* name;
    std::function<void(SessionHarness&)> arrange;
    std::string end;
    std::vector<std::string> released;  // in this order, after the end
  };
  const std::string kNoConnect = "error: media didn't connect (is UDP 47802 allowed through the room's firewall?)";
  const std::vector<std::string> all = {"sender dropped", "power released", "capture stopped"};
  const Case cases[] = {
      {"capture fails",
       [](SessionHarness& h) { h.fx.source_error = capture::Error::permission_denied(); },
       "error: " + capture::Error::permission_denied().to_string(),
       {}},
      {"capture cancelled", [](SessionHarness& h) { h.command(command::Stop{}); }, "ok: stopped", {}},
      {"sender cannot be made",
       [](SessionHarness& h) { h.fx.media_error = Error("no socket"); },
       "error: no socket",
       {"power released", "capture stopped"}},
      {"no answer", [](SessionHarness& h) { h.room->script.clear(); }, "error: the room didn't answer in time", all},
      {"control thread gone",
       [](SessionHarness& h) { h.room->script = {Room::Failed{"the connection to the room closed"}}; },
       "error: the connection to the room closed", all},
      {"room ends before answering", [](SessionHarness& h) { h.room->script = {ended("busy: another share")}; },
       "error: busy: another share", all},
      {"answer refused", [](SessionHarness& h) { h.fx.media->answer_error = Error("no common codec"); },
       "error: no common codec", all},
      {"media never connects", [](SessionHarness& h) { h.fx.media->connect_after.reset(); }, kNoConnect, all},
      {"transport fails while connecting", [](SessionHarness& h) { h.fx.media->run_error = Error("socket gone"); },
       "error: socket gone", all},
      {"room ends while media connects",
       [](SessionHarness& h) {
         h.fx.media->connect_after.reset();
         h.room->pending.push_back(ended("the room stopped the share"));
       },
       "error: the room stopped the share", all},
      {"media thread cannot start sound",
       [](SessionHarness& h) { h.fx.link->failure = "the media thread ended"; },
       "error: the media thread ended",
       {"link dropped", "power released", "capture stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    c.arrange(h);
    auto end = h.start();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(text_of(*end), c.end);
    const size_t at = h.mark();
    h.session.reset();
    EXPECT_EQ(h.since(at), c.released);
  }
}

TEST(Startup, StopIsHonouredInEveryWait) {
  // Stop while the answer is awaited.
  {
    SessionHarness h;
    h.room->script.clear();
    h.room->script.push_back(view(1280, 720));
    h.room->script.push_back(Room::Stopped{});
    auto end = h.start();
    ASSERT_TRUE(end);
    EXPECT_EQ(text_of(*end), "ok: stopped");
  }
  // Stop while the media connection is awaited, sent once the answer has been taken and the wait
  // has run a slice: other commands on the way are dropped, and the next slice does not start.
  {
    SessionHarness h;
    h.fx.media->connect_after.reset();
    base::Instant stopped_at;
    h.fx.media->on_run = [&](int runs) {
      if (runs != 3) return;
      stopped_at = h.fx.clock_.now();
      h.command(command::Pause{});
      h.command(command::Stop{});
    };
    auto end = h.start();
    ASSERT_TRUE(end);
    EXPECT_EQ(text_of(*end), "ok: stopped");
    EXPECT_TRUE(h.fx.journal.has("sender: answer v=0 answer")) << "the answer wait was passed";
    EXPECT_EQ(h.fx.media->runs, 3);
    EXPECT_EQ(h.fx.clock_.now(), stopped_at);
  }
}

// A Stop that comes while a step runs ends start-up once that step is over: nothing after it runs,
// and what was taken is released.
TEST(Startup, StopDuringAStepEndsStartUpAfterIt) {
  struct Case {
    const char* during;     // the journal line that shows the step running
    const char* not_after;  // what the next step would have done
  };
  const Case cases[] = {
      {"log: capturing scripted screen (CPU convert)", "power held: Sharing the screen to a room"},
      {"power held: Sharing the screen to a room", "log: media from udp 127.0.0.1:40000"},
      {"log: media from udp 127.0.0.1:40000", "room: Offer v=0 offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.during);
    SessionHarness h;
    h.fx.journal.on_add = [&](const std::string& line) {
      if (line == c.during) h.command(command::Stop{});
    };
    auto end = h.start();
    ASSERT_TRUE(end);
    EXPECT_EQ(text_of(*end), "ok: stopped");
    EXPECT_TRUE(h.fx.journal.has(c.during));
    EXPECT_FALSE(h.fx.journal.has(c.not_after));
    h.fx.journal.on_add = nullptr;
    h.session.reset();
    EXPECT_TRUE(h.fx.journal.has("capture stopped"));
  }
}

TEST(Startup, MediaConnectWaitRunsInSlicesUpToTenSeconds) {
  SessionHarness h;
  h.fx.media->connect_after.reset();
  const auto t0 = h.fx.clock_.now();
  auto end = h.start();
  ASSERT_TRUE(end);
  EXPECT_EQ(h.fx.media->runs, 200);  // 10 s in 50 ms slices
  EXPECT_EQ(h.fx.clock_.now() - t0, std::chrono::seconds(10));
}

TEST(Startup, AnswerWaitHonoursViewsAndIgnoresASecondPaired) {
  SessionHarness h;
  h.room->script = {control::FromRoom{control::from_room::Paired{.room = {}, .codec = media_types::VideoCodec::Vp8}},
                    view(1280, 720), answer()};
  h.started();
  // Remembered without a log line, and shaping the converter at once.
  for (const auto& l : h.logs()) EXPECT_FALSE(l.starts_with("room view")) << l;
  EXPECT_EQ(SessionProbe::converter_max(*h.session), (convert::Size{1280, 720}));
  // The answer wait asks for what is left of its 10 s.
  ASSERT_EQ(h.fx.room_limits.size(), 3u);
  EXPECT_EQ(h.fx.room_limits[0], std::chrono::seconds(10));
}

TEST(Startup, ModeBWithOneTrackFallsBackToA) {
  SessionHarness h;
  h.options.video_mode = VideoModeArg::B;
  h.video_tracks = 1;
  h.started();
  EXPECT_EQ(h.fx.media_request->tracks, 1u);
  EXPECT_THAT(h.logs(), IsSupersetOf({"the room shows one video track (an older server); video mode a instead of b",
                                      "video mode a: budget 80% of one core (4 physical cores)"}));
  SessionHarness b;
  b.options.video_mode = VideoModeArg::B;
  b.options.no_ladder = true;
  b.video_tracks = 2;
  b.started();
  EXPECT_EQ(b.fx.media_request->tracks, 2u);
  EXPECT_THAT(b.logs(), IsSupersetOf({"video mode b: budget 80% of one core (4 physical cores); ladder off"}));
}

TEST(Startup, SoundStatesAtStart) {
  struct Case {
    const char* name;
    bool room_audio;
    OnOff audio;
    std::optional<std::string> source;  // what the media thread answers
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"room plays no sound",
       false,
       OnOff::On,
       "test tone",
       {"log: the room doesn't play audio (an older server); sharing video only",
        "event: Audio(device none, available false, on false, waiting false)"}},
      {"sound off in the options",
       true,
       OnOff::Off,
       "test tone",
       {"room: Audio(false)", "log: audio off", "event: Audio(device none, available true, on false, waiting false)"}},
      {"sound on",
       true,
       OnOff::On,
       "test tone",
       {"link: audio system default", "event: Audio(device \"test tone\", available true, on true, waiting false)"}},
      {"sound source refused",
       true,
       OnOff::On,
       std::nullopt,
       {"link: audio system default", "event: Audio(device none, available true, on false, waiting false)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.fx.link->sound_carried = c.room_audio;
    h.fx.link->source_name = c.source;
    h.options.audio = c.audio;
    h.started();
    const long sharing = h.fx.journal.index("event: Sharing");
    ASSERT_GE(sharing, 0);
    EXPECT_EQ(h.since(static_cast<size_t>(sharing) + 1), c.expected);
  }
}

TEST(Startup, SyntheticSourceIsHighDensityAndNamedDeviceIsAsked) {
  SessionHarness h;
  h.options.source = Source::Synthetic;
  h.options.audio_device = "Speakers";
  h.started();
  EXPECT_TRUE(h.fx.journal.has("link: audio synthetic named Speakers"));
  base::ManualClock clock;
  auto source = open_configured_source(
      h.options, [] { return false; }, clock);
  ASSERT_TRUE(source);
  auto frame = (*source)->next_frame(base::Duration::zero());
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->width, 2880u);
  EXPECT_EQ((*frame)->height, 1800u);
  ASSERT_TRUE((*frame)->scale);
  EXPECT_FLOAT_EQ(*(*frame)->scale, 2.0f);
}

TEST(Startup, OptimizeForVideoFromTheStartNeverEncodesAboveTheVideoProfile) {
  SessionHarness h;
  h.options.optimize_video = true;
  h.frame(1920, 1200, 90);
  h.started();
  EXPECT_THAT(h.logs(), IsSupersetOf({"optimize for video on: 30 fps, up to 1280x720, 6000 kbps, 2 threads, video "
                                      "tuning; budget 160% of one core (4 physical cores)"}));
  EXPECT_EQ(SessionProbe::converter_max(*h.session), (convert::Size{1280, 720}));
  h.turn();
  ASSERT_FALSE(h.fx.created.empty());
  EXPECT_LE(h.fx.created[0].width, 1280u);
  EXPECT_LE(h.fx.created[0].height, 720u);
}

TEST(Startup, KeepAwakeRefusedIsLoggedAndTheShareGoesOn) {
  SessionHarness h;
  h.fx.power_.refusal = "refused";
  h.started();
  EXPECT_THAT(h.logs(), IsSupersetOf({"can't keep the computer awake while sharing: power assertion: refused"}));
}

}  // namespace
}  // namespace quorvelin::client::share::testing
