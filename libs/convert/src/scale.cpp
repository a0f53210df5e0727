#include "quorvelin/convert/scale.h"

#include <algorithm>
#include <cmath>

#include "quorvelin/base/invariant.h"
#include "scale_internal.h"

namespace quorvelin::convert::scale {

Axis::Axis(uint32_t source, uint32_t output) {
  base::invariant(output >= 1 && output <= source, "downscale only");
  const double ratio = static_cast<double>(source) / static_cast<double>(output);
  taps = std::min<size_t>(static_cast<size_t>(std::ceil(ratio)) + 1, source);
  starts.resize(output);
  weights.resize(static_cast<size_t>(output) * taps);
  for (uint32_t i = 0; i < output; ++i) {
    const double begin = static_cast<double>(i) * ratio;
    const double end = static_cast<double>(i + 1) * ratio;
    const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(std::floor(begin)), source - taps);
    uint16_t* w = &weights[static_cast<size_t>(i) * taps];
    int64_t sum = 0;
    for (size_t j = 0; j < taps; ++j) {
      const double s = static_cast<double>(start + j);
      const double covered = std::max(0.0, std::min(s + 1.0, end) - std::max(s, begin)) / ratio;
      const double fixed = std::clamp(std::round(covered * 4096.0), 0.0, 65535.0);
      w[j] = static_cast<uint16_t>(fixed);
      sum += w[j];
    }
    // Rounding may leave the weights a few units off; the largest one (the last of equals) absorbs it.
    const auto largest = [&] {
      size_t at = 0;
      for (size_t j = 1; j < taps; ++j)
        if (w[j] >= w[at]) at = j;
      return at;
    };
    int64_t excess = sum - 4096;
    if (excess > 0 && excess > w[largest()]) {
      // Many small weights all rounded up (ratios above ~60) overshoot by more than any one weight
      // holds; taking it all from one would wrap it below zero. Take one unit at a time instead.
      for (; excess > 0; --excess) --w[largest()];
    } else {
      const size_t at = largest();
      w[at] = static_cast<uint16_t>(w[at] - excess);
    }
    starts[i] = static_cast<uint32_t>(start);
  }
}

PlaneScaler::PlaneScaler(uint32_t source_width, uint32_t source_height, uint32_t output_width, uint32_t output_height)
    : x_(source_width, output_width),
      y_(source_height, output_height),
      accumulator_(source_width, 0),
      source_width_(source_width),
      source_height_(source_height),
      output_width_(output_width),
      output_height_(output_height) {
  if (source_width == 2 * static_cast<uint64_t>(output_width) &&
      source_height == 2 * static_cast<uint64_t>(output_height))
    exact_ = 2;
  else if (source_width == 3 * static_cast<uint64_t>(output_width) &&
           source_height == 3 * static_cast<uint64_t>(output_height))
    exact_ = 3;
  x_weights_by_tap_.resize(x_.taps * output_width);
  for (size_t x = 0; x < output_width; ++x)
    for (size_t t = 0; t < x_.taps; ++t) x_weights_by_tap_[t * output_width + x] = x_.weights[x * x_.taps + t];
  if (x_.taps <= 4 && y_.taps <= detail::kMaxGroupedTaps) {
    groups_.resize(output_width / 8);
    for (size_t g = 0; g < groups_.size(); ++g) {
      detail::HorizontalGroup& group = groups_[g];
      group = {};
      bool fits = true;
      for (size_t half = 0; half < 2; ++half) {
        const size_t first = 8 * g + 4 * half;
        const uint32_t base = x_.starts[first];
        group.base[half] = base;
        fits = fits && base + 16 <= source_width;  // the 16-byte load stays inside the row
        for (size_t j = 0; j < 4; ++j) {
          const size_t x = first + j;
          const size_t offset = x_.starts[x] - base;
          fits = fits && offset + x_.taps <= 16;
          for (size_t pair = 0; pair < 2; ++pair)
            for (size_t e = 0; e < 2; ++e) {
              const size_t t = 2 * pair + e;
              const size_t slot = 16 * half + 4 * j + 2 * e;
              group.shuffle[pair][slot] = t < x_.taps ? static_cast<uint8_t>(std::min<size_t>(offset + t, 15)) : 0x80;
              group.shuffle[pair][slot + 1] = 0x80;
              group.weights[pair][8 * half + 2 * j + e] = t < x_.taps
                                                              ? static_cast<int16_t>(x_.weights[x * x_.taps + t])
                                                              : 0;
            }
        }
      }
      group.usable = fits ? 1 : 0;
    }
    row_sums_.assign(y_.taps * groups_.size() * 8, 0);
    row_of_slot_.assign(y_.taps, -1);
  }
}

PlaneScaler::~PlaneScaler() = default;
PlaneScaler::PlaneScaler(PlaneScaler&&) noexcept = default;
PlaneScaler& PlaneScaler::operator=(PlaneScaler&&) noexcept = default;

bool PlaneScaler::check(std::span<const uint8_t> source, uint32_t source_stride, std::span<uint8_t> output,
                        uint32_t output_stride, const capture::Rect& region) const {
  if (region.empty()) return false;
  base::invariant(region.x1 <= output_width_ && region.y1 <= output_height_, "scale region outside the output");
  base::invariant(source_stride >= source_width_ &&
                      source.size() >= (static_cast<uint64_t>(source_height_) - 1) * source_stride + source_width_,
                  "source plane smaller than the scaler's source size");
  base::invariant(output_stride >= region.x1 &&
                      output.size() >= (static_cast<uint64_t>(region.y1) - 1) * output_stride + region.x1,
                  "output plane smaller than the scale region");
  return true;
}

void PlaneScaler::scale_region(std::span<const uint8_t> source, uint32_t source_stride, std::span<uint8_t> output,
                               uint32_t output_stride, const capture::Rect& region) {
  if (avx2_available()) scale_region_avx2(source, source_stride, output, output_stride, region);
  else scale_region_scalar(source, source_stride, output, output_stride, region);
}

void PlaneScaler::scale_region_scalar(std::span<const uint8_t> source, uint32_t source_stride,
                                      std::span<uint8_t> output, uint32_t output_stride, const capture::Rect& region) {
  if (!check(source, source_stride, output, output_stride, region)) return;
  const uint8_t* src = source.data();
  uint8_t* out = output.data();
  const size_t ss = source_stride;
  const size_t os = output_stride;
  if (exact_ == 2) {
    for (size_t y = region.y0; y < region.y1; ++y) {
      const uint8_t* r0 = src + 2 * y * ss;
      const uint8_t* r1 = r0 + ss;
      uint8_t* o = out + y * os;
      for (size_t x = region.x0; x < region.x1; ++x)
        o[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    }
    return;
  }
  if (exact_ == 3) {
    for (size_t y = region.y0; y < region.y1; ++y) {
      const uint8_t* r0 = src + 3 * y * ss;
      const uint8_t* r1 = r0 + ss;
      const uint8_t* r2 = r1 + ss;
      uint8_t* o = out + y * os;
      for (size_t x = region.x0; x < region.x1; ++x) {
        const size_t c = 3 * x;
        const uint32_t sum = r0[c] + r0[c + 1] + r0[c + 2] + r1[c] + r1[c + 1] + r1[c + 2] + r2[c] + r2[c + 1] +
                             r2[c + 2];
        o[x] = static_cast<uint8_t>((sum + 4) / 9);
      }
    }
    return;
  }
  uint32_t* acc = accumulator_.data();
  const size_t xt = x_.taps;
  const size_t yt = y_.taps;
  const size_t c0 = x_.starts[region.x0];
  const size_t c1 = x_.starts[region.x1 - 1] + xt;
  for (size_t y = region.y0; y < region.y1; ++y) {
    std::fill(acc + c0, acc + c1, 0u);
    for (size_t k = 0; k < yt; ++k) {
      const uint32_t w = y_.weights[y * yt + k];
      if (w == 0) continue;
      const uint8_t* row = src + (y_.starts[y] + k) * ss;
      for (size_t c = c0; c < c1; ++c) acc[c] += w * row[c];
    }
    uint8_t* o = out + y * os;
    for (size_t x = region.x0; x < region.x1; ++x) {
      const uint16_t* w = &x_.weights[x * xt];
      const uint32_t* a = acc + x_.starts[x];
      uint32_t sum = 0;
      for (size_t t = 0; t < xt; ++t) sum += w[t] * a[t];
      o[x] = static_cast<uint8_t>((sum + 8388608u) >> 24);
    }
  }
}

void PlaneScaler::scale_region_avx2(std::span<const uint8_t> source, uint32_t source_stride, std::span<uint8_t> output,
                                    uint32_t output_stride, const capture::Rect& region) {
  if (!check(source, source_stride, output, output_stride, region)) return;
  const detail::Region r{region.x0, region.y0, region.x1, region.y1};
  if (exact_ == 2) {
    detail::exact2_avx2(source.data(), source_stride, output.data(), output_stride, r);
  } else if (exact_ == 3) {
    detail::exact3_avx2(source.data(), source_stride, output.data(), output_stride, r);
  } else {
    const detail::GeneralAxes axes{x_.starts.data(),
                                   x_.weights.data(),
                                   x_.taps,
                                   x_weights_by_tap_.data(),
                                   output_width_,
                                   y_.starts.data(),
                                   y_.weights.data(),
                                   y_.taps,
                                   groups_.empty() ? nullptr : groups_.data(),
                                   source_width_,
                                   row_sums_.data(),
                                   row_of_slot_.data()};
    detail::general_avx2(source.data(), source_stride, output.data(), output_stride, r, axes, accumulator_.data());
  }
}

bool avx2_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
}

}  // namespace quorvelin::convert::scale
