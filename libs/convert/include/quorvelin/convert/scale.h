#pragma once
// Area-averaging downscaler for one 8-bit plane. Weights are fixed at construction in 12-bit fixed
// point so that any output rectangle can be recomputed alone and always gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/capture/capture.h"

namespace quorvelin::convert::scale {

namespace detail {
struct HorizontalGroup;
}

// Resampling weights of one axis, source length -> output length (1 <= output <= source).
struct Axis {
  std::vector<uint32_t> starts;   // first source pixel of each output pixel
  std::vector<uint16_t> weights;  // `taps` weights per output pixel, in 1/4096, summing to 4096
  size_t taps = 0;

  Axis(uint32_t source, uint32_t output);
};

class PlaneScaler {
 public:
  PlaneScaler(uint32_t source_width, uint32_t source_height, uint32_t output_width, uint32_t output_height);
  ~PlaneScaler();
  PlaneScaler(PlaneScaler&&) noexcept;
  PlaneScaler& operator=(PlaneScaler&&) noexcept;

  // Writes the output pixels of `region` (output coordinates, end-exclusive) and nothing else.
  // Uses the AVX2 implementation when the processor has it; both give the same bytes.
  void scale_region(std::span<const uint8_t> source, uint32_t source_stride, std::span<uint8_t> output,
                    uint32_t output_stride, const capture::Rect& region);
  void scale_region_scalar(std::span<const uint8_t> source, uint32_t source_stride, std::span<uint8_t> output,
                           uint32_t output_stride, const capture::Rect& region);
  // Only call when avx2_available().
  void scale_region_avx2(std::span<const uint8_t> source, uint32_t source_stride, std::span<uint8_t> output,
                         uint32_t output_stride, const capture::Rect& region);

  std::optional<uint8_t> exact() const { return exact_; }
  uint32_t source_width() const { return source_width_; }
  uint32_t source_height() const { return source_height_; }
  uint32_t output_width() const { return output_width_; }
  uint32_t output_height() const { return output_height_; }

 private:
  // Returns false for an empty region; stops on a region or plane that does not fit.
  bool check(std::span<const uint8_t> source, uint32_t source_stride, std::span<uint8_t> output, uint32_t output_stride,
             const capture::Rect& region) const;

  std::optional<uint8_t> exact_;
  Axis x_;
  Axis y_;
  std::vector<uint32_t> accumulator_;  // one vertically weighted row, source width long
  // x weights regrouped by tap (tap t of output x at [t * output_width + x]) for the vector path.
  std::vector<uint32_t> x_weights_by_tap_;
  std::vector<detail::HorizontalGroup> groups_;  // byte-shuffle layout of the x weights, when taps <= 4
  std::vector<uint32_t> row_sums_;               // horizontal sums of the source rows in use (with groups_)
  std::vector<int64_t> row_of_slot_;
  uint32_t source_width_;
  uint32_t source_height_;
  uint32_t output_width_;
  uint32_t output_height_;
};

// Whether the processor reports AVX2; asked once per process.
bool avx2_available();

}  // namespace quorvelin::convert::scale
