// A room that holds our ICE password sends Binding requests from thousands of source ports: the
// check list stays bounded, our own checks stay paced, and the selected pair keeps its consent.
#include <gtest/gtest.h>

#include <deque>

#include "quorvelin/rtc/ice.h"
#include "quorvelin/rtc/stun.h"

namespace quorvelin::rtc {
namespace {

using namespace std::chrono_literals;

const SocketAddr kUs{IpAddr::v4(127, 0, 0, 1), 1000};
const SocketAddr kRoom{IpAddr::v4(127, 0, 0, 1), 2000};

TEST(IceFlood, PeerReflexiveFloodIsBoundedAndConsentHolds) {
  base::Instant now = base::Instant{} + std::chrono::hours(1);
  IceAgent us(true, false, IceCredentials::random());
  IceAgent room(false, true, IceCredentials::random());
  us.set_remote_credentials(room.local_credentials().ufrag, room.local_credentials().pwd);
  room.set_remote_credentials(us.local_credentials().ufrag, us.local_credentials().pwd);
  auto ours = us.add_local_host(kUs);
  auto theirs = room.add_local_host(kRoom);
  us.add_remote_candidate(theirs, now);
  room.add_remote_candidate(ours, now);

  // What reaches the room's address arrives `latency` later (a slow path: our checks wait long for
  // their answers while the flood makes us send others); the flood's forged sources never answer.
  std::deque<std::pair<base::Instant, Transmit>> in_flight;
  base::Duration latency = 10ms;
  std::size_t checks_sent = 0, responses_sent = 0, requests_received = 0;
  bool disconnected = false;
  auto tick = [&](bool count) {
    while (!in_flight.empty() && in_flight.front().first <= now) {
      room.handle_stun(now, in_flight.front().second.contents, in_flight.front().second.source, kRoom);
      in_flight.pop_front();
    }
    while (auto t = room.poll_transmit()) us.handle_stun(now, t->contents, t->source, kUs);
    us.handle_timeout(now);
    room.handle_timeout(now);
    while (auto t = us.poll_transmit()) {
      auto m = stun::parse(t->contents);
      ASSERT_TRUE(m);
      if (count) (m->cls == stun::Class::Request ? checks_sent : responses_sent) += 1;
      if (t->destination == kRoom) in_flight.emplace_back(now + latency, std::move(*t));
    }
    while (auto s = us.poll_state_change())
      if (*s == IceConnectionState::Disconnected) disconnected = true;
    now += 10ms;
  };
  for (int i = 0; i < 20; ++i) tick(false);
  ASSERT_EQ(us.state(), IceConnectionState::Connected);
  ASSERT_EQ(us.selected(), std::make_pair(kUs, kRoom));

  latency = 2500ms;
  // 40 s of flood: 5 requests from new ports every 10 ms, 20,000 in all, all authenticating.
  constexpr int kTicks = 4000, kPerTick = 5;
  std::uint16_t port = 10000;
  for (int i = 0; i < kTicks; ++i) {
    for (int j = 0; j < kPerTick; ++j) {
      stun::Message m;
      m.transaction_id = stun::random_transaction_id();
      m.username = us.local_credentials().ufrag + ":" + room.local_credentials().ufrag;
      m.priority = 1234;
      m.ice_controlled = 1;
      SocketAddr source{IpAddr::v4(127, 0, 0, 2), static_cast<std::uint16_t>(port++ | 1)};
      us.handle_stun(now, stun::encode(m, us.local_credentials().pwd, true), source, kUs);
      ++requests_received;
    }
    tick(true);
    ASSERT_LE(us.pair_count(), IceAgent::kMaxPairs);
  }

  // Every authenticated request is answered once, nothing more.
  EXPECT_EQ(responses_sent, requests_received);
  // Our own checks: one new check per pacing interval, each sent at most kMaxSends times, plus
  // a consent check every 4-6 s.
  const std::size_t paced = kTicks * 10ms / IceAgent::kPacing + 1;
  EXPECT_LE(checks_sent, paced * IceAgent::kMaxSends + 20);
  // The selected pair never lost consent: its checks were answered throughout.
  EXPECT_FALSE(disconnected);
  EXPECT_EQ(us.state(), IceConnectionState::Connected);
  EXPECT_EQ(us.selected(), std::make_pair(kUs, kRoom));
  EXPECT_TRUE(us.consent_valid(now));
}

}  // namespace
}  // namespace quorvelin::rtc
