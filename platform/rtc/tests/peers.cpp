#include "peers.h"

#include <gtest/gtest.h>

namespace quorvelin::rtc::testing {

Wire Wire::negotiated(std::size_t video, bool audio, bool answerer_rtx,
                      const std::function<void(sdp::Session&)>& edit_offer) {
  Wire w;
  RtcConfig oc = RtcConfig::standard();
  oc.set_extension(5, kAbsCaptureTimeUri);
  oc.enable_opus(audio);
  auto o = Rtc::create(oc, w.now, w.wall);
  EXPECT_TRUE(o.has_value());
  w.offerer.rtc = std::move(*o);
  w.offerer.address = {IpAddr::v4(127, 0, 0, 1), 40000};
  EXPECT_TRUE(w.offerer.rtc->add_local_candidate(w.offerer.address));
  for (std::size_t i = 0; i < video; ++i) w.offerer.rtc->add_media(MediaKind::Video, sdp::Direction::SendOnly);
  if (audio) w.offerer.rtc->add_media(MediaKind::Audio, sdp::Direction::SendOnly);
  auto offer = w.offerer.rtc->apply_changes();
  EXPECT_TRUE(offer.has_value());

  RtcConfig ac = RtcConfig::standard();
  ac.set_extension(5, kAbsCaptureTimeUri);
  ac.ice_lite = true;
  if (!answerer_rtx)
    for (auto& c : ac.video) c.rtx_pt.reset();
  auto a = Rtc::create(ac, w.now, w.wall);
  EXPECT_TRUE(a.has_value());
  w.answerer.rtc = std::move(*a);
  w.answerer.address = {IpAddr::v4(127, 0, 0, 1), 40001};
  EXPECT_TRUE(w.answerer.rtc->add_local_candidate(w.answerer.address));
  auto parsed_offer = sdp::parse(offer->first);
  EXPECT_TRUE(parsed_offer.has_value());
  if (edit_offer) edit_offer(*parsed_offer);
  auto answer = w.answerer.rtc->accept_offer(*parsed_offer);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().to_string());
  auto parsed_answer = sdp::parse(*answer);
  EXPECT_TRUE(parsed_answer.has_value());
  auto accepted = w.offerer.rtc->accept_answer(std::move(offer->second), *parsed_answer);
  EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().to_string());
  return w;
}

bool Wire::step() {
  bool moved = false;
  for (int side = 0; side < 2; ++side) {
    Peer& from = side == 0 ? offerer : answerer;
    Peer& to = side == 0 ? answerer : offerer;
    for (;;) {
      Output out = from.rtc->poll_output();
      if (auto* t = std::get_if<Transmit>(&out)) {
        moved = true;
        if ((!filter || filter(*t, side == 0)) && t->destination == to.address) {
          ++delivered;
          auto r = to.rtc->handle_receive(now, t->source, t->destination, t->contents);
          EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        }
        // As a sender does once the datagram has left: its buffer is written again.
        from.rtc->recycle(std::move(t->contents));
      } else if (auto* e = std::get_if<Event>(&out)) {
        from.events.push_back(std::move(*e));
      } else {
        from.timeout = std::get<base::Instant>(out);
        break;
      }
    }
  }
  return moved;
}

bool Wire::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                     std::chrono::milliseconds tick) {
  base::Instant end = now + limit;
  while (true) {
    while (step()) {
    }
    if (done()) return true;
    if (now >= end) return false;
    now += tick;
    for (Peer* p : {&offerer, &answerer})
      if (now >= p->timeout) {
        auto r = p->rtc->handle_timeout(now);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
      }
  }
}

bool Wire::connected() const { return offerer.rtc->connected() && answerer.rtc->connected(); }

}  // namespace quorvelin::rtc::testing
