// The session's life as one state: New until negotiated, Connecting until media can flow (and again
// while the ICE pair is lost), Connected, and Closed for good.
#include <gtest/gtest.h>

#include "peers.h"

namespace quorvelin::rtc {
namespace {

using testing::take_events;
using testing::Wire;
using namespace std::chrono_literals;

TEST(SessionState, FollowsNegotiationConnectionLossAndClose) {
  Wire w;
  RtcConfig oc = RtcConfig::standard();
  auto offerer = std::move(*Rtc::create(oc, w.now, w.wall));
  EXPECT_EQ(offerer->state(), SessionState::New);
  ASSERT_TRUE(offerer->add_local_candidate({IpAddr::v4(127, 0, 0, 1), 40000}));
  offerer->add_media(MediaKind::Video, sdp::Direction::SendOnly);
  ASSERT_TRUE(offerer->apply_changes());
  EXPECT_EQ(offerer->state(), SessionState::New);  // an offer out is not yet an agreement

  w = Wire::negotiated(1, false);
  for (Rtc* r : {w.offerer.rtc.get(), w.answerer.rtc.get()}) {
    EXPECT_EQ(r->state(), SessionState::Connecting);
    EXPECT_TRUE(r->is_alive());
    EXPECT_FALSE(r->connected());
    EXPECT_FALSE(r->apply_changes());  // negotiated once only
  }
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  EXPECT_EQ(w.offerer.rtc->state(), SessionState::Connected);
  EXPECT_EQ(w.answerer.rtc->state(), SessionState::Connected);

  // Losing the peer for 30 s (consent expired) takes the session back to Connecting, and there it
  // stays: consent is not taken back with the same credentials, though the path heals.
  bool cut = true;
  w.filter = [&](const Transmit&, bool) { return !cut; };
  ASSERT_TRUE(w.run_until([&] { return w.offerer.rtc->state() == SessionState::Connecting; }, 31000ms, 50ms));
  EXPECT_FALSE(w.offerer.rtc->connected());
  EXPECT_TRUE(w.offerer.rtc->is_alive());
  take_events<Connected>(w.offerer);
  cut = false;
  EXPECT_FALSE(w.run_until([&] { return w.offerer.rtc->state() == SessionState::Connected; }, 10000ms, 50ms));
  EXPECT_EQ(take_events<Connected>(w.offerer).size(), 0u);

  // Closed is final: nothing received or timed afterwards revives it, and nothing more goes out.
  w.offerer.rtc->close();
  EXPECT_EQ(w.offerer.rtc->state(), SessionState::Closed);
  EXPECT_FALSE(w.offerer.rtc->is_alive());
  EXPECT_FALSE(w.offerer.rtc->connected());
  EXPECT_FALSE(w.offerer.rtc->writer("0"));
  const auto sent = w.offerer.rtc->stats();
  w.run_until([] { return false; }, 3000ms, 50ms);
  EXPECT_EQ(w.offerer.rtc->state(), SessionState::Closed);
  EXPECT_EQ(w.offerer.rtc->stats().rtcp_sent, sent.rtcp_sent);
  EXPECT_TRUE(std::holds_alternative<base::Instant>(w.offerer.rtc->poll_output()));
}

}  // namespace
}  // namespace quorvelin::rtc
