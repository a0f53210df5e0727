// The engine's entry: codecs offered, the hello, the pairing wait and its outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace quorvelin::client::share::testing {
namespace {

using ::testing::ElementsAre;

struct EntryRun {
  FakeServices fx;
  Options options = Options::create("room.local:47800", "123456");
  base::Sender<Command> tx;
  base::Receiver<Command> rx;
  EntryRun() {
    auto [t, r] = base::channel<Command>();
    tx = std::move(t);
    rx = std::move(r);
  }
  Outcome go() {
    EventCallback events = [this](Event e) { fx.journal.add("event: " + describe(e)); };
    return pair_and_share(options, rx, events, fx);
  }
};

TEST(Entry, CodecsOffered) {
  struct Case {
    const char* name;
    std::optional<VideoCodec> codec;
    bool optimize;
    OnOff hw;
    bool hardware;
    std::vector<VideoCodec> offered;
    std::vector<std::string> logs;  // before the control thread starts
  };
  const Case cases[] = {
      {"forced H.264", VideoCodec::H264, false, OnOff::On, false, {VideoCodec::H264}, {}},
      {"forced VP8", VideoCodec::Vp8, true, OnOff::On, true, {VideoCodec::Vp8}, {}},
      {"plain", std::nullopt, false, OnOff::On, true, {VideoCodec::Vp8}, {}},
      {"optimize, hardware off",
       std::nullopt,
       true,
       OnOff::Off,
       true,
       {VideoCodec::Vp8},
       {"hardware encoding off; VP8 on the CPU"}},
      {"optimize, hardware",
       std::nullopt,
       true,
       OnOff::On,
       true,
       {VideoCodec::H264, VideoCodec::Vp8},
       {"hardware encoder: Media Engine (H.264 if the room shows it)"}},
      {"optimize, no hardware",
       std::nullopt,
       true,
       OnOff::On,
       false,
       {VideoCodec::Vp8},
       {"no hardware encoder (no hardware here); VP8 on the CPU"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRun r;
    r.options.codec = c.codec;
    r.options.optimize_video = c.optimize;
    r.options.hw_encode = c.hw;
    if (c.hardware) r.fx.hardware = std::string("Media Engine");
    r.fx.room_script = {Room::Stopped{}};
    EXPECT_EQ(r.go(), Outcome(std::string("stopped")));
    ASSERT_EQ(r.fx.hellos.size(), 1u);
    EXPECT_EQ(r.fx.hellos[0].codecs, c.offered);
    EXPECT_EQ(r.fx.hellos[0].os, "linux");
    std::vector<std::string> logs = r.fx.journal.with("log: ");
    ASSERT_GE(logs.size(), 1u);
    logs.erase(logs.begin());  // "pairing with ..."
    EXPECT_EQ(logs, c.logs);
  }
}

TEST(Entry, ForcedH264ThatCannotBeEncodedStartsNothing) {
  EntryRun r;
  r.options.codec = VideoCodec::H264;
  r.fx.h264 = std::unexpected(std::string("no H.264 encoder"));
  auto out = r.go();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "can't send h264: no H.264 encoder");
  EXPECT_THAT(r.fx.journal.lines,
              ElementsAre("log: pairing with room.local:47800 as \"meeting-laptop\"", "event: Pairing"));
}

TEST(Entry, HelloCarriesNameAndKind) {
  EntryRun r;
  r.options.name = "Ana's \"Mac\"\n";
  r.options.mobile = true;
  r.fx.room_script = {Room::Stopped{}};
  r.go();
  EXPECT_EQ(r.fx.journal.lines[0], "log: pairing with room.local:47800 as \"Ana's \\\"Mac\\\"\\n\"");
  EXPECT_EQ(r.fx.hellos[0].name, "Ana's \"Mac\"\n");
  EXPECT_EQ(r.fx.hellos[0].kind, protocol::ClientKind::Mobile);
  EXPECT_FALSE(r.fx.hellos[0].resumes);
  EXPECT_EQ(r.fx.room_limits, std::vector<std::chrono::milliseconds>{std::chrono::seconds(35)});
  // An empty name is a name.
  EntryRun e;
  e.options.name = "";
  e.fx.room_script = {Room::Stopped{}};
  e.go();
  EXPECT_EQ(e.fx.hellos[0].name, "");
}

TEST(Entry, PairingOutcomes) {
  struct Case {
    const char* name;
    Room::Outcome outcome;
    std::string result;
    bool bye;
  };
  const Case cases[] = {
      {"stopped", Room::Stopped{}, "ok: stopped", true},
      {"failed", Room::Failed{"the room didn't answer in time"}, "error: the room didn't answer in time", false},
      {"ended", control::FromRoom{control::from_room::Ended{"not paired: wrong code"}}, "error: not paired: wrong code",
       false},
      {"view", control::FromRoom{control::from_room::View{1920, 1080}}, "error: unexpected View(1920, 1080)", false},
      {"answer", control::FromRoom{control::from_room::Answer{"v=0"}}, "error: unexpected Answer(\"v=0\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRun r;
    r.fx.room_script = {c.outcome};
    auto out = r.go();
    EXPECT_EQ(out ? "ok: " + *out : "error: " + out.error().to_string(), c.result);
    EXPECT_EQ(r.fx.journal.has("room: bye"), c.bye);
    EXPECT_FALSE(r.fx.journal.has("event: Connecting"));
  }
}

TEST(Entry, PairedRunsTheShareAndSaysByeWhateverItsEnd) {
  EntryRun r;
  control::from_room::Paired paired{.room = asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 47800),
                                    .codec = VideoCodec::Vp8,
                                    .video_tracks = 2,
                                    .audio = true};
  r.fx.room_script = {control::FromRoom{paired}, control::FromRoom{control::from_room::Answer{"v=0 answer"}}};
  r.fx.prepare_media();
  r.options.seconds = 1;
  auto out = r.go();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "time's up");
  const auto& j = r.fx.journal;
  EXPECT_TRUE(j.has("log: paired with [::1]:47800; video vp8; the room shows 2 video track(s)"));
  EXPECT_LT(j.index("event: Connecting"), j.index("event: Sharing"));
  EXPECT_EQ(r.fx.media_request->room, *rtc::IpAddr::parse("::1"));
  // Bye after the session has released everything, and the room handle goes last.
  EXPECT_LT(j.index("capture stopped"), j.index("room: bye"));
  EXPECT_EQ(j.lines.back(), "room dropped");
  // A failing share: still bye.
  EntryRun f;
  f.fx.room_script = {control::FromRoom{paired}};
  f.fx.media_error = Error("no socket");
  auto failed = f.go();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "no socket");
  EXPECT_TRUE(f.fx.journal.has("room: bye"));
}

}  // namespace
}  // namespace quorvelin::client::share::testing
