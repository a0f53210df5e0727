#include <gtest/gtest.h>

#include "quorvelin/control/client.h"

namespace qc = quorvelin::control::client;

TEST(HostPort, SplitsWhatTheUserTyped) {
  struct Case {
    const char* server;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", 47800},
      {"room.local:5000", "room.local", 5000},
      {"  room.local:+80 \t", "room.local", 80},
      {"\xc2\xa0room.local:81\xe3\x80\x80", "room.local", 81},
      {"[fe80::1]:5000", "fe80::1", 5000},
      {"[fe80::1]", "fe80::1", 47800},
      {"[fe80::1]x5000", "fe80::1", 47800},
      {"[fe80::1] :5000", "fe80::1", 47800},
      {"[::1]:", "::1", 47800},
      {"fe80::1", "fe80::1", 47800},
      {"[fe80::1%eth0]:7", "fe80::1%eth0", 7},
      {"fe80::1%eth0", "fe80::1%eth0", 47800},
      {"room:", "room", 47800},
      {"room:abc", "room", 47800},
      {"room:-1", "room", 47800},
      {"room:+", "room", 47800},
      {"room:++1", "room", 47800},
      {"room:70000", "room", 47800},
      {"room:65535", "room", 65535},
      {"room:65536", "room", 47800},
      {"room:99999999999999999999", "room", 47800},
      {"host:0", "host", 0},
      {"host:00080", "host", 80},
      {":5000", "", 5000},
      {"[fe80::1:5000", "[fe80::1:5000", 47800},  // no closing bracket: more colons before the last, so all host
      {"[room:5000", "[room", 5000},
      {"room", "room", 47800},
      {"", "", 47800},
  };
  for (const auto& c : cases) {
    const auto [host, port] = qc::host_port(c.server);
    EXPECT_EQ(host, c.host) << c.server;
    EXPECT_EQ(port, c.port) << c.server;
  }
}
