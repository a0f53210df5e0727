// H.264: any Annex B input packetised at any maximum payload must depacketise to its NAL units again,
// and any sequence of payloads from the network must depacketise without harm.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvelin/base/annex_b.h"
#include "quorvelin/rtp/h264.h"

using namespace quorvelin::rtp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = 3 + (std::size_t{data[0]} << 8 | data[1]) % 1500;
  const std::span<const std::uint8_t> input(data + 2, size - 2);

  // Round trip through the packetiser.
  std::vector<std::span<const std::uint8_t>> nals;
  quorvelin::base::split_annex_b(input, nals);
  std::vector<std::uint8_t> expected;
  bool carriable = true;  // a unit of type 0 or 24..31 (garbage input) cannot travel as itself
  for (auto n : nals) {
    carriable &= (n[0] & 0x1F) >= 1 && (n[0] & 0x1F) <= 23;
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), n.begin(), n.end());
  }
  h264::Packetizer p;
  if (p.start(input, max)) {
    std::vector<std::uint8_t> buf(max), frame;
    h264::DepacketizeState state;
    std::size_t packets = 0;
    while (auto pl = p.next(buf)) {
      if (pl->size > max || pl->size == 0) __builtin_trap();
      if (pl->marker != p.done()) __builtin_trap();
      if (!h264::depacketize({buf.data(), pl->size}, frame, state) && carriable) __builtin_trap();
      ++packets;
    }
    if (packets == 0 || (carriable && frame != expected)) __builtin_trap();
  } else if (!nals.empty()) {
    __builtin_trap();
  }

  // The same bytes as network payloads: [length byte][payload]...
  std::vector<std::uint8_t> frame;
  h264::DepacketizeState state;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t len = std::min<std::size_t>(input[at], input.size() - at - 1);
    (void)h264::depacketize(input.subspan(at + 1, len), frame, state);
    at += 1 + len;
  }
  return 0;
}
