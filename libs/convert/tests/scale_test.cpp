#include "quorvelin/convert/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace quorvelin::convert::scale {
namespace {

using capture::Rect;

TEST(Axis, WeightsOfSmallAxes) {
  struct Case {
    uint32_t source, output;
    size_t taps;
    std::vector<uint32_t> starts;
    std::vector<uint16_t> weights;
  };
  const Case cases[] = {
      {3, 2, 3, {0, 0}, {2731, 1365, 0, 0, 1365, 2731}},
      {10, 3, 5, {0, 3, 5}, {1229, 1229, 1228, 410, 0, 819, 1229, 1229, 819, 0, 0, 410, 1229, 1229, 1228}},
      {4, 4, 2, {0, 1, 2, 2}, {4096, 0, 4096, 0, 4096, 0, 0, 4096}},
      {1, 1, 1, {0}, {4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.output);
    const Axis axis(c.source, c.output);
    EXPECT_EQ(axis.taps, c.taps);
    EXPECT_EQ(axis.starts, c.starts);
    EXPECT_EQ(axis.weights, c.weights);
  }
  const Axis five_to_two(5, 2);
  EXPECT_EQ(std::vector<uint16_t>(five_to_two.weights.begin(), five_to_two.weights.begin() + 4),
            (std::vector<uint16_t>{1638, 1639, 819, 0}));
}

// Also covers large ratios, where the rounding error exceeds a single weight.
TEST(Axis, EveryPixelsWeightsSumToOneAndStayInsideTheSource) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const uint32_t source = 1 + rng() % 3000;
    const uint32_t output = 1 + rng() % source;
    const Axis axis(source, output);
    ASSERT_EQ(axis.starts.size(), output);
    for (uint32_t p = 0; p < output; ++p) {
      const auto first = axis.weights.begin() + static_cast<std::ptrdiff_t>(p * axis.taps);
      ASSERT_EQ(std::accumulate(first, first + static_cast<std::ptrdiff_t>(axis.taps), 0u), 4096u)
          << source << " -> " << output << " pixel " << p;
      ASSERT_LE(axis.starts[p] + axis.taps, source);
    }
  }
}

// The converter rescales only the output pixels a changed source rectangle maps to; that is sound
// only if no output pixel weighs a source pixel outside the pixel's own span.
TEST(Axis, WeighsOnlySourcePixelsItsSpanMeets) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{5120, 1920}, {2880, 1728}, {1366, 1280},
                                                      {3456, 1670}, {2234, 1080}, {9000, 7}};
  for (uint32_t source = 1; source <= 48; ++source)
    for (uint32_t output = 1; output <= source; ++output) sizes.emplace_back(source, output);
  for (const auto& [source, output] : sizes) {
    const Axis axis(source, output);
    for (uint32_t p = 0; p < output; ++p)
      for (size_t t = 0; t < axis.taps; ++t) {
        if (axis.weights[p * axis.taps + t] == 0) continue;
        const uint32_t s = axis.starts[p] + static_cast<uint32_t>(t);
        const Rect reach = Rect{s, 0, s + 1, 1}.scaled(source, 1, output, 1);
        ASSERT_TRUE(reach.x0 <= p && p < reach.x1)
            << source << " -> " << output << ": pixel " << p << " weighs source " << s;
      }
  }
}

TEST(AxisDeathTest, RefusesToEnlarge) {
  EXPECT_DEATH(Axis(2, 3), "downscale only");
  EXPECT_DEATH(Axis(5, 0), "downscale only");
}

struct Plane {
  std::vector<uint8_t> bytes;
  uint32_t width, height, stride;
};

Plane random_plane(std::mt19937& rng, uint32_t width, uint32_t height, uint32_t padding) {
  Plane p{std::vector<uint8_t>(static_cast<size_t>(width + padding) * height), width, height, width + padding};
  for (auto& b : p.bytes) b = static_cast<uint8_t>(rng());
  return p;
}

using Impl = void (PlaneScaler::*)(std::span<const uint8_t>, uint32_t, std::span<uint8_t>, uint32_t, const Rect&);

std::vector<std::pair<const char*, Impl>> implementations() {
  std::vector<std::pair<const char*, Impl>> all{{"scalar", &PlaneScaler::scale_region_scalar}};
  if (avx2_available()) all.emplace_back("avx2", &PlaneScaler::scale_region_avx2);
  return all;
}

TEST(PlaneScaler, ExactPathsAndTheirArithmetic) {
  PlaneScaler half(1920, 1080, 960, 540);
  PlaneScaler third(1920, 1080, 640, 360);
  EXPECT_EQ(half.exact(), 2);
  EXPECT_EQ(third.exact(), 3);
  EXPECT_EQ(PlaneScaler(1920, 1080, 960, 1080).exact(), std::nullopt);
  EXPECT_EQ(PlaneScaler(1920, 1080, 1280, 720).exact(), std::nullopt);

  std::vector<uint8_t> source(1920 * 1080, 0);
  source[0] = 10, source[1] = 11, source[1920] = 12, source[1921] = 13;  // mean 11.5 rounds up
  source[1920 * 3 + 4] = 255;                                           // one bright pixel in block (1, 1)
  for (const auto& [name, impl] : implementations()) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> out(960 * 540, 1);
    (half.*impl)(source, 1920, out, 960, Rect{0, 0, 960, 540});
    EXPECT_EQ(out[0], 12);
    std::vector<uint8_t> out3(640 * 360, 1);
    (third.*impl)(source, 1920, out3, 640, Rect{0, 0, 640, 360});
    EXPECT_EQ(out3[640 + 1], 28);  // (255 + 4) / 9
  }
}

// Every output pixel is the mean of the source area it covers, to within one level, on every path.
TEST(PlaneScaler, MatchesTheAreaAverageOnEveryPath) {
  std::mt19937 rng(11);
  const std::pair<uint32_t, uint32_t> sizes[][2] = {
      {{64, 48}, {32, 24}}, {{66, 48}, {22, 16}}, {{61, 47}, {17, 20}}, {{300, 200}, {111, 77}}, {{40, 40}, {40, 13}}};
  for (const auto& size : sizes) {
    const auto [sw, sh] = size[0];
    const auto [ow, oh] = size[1];
    const Plane src = random_plane(rng, sw, sh, 3);
    PlaneScaler scaler(sw, sh, ow, oh);
    const double rx = static_cast<double>(sw) / ow, ry = static_cast<double>(sh) / oh;
    for (const auto& [name, impl] : implementations()) {
      SCOPED_TRACE(testing::Message() << name << " " << sw << "x" << sh << " -> " << ow << "x" << oh);
      std::vector<uint8_t> out(static_cast<size_t>(ow) * oh);
      (scaler.*impl)(src.bytes, src.stride, out, ow, Rect{0, 0, ow, oh});
      for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
          double sum = 0;
          for (uint32_t sy = 0; sy < sh; ++sy) {
            const double cy = std::max(0.0, std::min(sy + 1.0, (y + 1) * ry) - std::max<double>(sy, y * ry));
            if (cy == 0) continue;
            for (uint32_t sx = 0; sx < sw; ++sx) {
              const double cx = std::max(0.0, std::min(sx + 1.0, (x + 1) * rx) - std::max<double>(sx, x * rx));
              sum += cx * cy * src.bytes[sy * src.stride + sx];
            }
          }
          ASSERT_NEAR(out[y * ow + x], sum / (rx * ry), 1.0) << "at " << x << "," << y;
        }
    }
  }
}

TEST(PlaneScaler, UniformPlaneStaysUniform) {
  const std::pair<uint32_t, uint32_t> outputs[] = {{60, 40}, {40, 26}, {37, 11}, {120, 80}, {1, 1}, {2, 1}};
  for (const uint8_t value : {0, 77, 255}) {
    const std::vector<uint8_t> source(120 * 80, value);
    for (const auto& [ow, oh] : outputs) {
      PlaneScaler scaler(120, 80, ow, oh);
      for (const auto& [name, impl] : implementations()) {
        std::vector<uint8_t> out(static_cast<size_t>(ow) * oh, 3);
        (scaler.*impl)(source, 120, out, ow, Rect{0, 0, ow, oh});
        EXPECT_EQ(std::count(out.begin(), out.end(), value), static_cast<std::ptrdiff_t>(out.size()))
            << name << " " << ow << "x" << oh << " value " << int(value);
      }
    }
  }
}

// Random sizes, regions and strides: the vector code gives the scalar code's bytes and writes only
// inside the region.
TEST(PlaneScaler, Avx2EqualsScalarAndWritesOnlyTheRegion) {
  std::mt19937 rng(3);
  for (int i = 0; i < 400; ++i) {
    const uint32_t sw = 2 + static_cast<uint32_t>(rng() % 299), sh = 2 + static_cast<uint32_t>(rng() % 299);
    uint32_t ow, oh;
    switch (i % 3) {
      case 0: ow = std::max(1u, sw / 2), oh = std::max(1u, sh / 2); break;
      case 1: ow = std::max(1u, sw / 3), oh = std::max(1u, sh / 3); break;
      default: ow = 1 + rng() % sw, oh = 1 + rng() % sh;
    }
    const uint32_t sw_used = i % 3 == 0 ? ow * 2 : i % 3 == 1 ? ow * 3 : sw;
    const uint32_t sh_used = i % 3 == 0 ? oh * 2 : i % 3 == 1 ? oh * 3 : sh;
    const Plane src = random_plane(rng, sw_used, sh_used, rng() % 40);
    const uint32_t out_stride = ow + rng() % 40;
    const uint32_t rx0 = rng() % ow, ry0 = rng() % oh;
    const Rect region{rx0, ry0, rx0 + 1 + static_cast<uint32_t>(rng() % (ow - rx0)),
                      ry0 + 1 + static_cast<uint32_t>(rng() % (oh - ry0))};
    std::vector<uint8_t> before(static_cast<size_t>(out_stride) * oh);
    for (auto& b : before) b = static_cast<uint8_t>(rng());
    PlaneScaler scaler(sw_used, sh_used, ow, oh);
    SCOPED_TRACE(testing::Message() << sw_used << "x" << sh_used << " -> " << ow << "x" << oh << " region " << region.x0
                                    << "," << region.y0 << "," << region.x1 << "," << region.y1);
    std::vector<uint8_t> scalar = before;
    scaler.scale_region_scalar(src.bytes, src.stride, scalar, out_stride, region);
    for (uint32_t y = 0; y < oh; ++y)
      for (uint32_t x = 0; x < out_stride; ++x) {
        const bool inside = x >= region.x0 && x < region.x1 && y >= region.y0 && y < region.y1;
        if (!inside) {
          ASSERT_EQ(scalar[y * out_stride + x], before[y * out_stride + x]) << x << "," << y;
        }
      }
    if (avx2_available()) {
      std::vector<uint8_t> vector = before;
      scaler.scale_region_avx2(src.bytes, src.stride, vector, out_stride, region);
      ASSERT_EQ(vector, scalar);
      // Again on the same scaler with new source bytes and another region: nothing stale is reused.
      const Plane next = random_plane(rng, sw_used, sh_used, src.stride - sw_used);
      const uint32_t nx0 = static_cast<uint32_t>(rng() % ow), ny0 = static_cast<uint32_t>(rng() % oh);
      const Rect again{nx0, ny0, nx0 + 1 + static_cast<uint32_t>(rng() % (ow - nx0)),
                       ny0 + 1 + static_cast<uint32_t>(rng() % (oh - ny0))};
      scaler.scale_region_scalar(next.bytes, next.stride, scalar, out_stride, again);
      scaler.scale_region_avx2(next.bytes, next.stride, vector, out_stride, again);
      ASSERT_EQ(vector, scalar);
    }
  }
  if (!avx2_available()) GTEST_SKIP() << "no AVX2 on this processor; scalar checked alone";
}

TEST(PlaneScaler, EmptyRegionWritesNothing) {
  const std::vector<uint8_t> source(40 * 40, 200);
  PlaneScaler scaler(40, 40, 17, 17);
  for (const auto& [name, impl] : implementations()) {
    std::vector<uint8_t> out(17 * 17, 5);
    (scaler.*impl)(source, 40, out, 17, Rect{5, 5, 5, 9});
    (scaler.*impl)(source, 40, out, 17, Rect{6, 9, 9, 2});
    EXPECT_EQ(std::count(out.begin(), out.end(), 5), 17 * 17) << name;
  }
}

TEST(PlaneScalerDeathTest, RegionOutsideTheOutputStops) {
  const std::vector<uint8_t> source(40 * 40, 200);
  std::vector<uint8_t> out(20 * 20);
  PlaneScaler scaler(40, 40, 20, 20);
  EXPECT_DEATH(scaler.scale_region(source, 40, out, 20, Rect{0, 0, 21, 20}), "outside");
  EXPECT_DEATH(scaler.scale_region(std::span(source).first(100), 40, out, 20, Rect{0, 0, 2, 2}), "source plane");
}

}  // namespace
}  // namespace quorvelin::convert::scale
