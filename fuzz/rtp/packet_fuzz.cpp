// RTP packets from the network: header parsing, extension lookup, RTX restoration and frame reassembly
// must take any bytes. Input: records of [2-byte length][packet].
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvelin/rtp/depacketizer.h"
#include "quorvelin/rtp/packet.h"
#include "quorvelin/rtp/rtx.h"

using namespace quorvelin::rtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Depacketizer vp8(Codec::Vp8);
  Depacketizer h264(Codec::H264);
  std::vector<std::uint8_t> buf(2048);
  std::size_t at = 0;
  std::uint64_t sum = 0;
  while (size - at >= 2) {
    const std::size_t len = std::min<std::size_t>(std::size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    const std::span<const std::uint8_t> pkt(data + at + 2, len);
    at += 2 + len;
    auto v = parse_packet(pkt);
    if (!v) continue;
    if (v->header_size + v->payload.size() + v->padding != pkt.size()) __builtin_trap();
    for (std::uint8_t id = 0; id < 16; ++id)
      if (auto e = v->extension(id)) {
        sum += e->size();
        if (auto t = read_abs_capture_time(*e)) sum += t->ntp;
        if (auto s = read_transport_sequence(*e)) sum += *s;
      }
    if (auto restored = rtx::restore_original(pkt, 96, 1, buf)) {
      // Turning the restored packet back into a retransmission gives the same payload.
      std::vector<std::uint8_t> again(*restored + 2);
      auto len2 = rtx::write_retransmission({buf.data(), *restored}, v->payload_type, v->ssrc, v->sequence, again);
      if (!len2) __builtin_trap();
      auto v2 = parse_packet({again.data(), *len2});
      if (!v2 || !std::equal(v2->payload.begin(), v2->payload.end(), v->payload.begin(), v->payload.end()))
        __builtin_trap();
    }
    vp8.push(*v);
    h264.push(*v);
    while (auto f = vp8.pop()) sum += f->data.size();
    while (auto f = h264.pop()) sum += f->data.size();
    if (v->payload_type == 127) {
      vp8.skip_blocked();
      h264.skip_blocked();
    }
  }
  asm volatile("" : : "r"(sum) : "memory");  // keeps the reads from being optimised away
  return 0;
}
