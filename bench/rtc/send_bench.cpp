// Cost of sending: one video frame through packetisation and SRTP on a connected session,
// against copying the same bytes (the floor any sender pays), and STUN parsing with integrity.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/stun.h"

namespace {

using namespace quorvelin::rtc;
using quorvelin::base::Instant;

struct Connected {
  std::unique_ptr<Rtc> offerer, answerer;
  Instant now = Instant{} + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  Connected() {
    SocketAddr oa{IpAddr::v4(127, 0, 0, 1), 40000}, aa{IpAddr::v4(127, 0, 0, 1), 40001};
    offerer = std::move(*Rtc::create(RtcConfig::standard(), now, wall));
    (void)offerer->add_local_candidate(oa);
    offerer->add_media(MediaKind::Video, sdp::Direction::SendOnly);
    auto offer = offerer->apply_changes();
    RtcConfig ac = RtcConfig::standard();
    ac.ice_lite = true;
    answerer = std::move(*Rtc::create(ac, now, wall));
    (void)answerer->add_local_candidate(aa);
    auto answer = answerer->accept_offer(*sdp::parse(offer->first));
    (void)offerer->accept_answer(std::move(offer->second), *sdp::parse(*answer));
    for (int i = 0; i < 200 && !(offerer->connected() && answerer->connected()); ++i) {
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
      now += std::chrono::milliseconds(5);
      (void)offerer->handle_timeout(now);
      (void)answerer->handle_timeout(now);
    }
  }
};

void BM_WriteVp8Frame(benchmark::State& state) {
  static Connected c;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  frame[0] = 0x11;
  std::uint32_t ts = 0;
  for (auto _ : state) {
    (void)c.offerer->writer("0")->write(96, c.now, ts += 3000, frame);
    for (;;) {
      Output out = c.offerer->poll_output();
      if (std::holds_alternative<Instant>(out)) break;
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteVp8Frame)->Arg(10'000)->Arg(100'000);

// Reference: copying the frame into MTU-sized buffers once, with no crypto.
void BM_CopyIntoPackets(benchmark::State& state) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t off = 0; off < frame.size(); off += 1150) {
      std::size_t n = std::min<std::size_t>(1150, frame.size() - off);
      packets.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(off),
                           frame.begin() + static_cast<std::ptrdiff_t>(off + n));
    }
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyIntoPackets)->Arg(10'000)->Arg(100'000);

void BM_StunParseAndVerify(benchmark::State& state) {
  stun::Message m;
  m.transaction_id = stun::random_transaction_id();
  m.username = "abcdefgh:ijklmnop";
  m.priority = 1845501695;
  m.ice_controlling = 42;
  m.use_candidate = true;
  auto bytes = stun::encode(m, "0123456789abcdefghijklmn", true);
  for (auto _ : state) {
    auto p = stun::parse(bytes);
    benchmark::DoNotOptimize(stun::verify_integrity(bytes, *p, "0123456789abcdefghijklmn"));
  }
}
BENCHMARK(BM_StunParseAndVerify);

}  // namespace
