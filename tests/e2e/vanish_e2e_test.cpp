// quorvelin-client against quorvelin-test-room when the room vanishes mid-share: its TCP packets are
// dropped by a firewall rule, so nothing the client writes is ever acknowledged and no reset comes.
// This runs in a private network namespace (its own loopback and nft rules), which needs root; where
// namespaces are refused the test is skipped. Also: values no share could use end the command at
// once with status 2.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "harness.h"

namespace {

using namespace quorvelin::e2e;

// Moves this thread (and every process it starts) into a network namespace of its own and brings its
// loopback up. The reason when that is refused.
std::optional<std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> failed;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failed = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failed = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return failed;
}

std::string nft_program() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// The room's TCP port goes silent while the share runs: every segment to or from it is dropped on
// arrival, so the client's heartbeats stay unacknowledged. The client must notice within seconds (the
// socket bounds unacknowledged data) and end by itself with "connection lost".
TEST(RoomVanishes, DroppedTcpEndsTheShareWithConnectionLost) {
  if (auto refused = enter_private_network()) GTEST_SKIP() << "no private network namespace: " << *refused;
  const std::string nft = nft_program();
  ASSERT_FALSE(nft.empty()) << "nft is not installed (scripts/packages lists nftables)";

  Scratch dir;
  Room room(dir, {"--media"});
  ASSERT_FALSE(room.address.empty()) << room.process->out() << room.process->err();
  const std::string port = room.address.substr(room.address.rfind(':') + 1);

  Process client({QV_CLIENT_BIN, room.address, "--code", "123456", "--source", "synthetic", "--audio", "off",
                  "--seconds", "120"},
                 dir / "client.out", dir / "client.err");
  ASSERT_TRUE(client.wait_for_output("media connected; sharing", 30s)) << "client:\n"
                                                                       << client.out() << client.err() << "room:\n"
                                                                       << room.process->out();

  {
    std::ofstream rules(dir / "drop.nft");
    rules << "table inet vanish {\n"
          << "  chain in {\n"
          << "    type filter hook input priority 0; policy accept;\n"
          << "    tcp dport " << port << " drop\n"
          << "    tcp sport " << port << " drop\n"
          << "  }\n"
          << "}\n";
  }
  Process rule({nft, "-f", dir / "drop.nft"}, dir / "nft.out", dir / "nft.err");
  const auto rule_status = rule.wait(10s);
  ASSERT_EQ(rule_status, std::optional<int>(0)) << "nft refused the rule: " << rule.err();
  const auto dropped = std::chrono::steady_clock::now();

  // Well past the bound: a client that never notices fails here rather than hanging the run.
  const auto status = client.wait(40s);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
  SCOPED_TRACE("client:\n" + client.out() + client.err() + "room:\n" + room.process->out());
  ASSERT_TRUE(status) << "the client did not notice the room had gone";
  // The control channel's end is an ordinary end of the share: its reason is the last line, on
  // standard output, and the status is 0 (as when the room ends the session).
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(client.out().ends_with("] connection lost\nconnection lost\n"));
  EXPECT_EQ(client.err(), "");
  EXPECT_LE(after, 20.0) << "noticed " << after << " s after the drop";
}

// Values that no share could use end the command before any connection, with status 2 and a message
// that names the option.
TEST(CommandLine, UnusableValuesEndWithStatusTwo) {
  struct Case {
    const char* option;
    const char* value;
  } cases[] = {
      {"--bitrate-kbps", "0"}, {"--cpu-used", "17"},  {"--cpu-used", "-17"},
      {"--drop-pct", "nan"},   {"--drop-pct", "inf"}, {"--drop-pct", "101"},
  };
  Scratch dir;
  for (const auto& c : cases) {
    // An address nobody listens on: were the value taken, the client would try to connect.
    Process client({QV_CLIENT_BIN, "127.0.0.1:9", "--code", "123456", "--source", "synthetic", c.option, c.value},
                   dir / "client.out", dir / "client.err");
    const auto status = client.wait(10s);
    ASSERT_TRUE(status) << c.option << " " << c.value;
    EXPECT_EQ(*status, 2) << c.option << " " << c.value << ": " << client.err();
    EXPECT_NE(client.err().find(c.option), std::string::npos) << client.err();
    EXPECT_EQ(client.out(), "");
  }
}

}  // namespace
