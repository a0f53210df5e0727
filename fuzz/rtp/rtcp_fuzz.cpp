// Compound RTCP from the network: parsing must reject or accept, never read out of bounds, and what it
// accepts must survive being written again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvelin/rtp/rtcp.h"

namespace {

using namespace quorvelin::rtp::rtcp;

class Touch : public Sink {
 public:
  std::uint64_t sum = 0;
  std::vector<std::uint16_t> nacks;
  void sender_report(std::uint32_t ssrc, const SenderInfo& i) override { sum += ssrc + i.ntp + i.octet_count; }
  void report_block(std::uint32_t r, const ReportBlock& b) override {
    sum += r + b.ssrc + static_cast<std::uint32_t>(b.cumulative_lost);
  }
  void cname(std::uint32_t ssrc, std::string_view c) override {
    sum += ssrc;
    for (char ch : c) sum += static_cast<unsigned char>(ch);
  }
  void bye(std::uint32_t ssrc) override { sum += ssrc; }
  void pli(std::uint32_t s, std::uint32_t m) override { sum += s ^ m; }
  void fir(std::uint32_t s, std::uint32_t m, std::uint8_t q) override { sum += s ^ m ^ q; }
  void nack(std::uint32_t, std::uint32_t, std::uint16_t seq) override {
    if (nacks.size() < 4096) nacks.push_back(seq);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Touch t;
  if (!parse_compound({data, size}, t)) return 0;
  // The lost packets it named, written again as one NACK, must parse to a NACK naming each of them.
  if (!t.nacks.empty()) {
    std::vector<std::uint8_t> out(12 + 4 * t.nacks.size());
    auto len = write_nack(1, 2, t.nacks, out);
    if (!len) __builtin_trap();
    Touch again;
    if (!parse_compound({out.data(), *len}, again)) __builtin_trap();
    for (std::uint16_t s : t.nacks) {
      bool found = false;
      for (std::uint16_t a : again.nacks) found |= a == s;
      if (!found) __builtin_trap();
    }
  }
  return 0;
}
