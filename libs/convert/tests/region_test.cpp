#include "quorvelin/convert/region.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quorvelin::convert::region {
namespace {

using capture::Rect;

// An owned picture the tests change at will, lent as an media_types::I420Frame.
struct Picture {
  Planes planes;
  explicit Picture(uint32_t w, uint32_t h) : planes(w, h) {}
  media_types::I420Frame frame() const { return planes.view(); }
  void randomize(const Rect& r, std::mt19937& rng) {
    for (uint32_t y = r.y0; y < r.y1; ++y)
      for (uint32_t x = r.x0; x < r.x1; ++x) planes.y[y * planes.width + x] = static_cast<uint8_t>(rng());
    for (uint32_t c = r.y0 / 2; c < r.y1 / 2; ++c)
      for (uint32_t x = r.x0 / 2; x < r.x1 / 2; ++x) {
        planes.u[c * (planes.width / 2) + x] = static_cast<uint8_t>(rng());
        planes.v[c * (planes.width / 2) + x] = static_cast<uint8_t>(rng());
      }
  }
};

// What the masked copy must hold: the output with the region's luma at 16 and its chroma at 128.
void expect_masked(const media_types::I420Frame& masked, const media_types::I420Frame& output,
                   std::optional<Rect> region) {
  ASSERT_EQ(masked.width, output.width);
  ASSERT_EQ(masked.height, output.height);
  const auto inside = [&](uint32_t x, uint32_t y) {
    return region && x >= region->x0 && x < region->x1 && y >= region->y0 && y < region->y1;
  };
  for (uint32_t y = 0; y < output.height; ++y)
    for (uint32_t x = 0; x < output.width; ++x)
      ASSERT_EQ(masked.y[y * output.width + x], inside(x, y) ? 16 : output.y[y * output.width + x])
          << "luma " << x << "," << y;
  for (uint32_t c = 0; c < output.height / 2; ++c)
    for (uint32_t x = 0; x < output.width / 2; ++x) {
      const size_t at = c * output.uv_stride + x;
      ASSERT_EQ(masked.u[at], inside(2 * x, 2 * c) ? 128 : output.u[at]) << "u " << x << "," << c;
      ASSERT_EQ(masked.v[at], inside(2 * x, 2 * c) ? 128 : output.v[at]) << "v " << x << "," << c;
    }
}

TEST(MaskedFrame, UpdateResultsFollowWhatWasCopiedOrPainted) {
  std::mt19937 rng(1);
  Picture out(200, 120);
  out.randomize(Rect::whole(200, 120), rng);
  MaskedFrame masked;
  EXPECT_FALSE(masked.view());
  EXPECT_TRUE(masked.update(out.frame(), {}, std::nullopt));
  EXPECT_FALSE(masked.update(out.frame(), {}, std::nullopt));
  expect_masked(*masked.view(), out.frame(), std::nullopt);

  const Rect region{40, 40, 60, 60};
  EXPECT_TRUE(masked.update(out.frame(), {}, region));
  expect_masked(*masked.view(), out.frame(), region);
  EXPECT_FALSE(masked.update(out.frame(), {}, region));
  const Rect inside[] = {Rect{42, 44, 58, 50}};
  out.randomize(inside[0], rng);
  EXPECT_FALSE(masked.update(out.frame(), inside, region));

  // A change around the region is copied in four bands that leave the region painted.
  const Rect around[] = {Rect{0, 0, 100, 100}};
  out.randomize(around[0], rng);
  EXPECT_TRUE(masked.update(out.frame(), around, region));
  expect_masked(*masked.view(), out.frame(), region);

  const Rect moved{100, 20, 160, 80};
  EXPECT_TRUE(masked.update(out.frame(), {}, moved));
  expect_masked(*masked.view(), out.frame(), moved);
  EXPECT_TRUE(masked.update(out.frame(), {}, std::nullopt));
  expect_masked(*masked.view(), out.frame(), std::nullopt);
}

// Any sequence of changes, regions and size changes leaves the copy equal to the output with the
// current region painted.
TEST(MaskedFrame, StaysEqualToThePaintedOutput) {
  std::mt19937 rng(77);
  const auto random_rect = [&](uint32_t w, uint32_t h) {
    const uint32_t x0 = static_cast<uint32_t>(rng() % w), y0 = static_cast<uint32_t>(rng() % h);
    return Rect{x0, y0, x0 + 1 + static_cast<uint32_t>(rng() % (w - x0)),
                y0 + 1 + static_cast<uint32_t>(rng() % (h - y0))};
  };
  for (int run = 0; run < 4; ++run) {
    Picture out(64 + 2 * (rng() % 40), 40 + 2 * (rng() % 30));
    out.randomize(Rect::whole(out.planes.width, out.planes.height), rng);
    MaskedFrame masked;
    std::optional<Rect> region;
    for (int step = 0; step < 60; ++step) {
      const uint32_t w = out.planes.width, h = out.planes.height;
      if (step % 20 == 19) {
        out = Picture(64 + 2 * (rng() % 40), 40 + 2 * (rng() % 30));
        out.randomize(Rect::whole(out.planes.width, out.planes.height), rng);
        region.reset();
      } else if (rng() % 4 == 0) {
        if (rng() % 3 == 0) {
          region.reset();
        } else {
          Rect r = random_rect(w, h);
          r = Rect{r.x0 & ~1u, r.y0 & ~1u, std::min(w, (r.x1 + 1) & ~1u), std::min(h, (r.y1 + 1) & ~1u)};
          region = r;
        }
      }
      std::vector<Rect> changed;
      for (uint32_t n = rng() % 4; n > 0; --n) {
        changed.push_back(random_rect(out.planes.width, out.planes.height));
        out.randomize(changed.back(), rng);
      }
      masked.update(out.frame(), changed, region);
      SCOPED_TRACE(testing::Message() << "run " << run << " step " << step);
      expect_masked(*masked.view(), out.frame(), region);
    }
  }
}

TEST(MaskedFrameDeathTest, RegionOutsideThePictureStops) {
  Picture out(64, 64);
  MaskedFrame masked;
  EXPECT_DEATH(masked.update(out.frame(), {}, Rect{60, 0, 66, 10}), "outside");
}

TEST(RegionCrop, CopiesOrScalesTheRegion) {
  std::mt19937 rng(5);
  Picture out(1920, 1080);
  out.randomize(Rect::whole(1920, 1080), rng);
  RegionCrop crop;
  struct Case {
    Rect region;
    uint32_t max_w, max_h;
    uint32_t w, h;
  };
  const Case cases[] = {
      {{100, 50, 740, 410}, 1280, 720, 640, 360},
      {{0, 0, 1920, 1080}, 1280, 720, 1280, 720},
      {{20, 20, 1020, 520}, 640, 360, 640, 320},
      {{22, 20, 1022, 520}, 640, 360, 640, 320},  // same sizes: cached scalers, other place
      {{101, 51, 741, 411}, 1280, 720, 640, 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.region.x0 << "," << c.region.y0 << " max " << c.max_w << "x" << c.max_h);
    const media_types::I420Frame got = crop.crop(out.frame(), c.region, c.max_w, c.max_h);
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    // Reference: the region cut out by hand, then scaled (or not) as a picture of its own.
    const uint32_t rw = c.region.x1 - c.region.x0, rh = c.region.y1 - c.region.y0;
    std::vector<uint8_t> y(size_t{rw} * rh), u(size_t{rw / 2} * (rh / 2)), v(u.size());
    for (uint32_t r = 0; r < rh; ++r)
      std::copy_n(&out.planes.y[(c.region.y0 + r) * 1920 + c.region.x0], rw, &y[r * rw]);
    for (uint32_t r = 0; r < rh / 2; ++r) {
      std::copy_n(&out.planes.u[(c.region.y0 / 2 + r) * 960 + c.region.x0 / 2], rw / 2, &u[r * (rw / 2)]);
      std::copy_n(&out.planes.v[(c.region.y0 / 2 + r) * 960 + c.region.x0 / 2], rw / 2, &v[r * (rw / 2)]);
    }
    if (c.w == rw && c.h == rh) {
      EXPECT_TRUE(std::equal(y.begin(), y.end(), got.y.begin(), got.y.end()));
      EXPECT_TRUE(std::equal(u.begin(), u.end(), got.u.begin(), got.u.end()));
      EXPECT_TRUE(std::equal(v.begin(), v.end(), got.v.begin(), got.v.end()));
    } else {
      std::vector<uint8_t> sy(size_t{c.w} * c.h), su(size_t{c.w / 2} * (c.h / 2)), sv(su.size());
      scale::PlaneScaler luma(rw, rh, c.w, c.h), chroma(rw / 2, rh / 2, c.w / 2, c.h / 2);
      luma.scale_region_scalar(y, rw, sy, c.w, Rect::whole(c.w, c.h));
      chroma.scale_region_scalar(u, rw / 2, su, c.w / 2, Rect::whole(c.w / 2, c.h / 2));
      chroma.scale_region_scalar(v, rw / 2, sv, c.w / 2, Rect::whole(c.w / 2, c.h / 2));
      EXPECT_TRUE(std::equal(sy.begin(), sy.end(), got.y.begin(), got.y.end()));
      EXPECT_TRUE(std::equal(su.begin(), su.end(), got.u.begin(), got.u.end()));
      EXPECT_TRUE(std::equal(sv.begin(), sv.end(), got.v.begin(), got.v.end()));
    }
  }
}

TEST(RegionCropDeathTest, RegionOutsideThePictureStops) {
  Picture out(64, 64);
  RegionCrop crop;
  EXPECT_DEATH(crop.crop(out.frame(), Rect{0, 0, 65, 20}, 32, 32), "outside");
  EXPECT_DEATH(crop.crop(out.frame(), Rect{10, 10, 11, 20}, 32, 32), "under 2x2");
}

}  // namespace
}  // namespace quorvelin::convert::region
