#pragma once
// Splitting an H.264 or H.265 byte stream (the Annex B form: each NAL unit behind a 00 00 01 start
// code, which may carry one more zero in front) into its NAL units.
#include <cstdint>
#include <span>
#include <vector>

namespace quorvelin::base {

// The NAL units of `stream` in order, into `units` (cleared first, so a caller can reuse its
// capacity). Bytes before the first start code are not a unit and are dropped, as a decoder drops
// them; so a stream without any start code has no units. Zero bytes at the end of a unit are the
// stream's trailing_zero_8bits or the first byte of a 4-byte start code and are trimmed (a unit
// never ends in zero); units left empty are skipped. 00 00 02 and 00 00 03 inside a unit are data.
void split_annex_b(std::span<const std::uint8_t> stream, std::vector<std::span<const std::uint8_t>>& units);

inline std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  split_annex_b(stream, units);
  return units;
}

}  // namespace quorvelin::base
