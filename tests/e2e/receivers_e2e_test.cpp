// The same share received by WebRTC peers that no one here wrote: GStreamer's webrtcbin and
// headless Chromium answer the client's offer through the test room's external answerer, then
// decode its pictures and sound.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "harness.h"
#include "quorvelin/base/unique_fd.h"

namespace {

using namespace quorvelin::e2e;

// A browser that starts on a machine kept busy by other work can take tens of seconds.
constexpr std::chrono::seconds kPeerReadyWait{120};

struct Share {
  bool peer_not_ready = false;
  std::vector<Line> room;
  std::vector<Line> client;
  std::string client_err;
  std::optional<int> status;
};

// The room answers through `command`; the client shares the synthetic screen and tone for `seconds`.
// With `ready`, the client starts once the answering program has printed that line (it starts with the
// room); how long that took goes to `waited_for_peer`, and `peer_not_ready` says when it never came.
Share share_through(const Scratch& dir, const std::string& command, int seconds, const std::string& ready = {}) {
  Share result;
  Process room({QV_ROOM_BIN, "--port", "0", "--code", "123456", "--audio", "--media-command", command},
               dir / "room.out", dir / "room.err");
  if (!room.wait_for_output("room listening on ", 10s)) return result;
  if (!ready.empty() && !room.wait_for_output("peer: " + ready + "\n", kPeerReadyWait)) {
    result.peer_not_ready = true;
    room.signal(SIGTERM);
    room.wait(15s);
    result.room = log_lines(room.out());
    return result;
  }
  const std::string listening = room.out();
  const auto at = listening.find("room listening on ") + 18;
  const std::string address = listening.substr(at, listening.find(' ', at) - at);
  Process client({QV_CLIENT_BIN, address, "--code", "123456", "--source", "synthetic", "--seconds",
                  std::to_string(seconds)},
                 dir / "client.out", dir / "client.err");
  result.status = client.wait(std::chrono::seconds(seconds + 40));
  room.signal(SIGTERM);
  room.wait(15s);
  result.room = log_lines(room.out());
  result.client = log_lines(client.out());
  result.client_err = client.err();
  return result;
}

// Pictures the client sent in its first ten seconds, from its statistics line; 0 without one.
double frames_sent(const Share& s) {
  const long at = find_line(s.client, "stats: ");
  return at < 0 ? 0 : 10 * field(s.client[static_cast<std::size_t>(at)].text, "fps").value_or(0);
}

std::string shown(const Share& s) {
  std::string all = "client:\n";
  for (const auto& l : s.client) all += l.text + "\n";
  all += s.client_err + "room:\n";
  for (const auto& l : s.room)
    if (!l.text.starts_with("peer: decoded") && !l.text.starts_with("peer: a="))
      all += std::to_string(l.t) + " " + l.text + "\n";
  return all;
}

// Whether the machine has CPU to spare: a one-minute load average under its number of cores. Gaps
// between pictures at the receiver measure the sender's pace too, which a starved machine slows with
// no fault of the share's; they are held to their limits only on a machine with room.
bool machine_has_room() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  if (!(in >> load)) return true;
  return load < static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
}

#ifdef QV_WEBRTCBIN_PEER
TEST(ReceivedByOthers, GStreamerWebrtcbinDecodesPicturesAndSound) {
  Scratch dir;
  const bool room_before = machine_has_room();
  const Share s = share_through(dir, QV_WEBRTCBIN_PEER, 11);
  const bool had_room = room_before && machine_has_room();
  SCOPED_TRACE(shown(s));
  ASSERT_TRUE(s.status) << "the client did not end";
  EXPECT_EQ(*s.status, 0);
  EXPECT_GE(find_line(s.client, "media connected; sharing"), 0);
  // Every picture and sound packet the peer decoded, on the room's clock.
  std::vector<double> pictures;
  double sound = 0;
  for (const auto& l : s.room) {
    if (l.text.starts_with("peer: decoded VP8 ")) pictures.push_back(l.t);
    if (l.text.starts_with("peer: decoded OPUS ")) sound = std::stod(l.text.substr(19));
  }
  const double sent = frames_sent(s);
  // A starved machine sends fewer (4.3 a second was seen at a load of 30 to 60 on 8 cores).
  ASSERT_GE(sent, 10) << "the client's statistics: at least a picture a second";
  EXPECT_GE(static_cast<double>(pictures.size()), sent) << "every picture of the first ten seconds, and more";
  // No freeze once the first second of pictures is in (its start waits for the paced first keyframe).
  double longest = 0;
  for (std::size_t i = 16; i < pictures.size(); ++i) longest = std::max(longest, pictures[i] - pictures[i - 1]);
  if (had_room) {
    EXPECT_LT(longest, 0.5) << "the longest time between two decoded pictures";
  }
  std::printf("longest time between two decoded pictures %.3f s (%s)\n", longest,
              had_room ? "checked" : "not checked: the machine was busy");
  EXPECT_GT(sound, 400) << "a decoded Opus packet every 20 ms";
}
#endif

bool loopback_only_network(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("cannot create a network namespace: ") + std::strerror(errno);
    return false;
  }
  const quorvelin::base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd && ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) why = "cannot bring loopback up in the new network namespace";
  return ok;
}

// Waits (bounded) until every process this one started, or inherited as their subreaper, is gone.
bool reap_everything(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t reaped;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The last value of each "STAT name value" the page reported.
std::map<std::string, std::string> page_stats(const std::vector<Line>& room) {
  std::map<std::string, std::string> stats;
  for (const auto& l : room) {
    if (!l.text.starts_with("peer: STAT ")) continue;
    const std::string rest = l.text.substr(11);
    const auto space = rest.find(' ');
    if (space != std::string::npos) stats[rest.substr(0, space)] = rest.substr(space + 1);
  }
  return stats;
}

TEST(ReceivedByOthers, HeadlessChromiumDecodesPicturesAndSound) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  // Chromium, the room and the client all run where the network has nothing but loopback.
  std::string why;
  if (!loopback_only_network(why)) GTEST_SKIP() << why;
  // Chromium's helpers that outlive their parents come back here to be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::optional<Scratch> dir(std::in_place);
  ::mkdir((dir->path() / "browser").c_str(), 0700);
  const std::string command = "exec python3 " QV_E2E_DIR "/chromium_answerer.py " + (dir->path() / "browser").string();
  const bool room_before = machine_has_room();
  const Share s = share_through(*dir, command, 11, "ready");
  const bool had_room = room_before && machine_has_room();
  const bool reaped = reap_everything(15s);
  EXPECT_TRUE(reaped) << "Chromium's processes did not end";
  SCOPED_TRACE(shown(s));
  ASSERT_FALSE(s.peer_not_ready) << "Chromium did not open its page and ask for the offer within "
                                 << kPeerReadyWait.count() << " s";
  ASSERT_TRUE(s.status) << "the client did not end";
  EXPECT_EQ(*s.status, 0);
  EXPECT_GE(find_line(s.client, "media connected; sharing"), 0);
  const auto stats = page_stats(s.room);
  ASSERT_TRUE(stats.contains("framesDecoded")) << "no statistics from the page";
  const double sent = frames_sent(s);
  // A starved machine sends fewer (4.3 a second was seen at a load of 30 to 60 on 8 cores).
  ASSERT_GE(sent, 10) << "the client's statistics: at least a picture a second";
  EXPECT_GE(std::stod(stats.at("framesDecoded")), sent) << "every picture of the first ten seconds, and more";
  EXPECT_EQ(stats.at("frameWidth"), "1440");
  EXPECT_EQ(stats.at("frameHeight"), "900");
  // Nothing had to be repaired with a new keyframe: whatever arrived decoded, on any machine.
  EXPECT_EQ(stats.at("keyFramesDecoded"), "1");
  // Chromium's own freeze count (an interval over about 0.22 s at 15 fps). With CPU to spare one
  // short hitch shows up in about half the runs, at the start or later, with no loss or keyframe
  // behind it; more than one, or a long one, is a fault. On a starved machine the sender's own pace
  // makes them (3 to 4 were seen at a load of 11 to 22 on 8 cores), so they are only shown there.
  std::printf("Chromium counted %s freezes, %s s in all (%s)\n", stats.at("freezeCount").c_str(),
              stats.at("totalFreezesDuration").c_str(), had_room ? "checked" : "not checked: the machine was busy");
  if (had_room) {
    EXPECT_LE(std::stoi(stats.at("freezeCount")), 1);
    EXPECT_LT(std::stod(stats.at("totalFreezesDuration")), 0.5);
  }
  EXPECT_GT(std::stol(stats.at("audioSamples")), 48000L * 5) << "decoded sound";
  if (reaped) dir.reset();  // only once nothing writes into it any more
}

}  // namespace
