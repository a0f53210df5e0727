// quorvelin-client against quorvelin-test-room as two processes on loopback: what the client logs
// and what the room received and decoded (libavcodec, libopus), in one share per test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "harness.h"

namespace {

using namespace quorvelin::e2e;

struct Client {
  Client(const Scratch& dir, const std::string& address, std::vector<std::string> args)
      : process(
            [&] {
              std::vector<std::string> argv{QV_CLIENT_BIN, address, "--code", "123456", "--source", "synthetic"};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
            }(),
            dir / "client.out", dir / "client.err") {}
  Process process;
};

// Both sides of a share once the client has ended (or its limit passed): its exit status and log,
// and what the room saw, read after the room is told to finish.
struct Finished {
  std::optional<int> status;
  std::vector<Line> log;
  std::vector<Line> got;
};
Finished finish(Client& client, Room& room, std::chrono::seconds limit) {
  Finished f;
  f.status = client.process.wait(limit);
  f.log = log_lines(client.process.out());
  f.got = room.finish();
  return f;
}

// Every step appears, in this order.
void expect_in_order(const std::vector<Line>& lines, const std::vector<std::string>& steps) {
  long at = 0;
  for (const auto& step : steps) {
    const long next = find_line(lines, step, at);
    EXPECT_GE(next, at) << "missing or out of order: " << step;
    if (next >= 0) at = next + 1;
  }
}

std::string joined(const std::vector<Line>& lines) {
  std::string all;
  for (const auto& l : lines) all += "[" + std::to_string(l.t) + "] " + l.text + "\n";
  return all;
}

// The room's last summary ("media: final ...").
std::string final_line(const std::vector<Line>& room) {
  const auto finals = lines_starting(room, "media: final ");
  return finals.empty() ? std::string() : finals.back().text;
}

// The part of a summary that describes video line `i`.
std::string track(const std::string& summary, int i) {
  const auto at = summary.find("video" + std::to_string(i) + " ");
  if (at == std::string::npos) return {};
  const auto end = summary.find(" video" + std::to_string(i + 1) + " ", at);
  return summary.substr(at, end == std::string::npos ? summary.find(" audio ", at) - at : end - at);
}

// Picture sizes the room saw on a line: "WxH from frame N (keyframe|delta)".
std::vector<std::string> pictures(const std::vector<Line>& room, int i) {
  std::vector<std::string> out;
  for (const auto& l : lines_starting(room, "media: video" + std::to_string(i) + " picture "))
    out.push_back(l.text.substr(l.text.find(" picture ") + 9));
  return out;
}

// Width and height read from a PNG's header.
std::pair<int, int> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {be(16), be(20)};
}

// The default share: VP8 at 1440x900 from the synthetic screen, the tone as Opus, heartbeats, state,
// then a room view of 1280x720 once 5 pictures have arrived and a keyframe request (PLI) 1 s after 5
// have arrived at the new size, past the sender's hold after the resize keyframe (events, so the steps
// stay in their phase however slow the machine is); the statistics at 10 s.
TEST(ShareEndToEnd, SyntheticScreenViewAndKeyframeRequest) {
  Scratch dir;
  Room room(dir, {"--audio", "--media", "--view-after", "pictures:5", "1280x720", "--keyframe-request-after",
                  "pictures:5@1152x720+1"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Client client(dir, room.address, {"--seconds", "11"});
  const auto [status, log, got] = finish(client, room, 40s);
  ASSERT_TRUE(status) << "the client did not end";
  SCOPED_TRACE("client:\n" + joined(log) + client.process.err() + "room:\n" + joined(got));
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(client.process.out().ends_with("\ntime's up\n"));

  expect_in_order(log, {"pairing with " + room.address + " as ",
                        "paired with " + room.address + "; video vp8; the room shows 1 video track(s)",
                        "capturing synthetic scroll (2880x1800) (CPU convert)", "media from udp 127.0.0.1:",
                        "media connected; sharing", "audio on: test tone", "encode size now 1440x900",
                        "room view 1280x720", "encode size now 1152x720", "stats: 1152x720 fps=", "time's up"});
  const long stats = find_line(log, "stats: ");
  ASSERT_GE(stats, 0);
  const std::string& s = log[static_cast<std::size_t>(stats)].text;
  EXPECT_EQ(field(s, "requests"), 1.0) << s;
  // Exactly: a request that stayed set after its keyframe would make every later picture one.
  EXPECT_EQ(field(s, "keyframes"), 3.0) << "first, after the view, after the request: " << s;
  EXPECT_EQ(field(s, "dropped"), 0.0) << s;

  // The room: pictures decoded by libavcodec, 1440x900 from a keyframe, then smaller from a keyframe.
  const std::string summary = final_line(got);
  const std::string video = track(summary, 0);
  EXPECT_THAT(video, ::testing::StartsWith("video0 VP8 "));
  EXPECT_EQ(field(video, "undecodable"), 0.0);
  EXPECT_EQ(field(video, "decoded"), field(video, "frames"));
  // From the RTP clock: 15 at most. How many fewer depends on how busy the machine is (2.5 a second
  // was seen with fuzzers on every core), which the share benchmark measures; here pictures only
  // have to keep flowing, every one of them decoded.
  EXPECT_GT(field(video, "fps").value_or(0), 0.0);
  EXPECT_LE(field(video, "fps").value_or(99), 15.5);
  EXPECT_GE(field(video, "decoded").value_or(0), 10.0) << "up to 15 pictures a second for 11 s";
  const auto sizes = pictures(got, 0);
  ASSERT_EQ(sizes.size(), 2u) << ::testing::PrintToString(sizes);
  EXPECT_EQ(sizes[0], "1440x900 from frame 1 (keyframe)");
  EXPECT_THAT(sizes[1],
              ::testing::AllOf(::testing::StartsWith("1152x720 from frame "), ::testing::EndsWith("(keyframe)")));
  EXPECT_EQ(png_size(read_file(dir / "rec0.png")), std::make_pair(1152, 720));

  // The keyframe request came after the keyframe of the resize and its hold; it is answered with
  // exactly one more: three in all.
  ASSERT_GE(find_line(got, "media: keyframe requested on video0"), 1);
  EXPECT_EQ(field(video, "keyframes"), 3.0) << video;

  // Sound: Opus decoded by libopus, RTP time in steps of 960 (several at once only where the
  // capture clock skipped).
  const double audio = field(summary.substr(summary.find(" audio ")), "decoded").value_or(0);
  EXPECT_GE(audio, 100.0) << "a packet every 20 ms for 11 s, fewer on a starved machine";
  EXPECT_EQ(field(summary, "off-grid"), 0.0);
  EXPECT_GE(field(summary, "steps960").value_or(0), 0.9 * audio);
  EXPECT_EQ(field(summary, "errors"), 0.0);

  // Control: heartbeat right after pairing, then every 2 s; state sharing after the offer; bye last.
  const long offer = find_line(got, "got offer");
  EXPECT_GT(find_line(got, "got State { state: Sharing }"), offer);
  EXPECT_LT(find_line(got, "got State { state: NotSharing }"), 0) << "time's up sends no state";
  const auto heartbeats = lines_starting(got, "got Heartbeat");
  ASSERT_GE(heartbeats.size(), 5u);
  EXPECT_LT(heartbeats[0].t - got[static_cast<std::size_t>(find_line(got, "got pake"))].t, 0.5);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < heartbeats.size(); ++i) gaps.push_back(heartbeats[i].t - heartbeats[i - 1].t);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 2.0, 0.2) << ::testing::PrintToString(gaps);
  EXPECT_LT(gaps.back(), 3.0) << ::testing::PrintToString(gaps);
  const auto received = lines_starting(got, "got ");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().text, "got Bye");
}

// A still screen: after the first picture nothing changes, so a keyframe request (1 s after the first
// picture, past the sender's hold) is answered with the kept keyframe once, and no other picture
// follows in the second the room then watches before it ends the share.
TEST(ShareEndToEnd, StillScreenAnswersOneRequestWithOneKeyframe) {
  Scratch dir;
  Room room(dir, {"--media", "--keyframe-request-after", "pictures:1+1", "--bye-after", "pictures:2+1"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Client client(dir, room.address, {"--scenario", "static", "--audio", "off", "--seconds", "60"});
  const auto [status, log, got] = finish(client, room, 90s);
  ASSERT_TRUE(status) << "the client did not end";
  SCOPED_TRACE("client:\n" + joined(log) + client.process.err() + "room:\n" + joined(got));
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(client.process.out().ends_with("\nthe room ended the session\n"));
  EXPECT_GE(find_line(got, "media: keyframe requested on video0"), 0);
  const std::string video = track(final_line(got), 0);
  EXPECT_EQ(field(video, "keyframes"), 2.0) << video;
  EXPECT_EQ(field(video, "frames"), 2.0) << video;
  EXPECT_EQ(field(video, "decoded"), 2.0) << video;
}

// H.264 from x264, decoded by libavcodec, with 5 % of the outgoing packets dropped: every picture
// still decodes because the lost packets come back as retransmissions.
TEST(ShareEndToEnd, H264ThroughPacketLoss) {
  Scratch dir;
  Room room(dir, {"--media", "--codecs", "h264,vp8"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Client client(dir, room.address, {"--codec", "h264", "--drop-pct", "5", "--seconds", "11"});
  const auto [status, log, got] = finish(client, room, 40s);
  ASSERT_TRUE(status) << "the client did not end";
  SCOPED_TRACE("client:\n" + joined(log) + client.process.err() + "room:\n" + joined(got));
  EXPECT_EQ(*status, 0);
  expect_in_order(log,
                  {"paired with " + room.address + "; video h264;", "the room doesn't play audio",
                   "encode size now 1440x900", "encoder: h264 software: x264", "stats: 1440x900 fps=", "time's up"});
  const long stats = find_line(log, "stats: ");
  ASSERT_GE(stats, 0);
  const std::string& s = log[static_cast<std::size_t>(stats)].text;
  EXPECT_GT(field(s, "dropped").value_or(0), 0.0) << s;
  EXPECT_GT(field(s, "retransmits").value_or(0), 0.0) << s;

  const std::string video = track(final_line(got), 0);
  EXPECT_THAT(video, ::testing::StartsWith("video0 H264 "));
  EXPECT_EQ(field(video, "undecodable"), 0.0);
  EXPECT_EQ(field(video, "decoded"), field(video, "frames"));
  // Every frame the client counted in its first ten seconds reached the room.
  EXPECT_GE(field(video, "decoded").value_or(0), 10 * field(s, "fps").value_or(1000));
  EXPECT_GT(field(final_line(got), "retransmissions").value_or(0), 0.0);
  EXPECT_EQ(pictures(got, 0), std::vector<std::string>{"1440x900 from frame 1 (keyframe)"});
  EXPECT_EQ(png_size(read_file(dir / "rec0.png")), std::make_pair(1440, 900));
}

// A full disk under the room's video recording (/dev/full behind the file): the room says so, counts
// it in its summary and ends with status 1, while the share itself goes on unharmed.
TEST(ShareEndToEnd, RoomFailsWhenItsRecordingCannotBeWritten) {
  Scratch dir;
  std::error_code ec;
  fs::create_symlink("/dev/full", dir / "rec0.ivf", ec);
  ASSERT_FALSE(ec) << ec.message();
  Room room(dir, {"--media"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Client client(dir, room.address, {"--seconds", "3"});
  const auto [status, log, got] = finish(client, room, 40s);
  ASSERT_TRUE(status) << "the client did not end";
  SCOPED_TRACE("client:\n" + joined(log) + client.process.err() + "room:\n" + joined(got) + room.process->err());
  EXPECT_EQ(*status, 0);
  EXPECT_GE(find_line(got, "media: recording failed: cannot write " + (dir / "rec0.ivf") + ": No space left on device"),
            0);
  EXPECT_EQ(field(final_line(got), "record-errors"), 1.0);
  EXPECT_GT(field(track(final_line(got), 0), "decoded").value_or(0), 0.0);
  ASSERT_TRUE(room.status) << "the room did not end";
  EXPECT_EQ(*room.status, 1);
  EXPECT_NE(room.process->err().find("1 recording could not be written"), std::string::npos);
}

TEST(ShareEndToEnd, WrongCodeEndsWithTheRefusal) {
  Scratch dir;
  Room room(dir, {"--behaviour", "wrong-code"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Client client(dir, room.address, {"--seconds", "20"});
  const auto status = client.process.wait(40s);
  ASSERT_TRUE(status) << "the client did not end";
  room.finish();
  EXPECT_NE(*status, 0);
  EXPECT_EQ(client.process.err(), "not paired: wrong code\n");
  const auto log = log_lines(client.process.out());
  EXPECT_GE(find_line(log, "pairing with "), 0);
  EXPECT_LT(find_line(log, "paired with "), 0);
}

// The room says bye while the share runs, with the sound off from the start.
TEST(ShareEndToEnd, RoomEndsTheShareWithSoundOff) {
  Scratch dir;
  Room room(dir, {"--audio", "--media", "--bye-after", "pictures:3"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Client client(dir, room.address, {"--audio", "off", "--seconds", "30"});
  const auto [status, log, got] = finish(client, room, 40s);
  ASSERT_TRUE(status) << "the client did not end";
  SCOPED_TRACE("client:\n" + joined(log) + client.process.err() + "room:\n" + joined(got));
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(client.process.out().ends_with("\nthe room ended the session\n"));
  expect_in_order(log, {"media connected; sharing", "audio off", "the room ended the session"});
  const long connected = find_line(log, "media connected; sharing");
  ASSERT_GE(connected, 0);
  EXPECT_LT(log.back().t - log[static_cast<std::size_t>(connected)].t, 15.0)
      << "the share ends when the room says so, not at its 30 s limit";
  expect_in_order(got, {"got State { state: Sharing }", "got Audio { audio: Off }", "sent Bye"});
  EXPECT_LT(find_line(got, "got Bye"), 0) << "the room had already ended the session";
  EXPECT_EQ(field(final_line(got), "audio"), 0.0) << "no sound while it is off";
  EXPECT_GT(field(track(final_line(got), 0), "decoded").value_or(0), 0.0);
}

// The sound turned off and on again with the `a` key, as a user at the terminal does: one sound
// stream to the room, whose RTP time goes on (the room fails a run in which it goes back).
TEST(ShareEndToEnd, SoundOffAndOnAgainKeepsOneClock) {
  Scratch dir;
  Room room(dir, {"--audio", "--media"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Terminal client({QV_CLIENT_BIN, room.address, "--code", "123456", "--source", "synthetic", "--seconds", "60"});
  ASSERT_TRUE(client.started());
  // Sound packets in the room's latest report.
  auto heard = [&] {
    const auto reports = lines_starting(log_lines(room.process->out()), "media: connected ");
    return reports.empty() ? 0.0 : field(reports.back().text, "audio").value_or(0);
  };
  // The client's terminal is read while the room is watched, so the client never blocks on it.
  auto room_hears = [&](double packets) {
    return client.wait_until([&](const std::string&) { return heard() >= packets; }, 30s);
  };
  auto ons = [](const std::string& seen) { return count(seen, "audio on: test tone"); };
  ASSERT_TRUE(client.wait_for("audio on: test tone", 30s)) << client.seen();
  ASSERT_TRUE(room_hears(25)) << room.process->out();
  ASSERT_TRUE(client.type('a'));
  ASSERT_TRUE(client.wait_for("audio off", 10s)) << client.seen();
  ASSERT_TRUE(client.type('a'));
  ASSERT_TRUE(client.wait_until([&](const std::string& seen) { return ons(seen) == 2; }, 10s)) << client.seen();
  // The room reports once a second: 75 more is at least 25 sent after the sound came back.
  ASSERT_TRUE(room_hears(heard() + 75)) << room.process->out();
  ASSERT_TRUE(client.type('q'));
  const auto status = client.wait(20s);
  const auto got = room.finish();
  SCOPED_TRACE("client:\n" + client.seen() + "room:\n" + joined(got));
  ASSERT_TRUE(status) << "the client did not end";
  EXPECT_EQ(*status, 0);
  expect_in_order(got, {"got Audio { audio: Off }", "got Audio { audio: On }"});
  EXPECT_EQ(room.status, 0) << "the room failed the run";
  EXPECT_EQ(find_line(got, "room ended: the sound's RTP time went back"), -1);
  EXPECT_EQ(field(final_line(got), "back"), std::nullopt);
}

// SIGINT stops the share: the room hears not_sharing, then bye. Optimize for video is on from the
// start: no hardware encoder here, so VP8 at video settings.
TEST(ShareEndToEnd, InterruptStopsAnOptimizedShare) {
  Scratch dir;
  Room room(dir, {"--audio", "--media"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  // No ladder: on a busy machine it would rightly step the picture down, and this test is about
  // the stop, not the load.
  Client client(dir, room.address, {"--optimize-video", "--no-ladder", "--scenario", "video", "--seconds", "30"});
  ASSERT_TRUE(room.process->wait_for_output("media: video0 picture", 15s));
  std::this_thread::sleep_for(2s);
  client.process.signal(SIGINT);
  const auto [status, log, got] = finish(client, room, 20s);
  ASSERT_TRUE(status) << "the client did not end";
  SCOPED_TRACE("client:\n" + joined(log) + client.process.err() + "room:\n" + joined(got));
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(client.process.out().ends_with("\nstopped\n"));
  expect_in_order(log, {"no hardware encoder (", "paired with " + room.address + "; video vp8;",
                        "media connected; sharing", "optimize for video on: ", "encode size now 1152x720", "stopping"});
  expect_in_order(got, {"got State { state: Sharing }", "got State { state: NotSharing }", "got Bye"});
  const auto received = lines_starting(got, "got ");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().text, "got Bye");
  const std::string video = track(final_line(got), 0);
  EXPECT_EQ(field(video, "undecodable"), 0.0);
  EXPECT_EQ(pictures(got, 0), std::vector<std::string>{"1152x720 from frame 1 (keyframe)"});
}

// Video mode b with a room that shows two tracks: the synthetic video plays in a box, the client
// tells the room its region and sends the box on the second track. The room then refuses to go on
// with a text of its own, which ends the share normally.
TEST(ShareEndToEnd, VideoModeBSendsTheRegionOnTheSecondTrack) {
  Scratch dir;
  Room room(dir, {"--media", "--video-tracks", "2", "--error-after", "pictures:3:1", "the meeting is over"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  Client client(dir, room.address, {"--video-mode", "b", "--scenario", "mixed", "--seconds", "30"});
  const auto [status, log, got] = finish(client, room, 40s);
  ASSERT_TRUE(status) << "the client did not end";
  SCOPED_TRACE("client:\n" + joined(log) + client.process.err() + "room:\n" + joined(got));
  EXPECT_EQ(*status, 0);
  expect_in_order(log, {"paired with " + room.address + "; video vp8; the room shows 2 video track(s)",
                        "media connected; sharing", "video mode b: budget ", "video region ",
                        "the room refused: the meeting is over"});
  EXPECT_TRUE(client.process.out().ends_with("\nthe room refused: the meeting is over\n"));
  EXPECT_LT(find_line(got, "got Bye"), 0) << "the room had already ended the session";
  const long at = find_line(log, "video region ");
  ASSERT_GE(at, 0);
  unsigned w = 0, h = 0, x = 0, y = 0;
  ASSERT_EQ(
      std::sscanf(log[static_cast<std::size_t>(at)].text.c_str(), "video region %ux%u at (%u, %u)", &w, &h, &x, &y), 4);
  EXPECT_EQ(w % 2 + h % 2 + x % 2 + y % 2, 0u) << "even region";
  const std::string region = "got VideoRegion { active: true, x: " + std::to_string(x) + ", y: " + std::to_string(y) +
                             ", width: " + std::to_string(w) + ", height: " + std::to_string(h) + " }";
  EXPECT_GE(find_line(got, region), 0) << region;

  const std::string summary = final_line(got);
  const std::string second = track(summary, 1);
  EXPECT_THAT(second, ::testing::StartsWith("video1 VP8 "));
  EXPECT_GE(field(second, "decoded").value_or(0), 1.0) << "the video box comes on its own track";
  EXPECT_EQ(field(second, "undecodable"), 0.0);
  EXPECT_EQ(field(track(summary, 0), "undecodable"), 0.0);
  const auto boxes = pictures(got, 1);
  ASSERT_FALSE(boxes.empty());
  EXPECT_THAT(boxes[0], ::testing::EndsWith("(keyframe)"));
  int bw = 0, bh = 0;
  ASSERT_EQ(std::sscanf(boxes[0].c_str(), "%dx%d", &bw, &bh), 2);
  // The box is sent at its own size or scaled down, keeping its shape.
  EXPECT_LE(bw, static_cast<int>(w));
  EXPECT_LE(bh, static_cast<int>(h));
  EXPECT_NEAR(static_cast<double>(bw) / bh, static_cast<double>(w) / h, 0.05);
}

}  // namespace
