// ICE agents against each other in memory: nomination, peer-reflexive learning, role conflicts,
// and refusal of checks that do not authenticate.
#include <gtest/gtest.h>

#include <set>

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

// Our consent checks as the peer sees them: the instant each left and its transaction.
struct SeenCheck {
  base::Instant at;
  stun::TransactionId id;
};

TEST(Ice, ConsentChecksLeaveOnceEachFourToSixSecondsApart) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  introduce(a, b, net.now);
  net.exchange(a, kA, b, kB, 1);
  ASSERT_EQ(a.state(), IceConnectionState::Connected);
  std::vector<SeenCheck> seen;
  // Three minutes, answered throughout.
  for (int i = 0; i < 18000; ++i) {
    a.handle_timeout(net.now);
    while (auto t = a.poll_transmit()) {
      auto m = stun::parse(t->contents);
      ASSERT_TRUE(m);
      if (m->cls == stun::Class::Request) seen.push_back({net.now, m->transaction_id});
      b.handle_stun(net.now, t->contents, t->source, kB);
    }
    while (auto t = b.poll_transmit()) a.handle_stun(net.now, t->contents, t->source, kA);
    net.now += 10ms;
    ASSERT_EQ(a.state(), IceConnectionState::Connected) << i;
  }
  ASSERT_GE(seen.size(), 180s / 6s);
  ASSERT_LE(seen.size(), 180s / 4s + 1);
  std::set<stun::TransactionId> ids;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(ids.insert(seen[i].id).second) << "check " << i << " repeats a transaction";
    if (i == 0) continue;
    const auto gap = seen[i].at - seen[i - 1].at;
    EXPECT_GE(gap, 4s - 10ms) << i;
    EXPECT_LE(gap, 6s + 10ms) << i;
  }
}

TEST(Ice, ConsentExpiresThirtySecondsAfterTheLastAnsweredCheckLeft) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  introduce(a, b, net.now);
  net.exchange(a, kA, b, kB, 1);
  ASSERT_EQ(a.state(), IceConnectionState::Connected);
  // The peer answers for 20 s, then nothing arrives from it any more. Checks keep going out (each
  // once) until consent has expired, 30 s after the last answered one left; then nothing at all.
  const base::Instant quiet = net.now + 20s;
  std::optional<base::Instant> last_answered;
  std::optional<base::Instant> expired;
  std::size_t sent_after_expiry = 0;
  std::vector<Transmit> unanswered;
  for (int i = 0; i < 7000; ++i) {
    a.handle_timeout(net.now);
    if (!expired && a.state() == IceConnectionState::Disconnected) expired = net.now;
    while (auto t = a.poll_transmit()) {
      if (expired) ++sent_after_expiry;
      if (net.now < quiet) {
        last_answered = net.now;
        b.handle_stun(net.now, t->contents, t->source, kB);
      } else {
        unanswered.push_back(*t);
      }
    }
    while (auto t = b.poll_transmit()) a.handle_stun(net.now, t->contents, t->source, kA);
    EXPECT_EQ(a.consent_valid(net.now), !expired) << i;
    net.now += 10ms;
  }
  ASSERT_TRUE(last_answered && expired);
  EXPECT_GE(*expired, *last_answered + IceAgent::kConsentLifetime);
  EXPECT_LE(*expired, *last_answered + IceAgent::kConsentLifetime + 10ms);
  EXPECT_GE(*expired - quiet, 24s) << "a check is sent at least every 6 s";
  EXPECT_LE(*expired - quiet, 30s);
  EXPECT_GE(unanswered.size(), 4u) << "checks go on while consent holds";
  EXPECT_EQ(sent_after_expiry, 0u);

  // Late answers to checks that left more than 30 s ago, and the peer's own checks, change nothing:
  // consent is not taken back with the same credentials.
  for (const auto& t : unanswered) b.handle_stun(net.now, t.contents, t.source, kB);
  while (auto t = b.poll_transmit()) a.handle_stun(net.now, t->contents, t->source, kA);
  net.exchange(a, kA, b, kB, 300);
  EXPECT_EQ(a.state(), IceConnectionState::Disconnected);
  EXPECT_FALSE(a.consent_valid(net.now));
}

TEST(Ice, AnAnswerToAnEarlierCheckRenewsConsentFromWhenThatCheckLeft) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  introduce(a, b, net.now);
  net.exchange(a, kA, b, kB, 1);
  ASSERT_EQ(a.state(), IceConnectionState::Connected);
  // Hold back every check; answer only the first one, once the second has left.
  std::vector<std::pair<base::Instant, Transmit>> held;
  while (held.size() < 2) {
    a.handle_timeout(net.now);
    while (auto t = a.poll_transmit()) held.emplace_back(net.now, *t);
    net.now += 10ms;
  }
  b.handle_stun(net.now, held[0].second.contents, held[0].second.source, kB);
  while (auto t = b.poll_transmit()) a.handle_stun(net.now, t->contents, t->source, kA);
  const base::Instant renewed_from = held[0].first;
  for (; net.now < renewed_from + IceAgent::kConsentLifetime + 20ms; net.now += 10ms) {
    a.handle_timeout(net.now);
    while (a.poll_transmit()) {
    }
    EXPECT_EQ(a.consent_valid(net.now), net.now < renewed_from + IceAgent::kConsentLifetime);
  }
  EXPECT_EQ(a.state(), IceConnectionState::Disconnected);
}

TEST(Ice, LiteAgentCountsThePeersChecksAndTakesItBack) {
  Net net;
  IceAgent a(true, false, IceCredentials::random());
  IceAgent b(false, true, IceCredentials::random());
  introduce(a, b, net.now);
  net.exchange(a, kA, b, kB, 1);
  ASSERT_EQ(b.state(), IceConnectionState::Connected);
  // Nothing reaches the lite side for 31 s: it calls the peer gone, and back when checks come again.
  for (int i = 0; i < 3100; ++i) {
    b.handle_timeout(net.now);
    net.now += 10ms;
  }
  EXPECT_EQ(b.state(), IceConnectionState::Disconnected);
  IceAgent c(true, false, IceCredentials::random());  // the same peer with fresh checks
  c.set_remote_credentials(b.local_credentials().ufrag, b.local_credentials().pwd);
  b.set_remote_credentials(c.local_credentials().ufrag, c.local_credentials().pwd);
  c.add_local_host(kA);
  c.add_remote_candidate(b.add_local_host(kB), net.now);
  net.exchange(c, kA, b, kB, 5);
  EXPECT_EQ(b.state(), IceConnectionState::Connected);
}

}  // namespace
}  // namespace quorvelin::rtc
