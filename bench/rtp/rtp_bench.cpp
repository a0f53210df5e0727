// Packetising and reassembly throughput against a plain memcpy of the same bytes (the floor: every
// byte is copied once into a packet buffer), and the cost of RTCP parsing and RTX conversion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "quorvelin/rtp/depacketizer.h"
#include "quorvelin/rtp/h264.h"
#include "quorvelin/rtp/packet.h"
#include "quorvelin/rtp/rtcp.h"
#include "quorvelin/rtp/rtx.h"
#include "quorvelin/rtp/vp8.h"

namespace {

using namespace quorvelin::rtp;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMaxPayload = 1200;

Bytes access_unit(std::size_t idr_size) {
  Bytes au;
  auto add = [&](std::uint8_t header, std::size_t n) {
    for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, header}) au.push_back(b);
    for (std::size_t i = 1; i < n; ++i) au.push_back(static_cast<std::uint8_t>(0x20 + i % 200));
  };
  add(0x67, 12);
  add(0x68, 4);
  add(0x65, idr_size);
  return au;
}

Header video_header() {
  Header h;
  h.payload_type = 96;
  h.ssrc = 0x12345678;
  h.add_extension(abs_capture_time_extension(5, {0x0102030405060708ULL, std::nullopt}));
  return h;
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes au = access_unit(static_cast<std::size_t>(state.range(0)));
  Bytes buf(1500);
  for (auto _ : state) {
    for (std::size_t at = 0; at < au.size(); at += kMaxPayload) {
      std::memcpy(buf.data(), au.data() + at, std::min(kMaxPayload, au.size() - at));
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}

void BM_H264Packetize(benchmark::State& state) {
  const Bytes au = access_unit(static_cast<std::size_t>(state.range(0)));
  h264::Packetizer p;
  Header h = video_header();
  Bytes buf(1500);
  for (auto _ : state) {
    (void)p.start(au, kMaxPayload);
    while (auto pl = p.next(std::span(buf).subspan(h.size()))) {
      h.marker = pl->marker;
      ++h.sequence;
      benchmark::DoNotOptimize(finish_packet(h, buf, pl->size));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}

void BM_Vp8Packetize(benchmark::State& state) {
  const Bytes frame(static_cast<std::size_t>(state.range(0)), 0x5A);
  vp8::Packetizer p;
  Header h = video_header();
  Bytes buf(1500);
  for (auto _ : state) {
    (void)p.start(frame, kMaxPayload);
    while (auto pl = p.next(std::span(buf).subspan(h.size()))) {
      h.marker = pl->marker;
      ++h.sequence;
      benchmark::DoNotOptimize(finish_packet(h, buf, pl->size));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_H264Depacketize(benchmark::State& state) {
  const Bytes au = access_unit(static_cast<std::size_t>(state.range(0)));
  h264::Packetizer p;
  Header h = video_header();
  // A run of 64 frames' packets, replayed with advancing sequence numbers and timestamps.
  std::vector<Bytes> packets;
  Bytes buf(1500);
  (void)p.start(au, kMaxPayload);
  while (auto pl = p.next(std::span(buf).subspan(h.size()))) {
    h.marker = pl->marker;
    packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*finish_packet(h, buf, pl->size)));
  }
  Depacketizer d(Codec::H264);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  for (auto _ : state) {
    for (auto& pkt : packets) {
      pkt[2] = static_cast<std::uint8_t>(seq >> 8);
      pkt[3] = static_cast<std::uint8_t>(seq++);
      pkt[4] = static_cast<std::uint8_t>(ts >> 24);
      pkt[5] = static_cast<std::uint8_t>(ts >> 16);
      pkt[6] = static_cast<std::uint8_t>(ts >> 8);
      pkt[7] = static_cast<std::uint8_t>(ts);
      d.push(*parse_packet(pkt));
    }
    ts += 3000;
    auto f = d.pop();
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
}

// Packets arriving while an earlier frame waits for a lost packet: each one triggers the look-ahead
// for a keyframe over everything held, up to the give-up point.
void BM_DepacketizeWhileBlocked(benchmark::State& state) {
  const Bytes frame(5000, 0x5B);  // delta frames: nothing to jump to
  vp8::Packetizer p;
  Header h = video_header();
  Bytes buf(1500);
  std::vector<Bytes> packets;
  for (int f = 0; f < 200; ++f) {
    (void)p.start(frame, kMaxPayload);
    h.timestamp += 3000;
    while (auto pl = p.next(std::span(buf).subspan(h.size()))) {
      h.marker = pl->marker;
      ++h.sequence;
      packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*finish_packet(h, buf, pl->size)));
    }
  }
  // One depacketiser throughout (its buffers warm), each round renumbered to follow the last.
  Depacketizer d(Codec::Vp8);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      auto& pkt = packets[i];
      pkt[2] = static_cast<std::uint8_t>(seq >> 8);
      pkt[3] = static_cast<std::uint8_t>(seq++);
      const std::uint32_t t = ts + static_cast<std::uint32_t>(i / 5) * 3000;
      pkt[4] = static_cast<std::uint8_t>(t >> 24);
      pkt[5] = static_cast<std::uint8_t>(t >> 16);
      pkt[6] = static_cast<std::uint8_t>(t >> 8);
      pkt[7] = static_cast<std::uint8_t>(t);
      if (i == 7) continue;  // inside the second frame
      d.push(*parse_packet(pkt));
      benchmark::DoNotOptimize(d.pop());
    }
    ts += 3000 * 200;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets.size()));
}

// The cost of one packet in steady state, ordinary against hostile. Ordinary: one-packet VP8 delta
// frames in order, each handed out. Hostile: packets of one timestamp without a marker, each saying
// "start of partition 0", after a sequence number that never comes: every packet begins a frame that
// never completes, and the stream never yields one.
void vp8_packet_cost(benchmark::State& state, bool hostile) {
  const std::uint8_t payload[] = {0x10, 0x01};  // S set, partition 0; a delta frame's tag
  PacketView v;
  v.payload_type = 96;
  v.ssrc = 7;
  v.payload = payload;
  Depacketizer d(Codec::Vp8);
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  auto feed = [&] {
    v.sequence = seq++;
    v.marker = !hostile;
    v.timestamp = hostile ? 0 : ts += 3000;
    d.push(v);
    while (auto f = d.pop()) benchmark::DoNotOptimize(f);
  };
  feed();
  if (hostile) ++seq;  // never sent
  for (int i = 0; i < 4 * static_cast<int>(Depacketizer::kWindow); ++i) feed();  // past the first give-ups
  for (auto _ : state) feed();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Vp8PacketOrdinary(benchmark::State& state) { vp8_packet_cost(state, false); }
void BM_Vp8PacketHostile(benchmark::State& state) { vp8_packet_cost(state, true); }

void BM_RtcpParse(benchmark::State& state) {
  Bytes c(1500);
  std::size_t at = 0;
  const rtcp::ReportBlock blocks[2] = {};
  const std::uint16_t lost[] = {1, 3, 5, 40, 41, 900};
  at += *rtcp::write_sender_report(1, {}, blocks, std::span(c).subspan(at));
  at += *rtcp::write_sdes_cname(1, "quorvelin-bench", std::span(c).subspan(at));
  at += *rtcp::write_pli(2, 1, std::span(c).subspan(at));
  at += *rtcp::write_nack(2, 1, lost, std::span(c).subspan(at));
  c.resize(at);
  struct Count : rtcp::Sink {
    std::uint64_t n = 0;
    void nack(std::uint32_t, std::uint32_t, std::uint16_t) override { ++n; }
    void pli(std::uint32_t, std::uint32_t) override { ++n; }
  } sink;
  for (auto _ : state) benchmark::DoNotOptimize(rtcp::parse_compound(c, sink));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.size()));
}

void BM_RtxFromHistory(benchmark::State& state) {
  Header h = video_header();
  Bytes payload(1100, 0x33), buf(1500);
  std::vector<Bytes> history(1024);
  for (std::uint16_t s = 0; s < history.size(); ++s) {
    h.sequence = s;
    history[s].assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*write_packet(h, payload, buf)));
  }
  std::uint16_t s = 0;
  for (auto _ : state) {
    const Bytes& original = history[s++ % history.size()];
    benchmark::DoNotOptimize(rtx::write_retransmission(original, 97, 9, s, buf));
  }
}

BENCHMARK(BM_Memcpy)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_H264Packetize)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Vp8Packetize)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_H264Depacketize)->Arg(100000);
BENCHMARK(BM_DepacketizeWhileBlocked);
BENCHMARK(BM_Vp8PacketOrdinary);
BENCHMARK(BM_Vp8PacketHostile);
BENCHMARK(BM_RtcpParse);
BENCHMARK(BM_RtxFromHistory);

}  // namespace
