#include "quorvelin/convert/converter.h"

#include <gtest/gtest.h>

#include "quorvelin/base/alloc_counter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

using quorvelin::base::testing::allocations;
using quorvelin::base::testing::counting;

namespace quorvelin::convert {
namespace {

using capture::Rect;

// A BGRA screen image the tests draw into, handed out as a Frame.
struct Screen {
  uint32_t width, height;
  std::vector<uint8_t> pixels;
  std::vector<Rect> dirty;
  std::optional<float> scale;

  Screen(uint32_t w, uint32_t h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0) {
    dirty = {Rect::whole(w, h)};
  }
  capture::Frame frame() const { return capture::Frame{pixels, width, height, width * 4, dirty, {}, scale}; }
  void fill(const Rect& r, uint8_t b, uint8_t g, uint8_t red) {
    for (uint32_t y = r.y0; y < r.y1; ++y)
      for (uint32_t x = r.x0; x < r.x1; ++x) {
        uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = b, p[1] = g, p[2] = red, p[3] = 255;
      }
  }
  void randomize(const Rect& r, std::mt19937& rng) {
    for (uint32_t y = r.y0; y < r.y1; ++y)
      for (uint32_t x = r.x0; x < r.x1; ++x) {
        const uint32_t bits = rng();
        uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = bits & 0xff, p[1] = (bits >> 8) & 0xff, p[2] = (bits >> 16) & 0xff, p[3] = 255;
      }
  }
};

struct Owned {
  std::vector<uint8_t> y, u, v;
  uint32_t width = 0, height = 0;
  friend bool operator==(const Owned&, const Owned&) = default;
};
Owned own(const media_types::I420Frame& f) {
  return Owned{{f.y.begin(), f.y.end()}, {f.u.begin(), f.u.end()}, {f.v.begin(), f.v.end()}, f.width, f.height};
}

TEST(OutputSize, FollowsTheSteps) {
  struct Case {
    uint32_t w, h;
    std::optional<float> scale;
    uint32_t max_w, max_h;
    Size expected;
  };
  const Case cases[] = {
      {3840, 2160, {}, 1920, 1080, {1920, 1080}},  // exact half
      {5760, 3240, {}, 1920, 1080, {1920, 1080}},  // exact third
      {5120, 2880, {}, 1920, 1080, {1920, 1080}},  // general rule
      {1366, 768, {}, 1280, 720, {1280, 718}},
      {2880, 1800, 2.0f, 1920, 1080, {1440, 900}},
      {2880, 1800, {}, 1920, 1080, {1728, 1080}},
      {3456, 2234, 2.0f, 1920, 1080, {1670, 1080}},  // fit under one half: no snapping
      {1921, 1081, {}, 1920, 1080, {1920, 1080}},
      {1280, 720, 2.0f, 1920, 1080, {1280, 720}},  // fits already: the scale does not matter
      {3900, 2200, {}, 1920, 1080, {1914, 1080}},  // within 2 % of half but W not a multiple of 4
      {3880, 2180, {}, 1920, 1080, {1920, 1078}},  // snapping needs both sides multiples of 4
      {3920, 2200, {}, 1920, 1080, {1920, 1076}},  // half is more than 2 % above the fit
      {5000, 10, {}, 2, 2, {2, 2}},                // raised to 2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_size(c.w, c.h, c.scale.has_value(), c.max_w, c.max_h, c.scale.value_or(0)), c.expected)
        << c.w << "x" << c.h << " max " << c.max_w << "x" << c.max_h;
  }
}

TEST(Converter, RejectsBadFramesWithoutChangingAnything) {
  Converter conv;
  Screen ok(8, 8);
  ASSERT_TRUE(conv.convert(ok.frame()));
  const Owned before = own(*conv.output());

  const std::vector<uint8_t> bytes(4096, 9);
  const Rect all = Rect::whole(64, 64);
  struct Case {
    capture::Frame frame;
    std::string text;
  };
  const Case cases[] = {
      {{bytes, 0, 10, 0, {&all, 1}, {}, {}}, "invalid frame: zero dimension"},
      {{bytes, 10, 0, 40, {&all, 1}, {}, {}}, "invalid frame: zero dimension"},
      {{bytes, 10, 10, 39, {&all, 1}, {}, {}}, "invalid frame: stride smaller than width * 4"},
      {{std::span(bytes).first(9 * 48 + 39), 10, 10, 48, {&all, 1}, {}, {}},
       "invalid frame: pixel buffer shorter than stride * height"},
      // (height - 1) * stride wraps to a small number in 32 bits.
      {{bytes, 4, 65537, 65536, {&all, 1}, {}, {}}, "invalid frame: pixel buffer shorter than stride * height"},
      {{bytes, 1, 1, 4, {&all, 1}, {}, {}}, "frame too small to convert (1x1)"},
      {{bytes, 9, 1, 36, {&all, 1}, {}, {}}, "frame too small to convert (9x1)"},
  };
  for (const Case& c : cases) {
    const auto result = conv.convert(c.frame);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.text);
    EXPECT_EQ(own(*conv.output()), before) << c.text;
  }
  EXPECT_EQ(conv.convert(cases[5].frame).error(), Error::too_small(1, 1));
  EXPECT_EQ(conv.convert(cases[5].frame).error().debug(), "TooSmall(1, 1)");
  EXPECT_EQ(conv.convert(cases[0].frame).error().debug(), "Frame(InvalidFrame(\"zero dimension\"))");
  EXPECT_EQ(conv.convert(cases[0].frame).error().source(), nullptr);
}

// BT.601 limited range in floating point; chroma from the block's mean colour.
TEST(Converter, ColoursMatchAFloatingPointReference) {
  std::mt19937 rng(5);
  Screen screen(64, 32);
  screen.randomize(Rect::whole(64, 32), rng);
  screen.fill(Rect{0, 0, 2, 2}, 255, 255, 255);
  screen.fill(Rect{2, 0, 4, 2}, 0, 0, 0);
  Converter conv;
  const auto out = conv.convert(screen.frame());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->y[0], 235);
  EXPECT_EQ(out->u[0], 128);
  EXPECT_EQ(out->v[0], 128);
  EXPECT_EQ(out->y[2], 16);
  EXPECT_EQ(out->u[1], 128);
  EXPECT_EQ(out->v[1], 128);
  const auto px = [&](uint32_t x, uint32_t y, int c) { return double(screen.pixels[(y * 64 + x) * 4 + c]); };
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const double luma = 16 + 219 * (0.299 * px(x, y, 2) + 0.587 * px(x, y, 1) + 0.114 * px(x, y, 0)) / 255;
      ASSERT_NEAR(out->y[y * 64 + x], luma, 1.0) << x << "," << y;
    }
  for (uint32_t cy = 0; cy < 16; ++cy)
    for (uint32_t cx = 0; cx < 32; ++cx) {
      double b = 0, g = 0, r = 0;
      for (uint32_t dy = 0; dy < 2; ++dy)
        for (uint32_t dx = 0; dx < 2; ++dx) {
          b += px(2 * cx + dx, 2 * cy + dy, 0) / 4;
          g += px(2 * cx + dx, 2 * cy + dy, 1) / 4;
          r += px(2 * cx + dx, 2 * cy + dy, 2) / 4;
        }
      const double cb = 128 + 224 * (-0.168736 * r - 0.331264 * g + 0.5 * b) / 255;
      const double cr = 128 + 224 * (0.5 * r - 0.418688 * g - 0.081312 * b) / 255;
      ASSERT_NEAR(out->u[cy * 32 + cx], cb, 2.0) << cx << "," << cy;
      ASSERT_NEAR(out->v[cy * 32 + cx], cr, 2.0) << cx << "," << cy;
    }
}

// Records each band handed to the colour routine, then converts it for real.
struct Recorder {
  struct Band {
    uint32_t width, rows;
    ptrdiff_t y_offset;
  };
  std::vector<Band> bands;
  const uint8_t* plane = nullptr;
  int fail_on_call = 0;  // 1-based; 0 never
  int calls = 0;
  ColorConvert routine() {
    return [this](const uint8_t* bgra, uint32_t stride, const ColorTarget& t, uint32_t w,
                  uint32_t rows) -> std::expected<void, ColorError> {
      ++calls;
      if (calls == fail_on_call) return std::unexpected(ColorError{-7});
      bands.push_back({w, rows, plane ? t.y.data() - plane : -1});
      return bgra_to_i420(bgra, stride, t, w, rows);
    };
  }
};

TEST(Converter, AlignsChangedRectanglesOutwardsAndSkipsThoseOutside) {
  Recorder rec;
  Converter conv(rec.routine());
  Screen screen(21, 15);  // even size 20 x 14
  const auto first = conv.convert(screen.frame());
  ASSERT_TRUE(first);
  rec.plane = first->y.data();
  rec.bands.clear();
  screen.dirty = {Rect{3, 5, 7, 9}, Rect{20, 0, 21, 15}, Rect{0, 14, 21, 15}, Rect{19, 13, 0xffffffffu, 0xffffffffu}};
  ASSERT_TRUE(conv.convert(screen.frame()));
  ASSERT_EQ(rec.bands.size(), 2u);
  EXPECT_EQ(rec.bands[0].width, 6u);
  EXPECT_EQ(rec.bands[0].rows, 6u);
  EXPECT_EQ(rec.bands[0].y_offset, 4 * 20 + 2);
  EXPECT_EQ(rec.bands[1].width, 2u);  // (18, 12, 20, 14): the top-left edge was rounded down
  EXPECT_EQ(rec.bands[1].rows, 2u);
  EXPECT_EQ(rec.bands[1].y_offset, 12 * 20 + 18);
}

// Changed rectangles that overlap (a caret inside its word inside its line, a tooltip across them)
// are converted once per pixel and give the bytes of a whole conversion, at full size and through
// both downscale paths.
TEST(Converter, OverlappingRectanglesConvertEachPixelOnce) {
  const std::vector<Rect> typed = {{41, 21, 43, 35}, {30, 22, 61, 34}, {4, 22, 90, 34},
                                   {50, 15, 71, 45}, {30, 22, 61, 34}, {88, 60, 0xffffffffu, 0xffffffffu}};
  // The pixels those rectangles cover once grown to even edges within the 96 x 64 frame.
  std::vector<bool> covered(96 * 64, false);
  for (const Rect& r : typed)
    for (uint64_t y = r.y0 & ~1u; y < std::min<uint64_t>((uint64_t{r.y1} + 1) & ~1ull, 64); ++y)
      for (uint64_t x = r.x0 & ~1u; x < std::min<uint64_t>((uint64_t{r.x1} + 1) & ~1ull, 96); ++x)
        covered[y * 96 + x] = true;
  const uint64_t union_area = static_cast<uint64_t>(std::count(covered.begin(), covered.end(), true));

  struct Case {
    uint32_t max_w, max_h;
    uint32_t out_w;
  } cases[] = {{1920, 1080, 96}, {48, 32, 48}, {60, 40, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_w);
    std::mt19937 rng(77);
    Recorder rec;
    Converter conv(rec.routine());
    conv.set_max(c.max_w, c.max_h);
    Screen screen(96, 64);
    screen.randomize(Rect::whole(96, 64), rng);
    ASSERT_EQ(conv.convert(screen.frame())->width, c.out_w);
    for (const Rect& r : typed) screen.randomize(r.clamped(96, 64), rng);
    screen.dirty = typed;
    rec.bands.clear();
    ASSERT_TRUE(conv.convert(screen.frame()));
    uint64_t converted = 0;
    for (const auto& band : rec.bands) converted += uint64_t{band.width} * band.rows;
    EXPECT_EQ(converted, union_area);

    Converter fresh;
    fresh.set_max(c.max_w, c.max_h);
    screen.dirty = {Rect::whole(96, 64)};
    EXPECT_EQ(own(*conv.output()), own(*fresh.convert(screen.frame())));
  }
}

TEST(Converter, FrameWithNoChangesReturnsThePreviousOutput) {
  Recorder rec;
  Converter conv(rec.routine());
  EXPECT_FALSE(conv.output());
  Screen screen(32, 16);
  ASSERT_TRUE(conv.convert(screen.frame()));
  const Owned before = own(*conv.output());
  screen.fill(Rect::whole(32, 16), 10, 200, 30);  // not reported: must not be picked up
  screen.dirty.clear();
  const int calls = rec.calls;
  const auto again = conv.convert(screen.frame());
  ASSERT_TRUE(again);
  EXPECT_EQ(rec.calls, calls);
  EXPECT_EQ(own(*again), before);
}

TEST(Converter, ColourFailureKeepsRectanglesAlreadyConverted) {
  Recorder rec;
  Converter conv(rec.routine());
  Screen screen(64, 64);
  ASSERT_TRUE(conv.convert(screen.frame()));
  screen.fill(Rect{0, 0, 8, 8}, 255, 255, 255);
  screen.fill(Rect{32, 32, 40, 40}, 255, 255, 255);
  screen.dirty = {Rect{0, 0, 8, 8}, Rect{32, 32, 40, 40}};
  rec.fail_on_call = rec.calls + 2;
  const auto result = conv.convert(screen.frame());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Yuv);
  EXPECT_EQ(result.error().to_string(), "color conversion failed: libyuv ARGBToI420 returned -7");
  ASSERT_NE(result.error().source(), nullptr);
  const media_types::I420Frame out = *conv.output();
  EXPECT_EQ(out.y[0], 235);            // first rectangle converted
  EXPECT_EQ(out.y[32 * 64 + 32], 16);  // second one not
}

// Scaled down, the rectangles converted before a colour failure are averaged into the output too.
TEST(Converter, ColourFailureStillScalesWhatWasConverted) {
  Recorder rec;
  Converter conv(rec.routine());
  conv.set_max(32, 32);  // 64 x 64 shown at 32 x 32
  Screen screen(64, 64);
  ASSERT_TRUE(conv.convert(screen.frame()));
  screen.fill(Rect{0, 0, 8, 8}, 255, 255, 255);
  screen.fill(Rect{32, 32, 40, 40}, 255, 255, 255);
  screen.dirty = {Rect{0, 0, 8, 8}, Rect{32, 32, 40, 40}};
  rec.fail_on_call = rec.calls + 2;
  ASSERT_FALSE(conv.convert(screen.frame()));
  const media_types::I420Frame out = *conv.output();
  ASSERT_EQ(out.width, 32u);
  EXPECT_EQ(out.y[0], 235);            // first rectangle converted and scaled
  EXPECT_EQ(out.y[16 * 32 + 16], 16);  // second one not
}

// A capture buffer that ends right after the last row's pixels goes through the scratch rows.
TEST(Converter, ShortLastRowConvertsLikeAFullBuffer) {
  std::mt19937 rng(9);
  const uint32_t w = 50, h = 30, stride = 64 * 4;
  std::vector<uint8_t> padded(static_cast<size_t>(stride) * h);
  for (auto& b : padded) b = static_cast<uint8_t>(rng());
  const std::span<const uint8_t> tight(padded.data(), (h - 1) * stride + 4 * w);
  const Rect rects[] = {Rect::whole(w, h), Rect{10, 26, 30, 30}, Rect{4, 2, 20, 30}};
  Converter a, b;
  for (const Rect& r : rects) {
    const auto full = a.convert(capture::Frame{padded, w, h, stride, {&r, 1}, {}, {}});
    const auto shortened = b.convert(capture::Frame{tight, w, h, stride, {&r, 1}, {}, {}});
    ASSERT_TRUE(full && shortened);
    EXPECT_EQ(own(*shortened), own(*full));
  }
}

TEST(Converter, SetMax) {
  Converter conv;
  EXPECT_FALSE(conv.set_max(1920, 1080));  // the initial maximum
  EXPECT_FALSE(conv.set_max(640, 360));    // before any frame: stored only
  Screen screen(1280, 720);
  ASSERT_EQ(conv.convert(screen.frame())->width, 640u);
  EXPECT_FALSE(conv.set_max(640, 360));
  EXPECT_FALSE(conv.set_max(641, 361));  // same output size
  EXPECT_TRUE(conv.set_max(1, 0));       // stored as 2 x 2
  EXPECT_EQ(conv.output()->width, 2u);
  EXPECT_EQ(conv.output()->height, 2u);
  EXPECT_FALSE(conv.set_max(2, 2));
  EXPECT_TRUE(conv.set_max(4000, 4000));
  EXPECT_EQ(conv.output()->width, 1280u);
}

TEST(Converter, ScaleChangeConvertsTheWholeFrameAtTheNewSize) {
  Recorder rec;
  Converter conv(rec.routine());
  Screen screen(2880, 1800);
  ASSERT_EQ(conv.convert(screen.frame())->width, 1728u);
  screen.dirty = {Rect{0, 0, 2, 2}};
  screen.scale = 2.0f;
  rec.bands.clear();
  const auto out = conv.convert(screen.frame());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 1440u);
  EXPECT_EQ(out->height, 900u);
  ASSERT_EQ(rec.bands.size(), 1u);
  EXPECT_EQ(rec.bands[0].width, 2880u);
  EXPECT_EQ(rec.bands[0].rows, 1800u);
}

// After any sequence of changed rectangles, maximum changes and size changes, the output equals a
// fresh converter's conversion of the whole current image.
TEST(Converter, IncrementalEqualsWholeConversion) {
  std::mt19937 rng(1234);
  const std::pair<uint32_t, uint32_t> maxima[] = {{1920, 1080}, {60, 40}, {51, 200}, {33, 21}, {2, 2}, {100, 31}};
  for (int run = 0; run < 6; ++run) {
    Converter conv;
    Screen screen(2 + rng() % 160, 2 + rng() % 120);
    screen.randomize(Rect::whole(screen.width, screen.height), rng);
    auto max = maxima[rng() % std::size(maxima)];
    conv.set_max(max.first, max.second);
    ASSERT_TRUE(conv.convert(screen.frame()));
    for (int step = 0; step < 25; ++step) {
      const uint32_t what = rng() % 10;
      if (what == 0) {
        max = maxima[rng() % std::size(maxima)];
        conv.set_max(max.first, max.second);
      } else if (what == 1) {
        screen = Screen(2 + rng() % 160, 2 + rng() % 120);
        screen.randomize(Rect::whole(screen.width, screen.height), rng);
        if (rng() % 2) screen.scale = 1.5f;
      } else {
        screen.dirty.clear();
        for (uint32_t n = rng() % 4; n > 0; --n) {
          const uint32_t x0 = rng() % screen.width, y0 = rng() % screen.height;
          const Rect r{x0, y0, x0 + 1 + static_cast<uint32_t>(rng() % (screen.width - x0)),
                       y0 + 1 + static_cast<uint32_t>(rng() % (screen.height - y0))};
          screen.randomize(r, rng);
          screen.dirty.push_back(r);
        }
      }
      SCOPED_TRACE(testing::Message() << "run " << run << " step " << step << " " << screen.width << "x"
                                      << screen.height << " max " << max.first << "x" << max.second);
      if (what != 0) {
        ASSERT_TRUE(conv.convert(screen.frame()));
      }
      Converter fresh;
      fresh.set_max(max.first, max.second);
      Screen whole = screen;
      whole.dirty = {Rect::whole(screen.width, screen.height)};
      const auto expected = fresh.convert(whole.frame());
      ASSERT_TRUE(expected);
      ASSERT_TRUE(conv.output());
      ASSERT_EQ(own(*conv.output()), own(*expected));
      if (what == 1) screen.dirty.clear();
    }
  }
}

TEST(Converter, SteadyStateAllocatesNothing) {
  Converter conv;
  Screen screen(640, 360);
  conv.set_max(250, 200);  // general downscale path
  ASSERT_TRUE(conv.convert(screen.frame()));
  screen.dirty = {Rect{10, 10, 110, 110}, Rect{300, 200, 640, 360}};
  std::vector<uint8_t> plane(640 * 360, 7), out(300 * 200);
  scale::PlaneScaler scaler(640, 360, 300, 200);
  allocations = 0;
  counting = true;
  for (int i = 0; i < 3; ++i) {
    const bool ok = conv.convert(screen.frame()).has_value();
    scaler.scale_region(plane, 640, out, 300, Rect{0, 0, 300, 200});
    counting = false;
    ASSERT_TRUE(ok);
    counting = true;
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace quorvelin::convert
