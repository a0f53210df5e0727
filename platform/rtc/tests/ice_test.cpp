// ICE agents against each other in memory: nomination, peer-reflexive learning, role conflicts,
// and refusal of checks that do not authenticate.
#include <gtest/gtest.h>

#include "quorvelin/rtc/ice.h"

namespace quorvelin::rtc {
namespace {

using namespace std::chrono_literals;

struct Net {
  base::Instant now = base::Instant{} + std::chrono::hours(1);
  // Source address rewriting, as a NAT would do to one side's packets.
  std::optional<SocketAddr> rewrite_b_source;
  void exchange(IceAgent& a, SocketAddr a_addr, IceAgent& b, SocketAddr b_addr, int rounds = 200) {
    for (int i = 0; i < rounds; ++i) {
      a.handle_timeout(now);
      b.handle_timeout(now);
      for (bool moved = true; moved;) {
        moved = false;
        while (auto t = a.poll_transmit()) {
          moved = true;
          if (t->destination == b_addr) b.handle_stun(now, t->contents, t->source, b_addr);
        }
        while (auto t = b.poll_transmit()) {
          moved = true;
          SocketAddr src = rewrite_b_source.value_or(t->source);
          if (t->destination == a_addr) a.handle_stun(now, t->contents, src, a_addr);
        }
      }
      now += 10ms;
    }
  }
};

const SocketAddr kA{IpAddr::v4(127, 0, 0, 1), 1000};
const SocketAddr kB{IpAddr::v4(127, 0, 0, 1), 2000};

void introduce(IceAgent& a, IceAgent& b, base::Instant now, bool a_learns_b = true, bool b_learns_a = true) {
  a.set_remote_credentials(b.local_credentials().ufrag, b.local_credentials().pwd);
  b.set_remote_credentials(a.local_credentials().ufrag, a.local_credentials().pwd);
  auto ca = a.add_local_host(kA);
  auto cb = b.add_local_host(kB);
  if (a_learns_b) a.add_remote_candidate(cb, now);
  if (b_learns_a) b.add_remote_candidate(ca, now);
}

TEST(Ice, ControllingAgentNominatesWithTheLiteAgent) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  introduce(a, b, net.now);
  net.exchange(a, kA, b, kB, 10);
  EXPECT_EQ(a.state(), IceConnectionState::Connected);
  EXPECT_EQ(b.state(), IceConnectionState::Connected);
  EXPECT_EQ(a.selected(), std::make_pair(kA, kB));
  EXPECT_EQ(b.selected(), std::make_pair(kB, kA));
}

TEST(Ice, PeerWithoutCandidatesIsLearntAsPeerReflexive) {
  // The answerer sent no candidates (as a browser without media permission may); its checks
  // arrive from an address we never heard of, and it still connects.
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, false, IceCredentials::random());
  introduce(a, b, net.now, /*a_learns_b=*/false, /*b_learns_a=*/true);
  net.exchange(a, kA, b, kB, 20);
  EXPECT_EQ(a.state(), IceConnectionState::Connected);
  ASSERT_TRUE(a.selected());
  EXPECT_EQ(a.selected()->second, kB);
  EXPECT_TRUE(a.is_valid_remote(kB));
}

TEST(Ice, TwoControllingAgentsResolveTheConflict) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(true, false, IceCredentials::random());
  introduce(a, b, net.now);
  net.exchange(a, kA, b, kB, 30);
  EXPECT_NE(a.controlling(), b.controlling());
  EXPECT_EQ(a.state(), IceConnectionState::Connected);
  EXPECT_EQ(b.state(), IceConnectionState::Connected);
}

TEST(Ice, ChecksWithWrongCredentialsAreIgnored) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  // a believes a wrong password for b: b cannot authenticate a's checks and stays silent.
  introduce(a, b, net.now);
  a.set_remote_credentials(b.local_credentials().ufrag, "not-the-password-at-all!");
  net.exchange(a, kA, b, kB, 30);
  EXPECT_NE(a.state(), IceConnectionState::Connected);
  EXPECT_NE(b.state(), IceConnectionState::Connected);
  EXPECT_FALSE(b.is_valid_remote(kA));
}

TEST(Ice, ResponsesFromAnotherAddressDoNotValidateThePair) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  introduce(a, b, net.now);
  net.rewrite_b_source = SocketAddr{IpAddr::v4(127, 0, 0, 1), 2999};
  net.exchange(a, kA, b, kB, 30);
  EXPECT_NE(a.state(), IceConnectionState::Connected);
}

TEST(Ice, ConsentExpiresThirtySecondsAfterTheLastAnswer) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  introduce(a, b, net.now);
  net.exchange(a, kA, b, kB, 1);  // one round: the check is answered at once, then time moves 10 ms
  ASSERT_EQ(a.state(), IceConnectionState::Connected);
  base::Instant last = net.now - 10ms;
  // The peer goes silent.
  for (int i = 0; i < 3100; ++i) {
    a.handle_timeout(net.now);
    while (a.poll_transmit()) {
    }
    net.now += 10ms;
    if (net.now - last < IceAgent::kDisconnectAfter) {
      EXPECT_EQ(a.state(), IceConnectionState::Connected);
    }
    if (net.now - last > IceAgent::kDisconnectAfter + 20ms) {
      EXPECT_EQ(a.state(), IceConnectionState::Disconnected);
    }
    EXPECT_EQ(a.consent_valid(net.now), net.now - last < IceAgent::kConsentLifetime);
  }
}

}  // namespace
}  // namespace quorvelin::rtc
