#pragma once
// The AVX2 kernels of the plane scaler. They take raw pointers and sizes only, so nothing inline from
// a shared header is ever compiled for AVX2 and picked by the linker for a processor without it.
#include <cstddef>
#include <cstdint>

namespace quorvelin::convert::scale::detail {

struct Region {
  uint32_t x0, y0, x1, y1;
};

void exact2_avx2(const uint8_t* source, size_t source_stride, uint8_t* output, size_t output_stride, Region r);
void exact3_avx2(const uint8_t* source, size_t source_stride, uint8_t* output, size_t output_stride, Region r);

// Horizontal weights of eight consecutive output pixels (a group starting at a multiple of 8), laid
// out for byte shuffles: each 128-bit half reads 16 source bytes from its own base column and serves
// four output pixels with up to four taps, as two multiply-add pairs.
struct HorizontalGroup {
  uint8_t shuffle[2][32];  // taps 0-1 and 2-3: per output, (tap, zero, tap + 1, zero) byte indices
  int16_t weights[2][16];  // the matching weight pairs
  uint32_t base[2];        // first source column of each half
  uint32_t usable;         // 0 when the group's footprint does not fit the layout
};

// The byte-shuffle path serves at most 4 horizontal and this many vertical taps.
constexpr size_t kMaxGroupedTaps = 64;

struct GeneralAxes {
  const uint32_t* x_starts;
  const uint16_t* x_weights;
  size_t x_taps;
  const uint32_t* x_weights_by_tap;  // tap t of output x at [t * output_width + x]
  uint32_t output_width;
  const uint32_t* y_starts;
  const uint16_t* y_weights;
  size_t y_taps;
  const HorizontalGroup* groups;  // output_width / 8 entries, or null when the taps do not fit
  uint32_t source_width;
  // With groups: y_taps rows of (output_width / 8) * 8 horizontal sums, reused by consecutive output
  // rows that read the same source row, and the source row each holds (-1: none).
  uint32_t* row_sums;
  int64_t* row_of_slot;
};

void general_avx2(const uint8_t* source, size_t source_stride, uint8_t* output, size_t output_stride, Region r,
                  const GeneralAxes& axes, uint32_t* accumulator);

}  // namespace quorvelin::convert::scale::detail
