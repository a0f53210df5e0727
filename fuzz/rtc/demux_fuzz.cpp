// Received datagrams of any shape, fed to a session that is connected to a peer: they are
// classified and dropped or handled, never a crash and never an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "quorvelin/rtc/rtc.h"

namespace {

using namespace quorvelin::rtc;
using quorvelin::base::Instant;

struct Pair {
  std::unique_ptr<Rtc> offerer, answerer;
  SocketAddr oa{IpAddr::v4(127, 0, 0, 1), 40000}, aa{IpAddr::v4(127, 0, 0, 1), 40001};
  Instant now = Instant{} + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

  Pair() {
    RtcConfig oc = RtcConfig::standard();
    offerer = std::move(*Rtc::create(oc, now, wall));
    (void)offerer->add_local_candidate(oa);
    offerer->add_media(MediaKind::Video, sdp::Direction::SendOnly);
    offerer->add_media(MediaKind::Audio, sdp::Direction::SendOnly);
    auto offer = offerer->apply_changes();
    RtcConfig ac = oc;
    ac.ice_lite = true;
    answerer = std::move(*Rtc::create(ac, now, wall));
    (void)answerer->add_local_candidate(aa);
    auto answer = answerer->accept_offer(*sdp::parse(offer->first));
    (void)offerer->accept_answer(std::move(offer->second), *sdp::parse(*answer));
    for (int i = 0; i < 200 && !(offerer->connected() && answerer->connected()); ++i) {
      shuttle();
      now += std::chrono::milliseconds(5);
      (void)offerer->handle_timeout(now);
      (void)answerer->handle_timeout(now);
    }
    if (!answerer->connected()) std::abort();
  }
  void shuttle() {
    for (bool moved = true; moved;) {
      moved = false;
      for (Rtc* from : {offerer.get(), answerer.get()}) {
        Rtc* to = from == offerer.get() ? answerer.get() : offerer.get();
        for (;;) {
          Output out = from->poll_output();
          if (auto* t = std::get_if<Transmit>(&out)) {
            moved = true;
            (void)to->handle_receive(now, t->source, t->destination, t->contents);
          } else if (std::holds_alternative<Instant>(out)) {
            break;
          }
        }
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair pair;
  std::span<const std::uint8_t> in(data, size);
  // From the validated peer (reaches DTLS and SRTP) and from a stranger.
  if (!pair.answerer->handle_receive(pair.now, pair.oa, pair.aa, in)) std::abort();
  if (!pair.answerer->handle_receive(pair.now, {IpAddr::v4(127, 0, 0, 9), 9}, pair.aa, in)) std::abort();
  if (!pair.offerer->handle_receive(pair.now, pair.aa, pair.oa, in)) std::abort();
  for (Rtc* r : {pair.offerer.get(), pair.answerer.get()})
    while (!std::holds_alternative<Instant>(r->poll_output())) {
    }
  return 0;
}
