// Cost of sending: one video frame through packetisation and SRTP on a connected session, alone and
// with each datagram sent by sendto, beside plain sendto of the same datagrams on the same kind of
// socket and copying the same bytes (the floors any sender pays); and STUN parsing with integrity.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "quorvelin/base/alloc_counter.h"
#include "quorvelin/base/unique_fd.h"
#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/stun.h"

namespace {

using namespace quorvelin::rtc;
using quorvelin::base::Instant;
using quorvelin::base::UniqueFd;
namespace counter = quorvelin::base::testing;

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

// A UDP socket on loopback with the media socket's 4 MiB buffers, and one to receive what it sends.
struct UdpPair {
  UniqueFd from{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  UniqueFd to{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  UdpPair() {
    int size = 4194304;
    for (int fd : {from.get(), to.get()}) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(to.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t len = sizeof address;
    (void)::getsockname(to.get(), reinterpret_cast<sockaddr*>(&address), &len);
  }
  void send(std::span<const std::uint8_t> d) {
    (void)::sendto(from.get(), d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                   sizeof address);
  }
  // Empties the receiving socket, so every run sends into the same state.
  void drain() {
    std::uint8_t b[2048];
    while (::recv(to.get(), b, sizeof b, MSG_DONTWAIT) >= 0) {
    }
  }
};

// One frame through the stack: written, polled, and (when `udp`) each datagram sent with sendto;
// each buffer is given back once sent, as the media sender does. Counters: packets per frame and
// heap allocations per packet.
void write_frames(benchmark::State& state, UdpPair* udp) {
  static Connected c;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  frame[0] = 0x11;
  std::uint32_t ts = 0;
  std::int64_t packets = 0;
  long allocations = 0;
  for (auto _ : state) {
    counter::allocations = 0;
    counter::counting = true;
    (void)c.offerer->writer("0")->write(96, c.now, ts += 3000, frame);
    for (;;) {
      Output out = c.offerer->poll_output();
      auto* t = std::get_if<Transmit>(&out);
      if (!t) break;
      ++packets;
      if (udp) udp->send(t->contents);
      benchmark::DoNotOptimize(t->contents.data());
      c.offerer->recycle(std::move(t->contents));
    }
    counter::counting = false;
    allocations += counter::allocations;
    if (udp) udp->drain();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["packets_per_frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
  state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(packets),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WriteVp8Frame(benchmark::State& state) { write_frames(state, nullptr); }
BENCHMARK(BM_WriteVp8Frame)->Arg(10'000)->Arg(100'000);

void BM_WriteVp8FrameAndSendto(benchmark::State& state) {
  UdpPair udp;
  write_frames(state, &udp);
}
BENCHMARK(BM_WriteVp8FrameAndSendto)->Arg(10'000)->Arg(100'000);

// Reference: the same number of datagrams of the stack's packet size sent with plain sendto on the
// same kind of socket, with nothing made or protected: the floor the sending loop stands on.
void BM_SendtoPackets(benchmark::State& state) {
  static Connected c;
  UdpPair udp;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  frame[0] = 0x11;
  // The datagrams of one frame as the stack makes them, sent again unchanged each time.
  std::vector<std::vector<std::uint8_t>> datagrams;
  (void)c.offerer->writer("0")->write(96, c.now, 0, frame);
  for (;;) {
    Output out = c.offerer->poll_output();
    auto* t = std::get_if<Transmit>(&out);
    if (!t) break;
    datagrams.push_back(std::move(t->contents));
  }
  for (auto _ : state) {
    for (const auto& d : datagrams) udp.send(d);
    udp.drain();
  }
  const auto packets = static_cast<double>(datagrams.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["packets_per_frame"] = static_cast<double>(datagrams.size());
  state.counters["ns_per_packet"] = benchmark::Counter(packets,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendtoPackets)->Arg(10'000)->Arg(100'000);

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
