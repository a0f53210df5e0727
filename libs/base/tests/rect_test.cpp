// Rectangles and regions of pixels.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quorvelin/base/alloc_counter.h"
#include "quorvelin/base/rect.h"

namespace quorvelin::base {

// Found by argument-dependent lookup, so it lives beside Rect rather than in the unnamed namespace.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << "(" << r.x0 << "," << r.y0 << ")-(" << r.x1 << "," << r.y1 << ")";
}

namespace {

constexpr uint32_t kMax = UINT32_MAX;

TEST(Rect, Measures) {
  struct Case {
    Rect r;
    bool empty;
    uint32_t width, height;
    uint64_t area;
  } cases[] = {
      {{0, 0, 0, 0}, true, 0, 0, 0},
      {{2, 3, 7, 11}, false, 5, 8, 40},
      {{5, 0, 5, 9}, true, 0, 9, 0},
      {{9, 0, 5, 9}, true, 0, 9, 0},  // reversed edges count as nothing, not as a wrapped width
      {{0, 9, 4, 2}, true, 4, 0, 0},
      {{0, 0, kMax, kMax}, false, kMax, kMax, uint64_t{kMax} * kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.empty(), c.empty) << c.r;
    EXPECT_EQ(c.r.width(), c.width) << c.r;
    EXPECT_EQ(c.r.height(), c.height) << c.r;
    EXPECT_EQ(c.r.area(), c.area) << c.r;
  }
  EXPECT_EQ(Rect::whole(1440, 900), (Rect{0, 0, 1440, 900}));
  EXPECT_EQ(Rect::from_size(10, 20, 30, 40), (Rect{10, 20, 40, 60}));
  EXPECT_EQ(Rect::from_size(kMax - 1, 7, 5, kMax), (Rect{kMax - 1, 7, kMax, kMax}));
}

TEST(Rect, PairOperations) {
  struct Case {
    Rect a, b;
    Rect intersection, box;
    bool overlaps, a_contains_b;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 20, 20}, {5, 5, 10, 10}, {0, 0, 20, 20}, true, false},
      {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}, {0, 0, 10, 10}, true, true},
      {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}, true, true},
      // Touching edges share no pixel.
      {{0, 0, 10, 10}, {10, 0, 20, 10}, {}, {0, 0, 20, 10}, false, false},
      {{0, 0, 10, 10}, {0, 10, 10, 20}, {}, {0, 0, 10, 20}, false, false},
      {{0, 20, 30, 60}, {10, 40, 25, 50}, {10, 40, 25, 50}, {0, 20, 30, 60}, true, true},
      {{0, 20, 10, 40}, {20, 30, 30, 60}, {}, {0, 20, 30, 60}, false, false},
      // An empty side yields the other, wherever its corners are.
      {{0, 0, 10, 10}, {50, 50, 50, 60}, {}, {0, 0, 10, 10}, false, false},
      {{50, 50, 40, 60}, {1, 2, 3, 4}, {}, {1, 2, 3, 4}, false, false},
      {{0, 0, kMax, kMax},
       {kMax - 1, kMax - 1, kMax, kMax},
       {kMax - 1, kMax - 1, kMax, kMax},
       {0, 0, kMax, kMax},
       true,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.intersection(c.b), c.intersection) << c.a << " " << c.b;
    EXPECT_EQ(c.b.intersection(c.a), c.intersection) << c.a << " " << c.b;
    EXPECT_EQ(c.a.bounding_box(c.b), c.box) << c.a << " " << c.b;
    EXPECT_EQ(c.b.bounding_box(c.a), c.box) << c.a << " " << c.b;
    EXPECT_EQ(c.a.overlaps(c.b), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(c.b.overlaps(c.a), c.overlaps) << c.a << " " << c.b;
    EXPECT_EQ(c.a.contains(c.b), c.a_contains_b) << c.a << " " << c.b;
  }
}

TEST(Rect, ClampedAndAlignedToEven) {
  struct Case {
    Rect in;
    uint32_t w, h;
    Rect clamped, aligned;
  } cases[] = {
      {{1, 1, 3, 3}, 100, 100, {1, 1, 3, 3}, {0, 0, 4, 4}},
      {{2, 4, 6, 8}, 100, 100, {2, 4, 6, 8}, {2, 4, 6, 8}},
      {{3, 5, 4, 6}, 100, 100, {3, 5, 4, 6}, {2, 4, 4, 6}},
      {{95, 95, 120, 99}, 96, 98, {95, 95, 96, 98}, {94, 94, 96, 98}},
      {{200, 200, 300, 300}, 96, 98, {96, 98, 96, 98}, {96, 98, 96, 98}},
      // The end edge 2^32 - 1 grows to 2^32, not to 0.
      {{0, 0, kMax, kMax}, 1440, 900, {0, 0, 1440, 900}, {0, 0, 1440, 900}},
      {{kMax, kMax, kMax, kMax}, 1440, 900, {1440, 900, 1440, 900}, {1440, 900, 1440, 900}},
      {{0, 0, 0, 0}, 10, 10, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.clamped(c.w, c.h), c.clamped) << c.in;
    EXPECT_EQ(c.in.aligned_even(c.w, c.h), c.aligned) << c.in;
  }
}

TEST(Rect, ScaledBetweenSizes) {
  struct Case {
    Rect in;
    uint32_t fw, fh, tw, th;
    Rect want;
  } cases[] = {
      {{1, 1, 3, 3}, 4, 4, 2, 2, {0, 0, 2, 2}},
      {{1, 1, 3, 3}, 0, 0, 2, 2, {1, 1, 3, 3}},
      {{1, 1, 3, 3}, 4, 0, 2, 2, {1, 1, 3, 3}},
      {{1, 1, 3, 3}, 4, 4, 4, 4, {1, 1, 3, 3}},
      // Start edges round down, end edges round up, separately per axis.
      {{100, 50, 1381, 771}, 2880, 1800, 1920, 1080, {66, 30, 921, 463}},
      {{0, 0, 2880, 1800}, 2880, 1800, 1920, 1080, {0, 0, 1920, 1080}},
      {{3, 3, 5, 5}, 10, 10, 30, 20, {9, 6, 15, 10}},
      // Products beyond 32 bits must not wrap.
      {{4000000000u, 0, 4000000001u, 1}, 4000000002u, 1, 4000000000u, 1, {3999999998u, 0, 4000000000u, 1}},
      {{70000, 70000, 70001, 70001}, 70002, 70002, 65536, 65536, {65534, 65534, 65536, 65536}},
      // Outside the picture when scaling up: saturates instead of wrapping.
      {{0, 0, kMax, 1}, 1, 1, 3, 1, {0, 0, kMax, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.scaled(c.fw, c.fh, c.tw, c.th), c.want) << c.in;

  // Against the definition, pixel by pixel: destination pixel d touches source pixel s when the
  // spans [d/to, (d+1)/to) and [s/from, (s+1)/from) of the unit picture meet.
  const auto touched = [](uint32_t a0, uint32_t a1, uint32_t from, uint32_t to) {
    uint32_t lo = to, hi = 0;
    for (uint32_t d = 0; d < to; ++d)
      for (uint32_t s = a0; s < a1; ++s)
        if (uint64_t{d} * from < uint64_t{s + 1} * to && uint64_t{s} * to < uint64_t{d + 1} * from) {
          lo = std::min(lo, d);
          hi = std::max(hi, d + 1);
        }
    return std::pair{lo, hi};
  };
  for (uint32_t from : {7u, 12u, 30u})
    for (uint32_t to : {5u, 8u, 13u, 45u})
      for (uint32_t a0 = 0; a0 < from; ++a0)
        for (uint32_t a1 = a0 + 1; a1 <= from; ++a1) {
          const Rect got = Rect{a0, 0, a1, 1}.scaled(from, 1, to, 1);
          const auto [lo, hi] = touched(a0, a1, from, to);
          ASSERT_EQ(got.x0, lo) << a0 << ".." << a1 << " " << from << "->" << to;
          ASSERT_EQ(got.x1, hi) << a0 << ".." << a1 << " " << from << "->" << to;
        }
}

// Pixel counts of each rectangle list over a small grid.
std::vector<int> coverage(std::span<const Rect> rects, uint32_t w, uint32_t h) {
  std::vector<int> grid(size_t{w} * h, 0);
  for (const Rect& r : rects)
    for (uint32_t y = r.y0; y < std::min(r.y1, h); ++y)
      for (uint32_t x = r.x0; x < std::min(r.x1, w); ++x) ++grid[size_t{y} * w + x];
  return grid;
}

void expect_holds_once(const Region& region, std::span<const Rect> added, uint32_t w, uint32_t h) {
  std::vector<int> want = coverage(added, w, h);
  for (int& v : want) v = v > 0;
  EXPECT_EQ(coverage(region.rects(), w, h), want);
  uint64_t area = 0;
  Rect box;
  for (const Rect& r : region.rects()) {
    EXPECT_FALSE(r.empty()) << r;
    area += r.area();
  }
  for (const Rect& r : added) box = box.bounding_box(r);
  for (int v : want) area -= v;
  EXPECT_EQ(area, 0u);
  EXPECT_EQ(region.area(), region.empty() ? 0 : static_cast<uint64_t>(std::count(want.begin(), want.end(), 1)));
  EXPECT_EQ(region.bounds(), region.empty() ? Rect{} : box);
}

TEST(Region, HoldsEachPixelOnce) {
  struct Case {
    const char* name;
    std::vector<Rect> added;
    size_t rects;  // how many the region keeps
  } cases[] = {
      {"nothing", {}, 0},
      {"empty ones", {{3, 3, 3, 9}, {5, 5, 2, 8}}, 0},
      {"one", {{1, 2, 5, 6}}, 1},
      {"nested, inner first", {{10, 4, 12, 8}, {8, 4, 20, 8}, {0, 0, 32, 10}}, 1},
      {"nested, outer first", {{0, 0, 32, 10}, {8, 4, 20, 8}, {10, 4, 12, 8}}, 1},
      {"the same twice", {{4, 4, 9, 9}, {4, 4, 9, 9}}, 1},
      {"apart", {{0, 0, 4, 4}, {8, 8, 12, 12}}, 2},
      {"touching", {{0, 0, 4, 4}, {4, 0, 8, 4}}, 2},
      {"crossing", {{10, 0, 14, 32}, {0, 10, 32, 14}}, 3},
      {"corner overlap", {{0, 0, 10, 10}, {5, 5, 15, 15}}, 3},
      {"hole punched by a later one", {{10, 10, 12, 12}, {0, 0, 32, 32}}, 1},
      {"bridge over two", {{0, 0, 8, 8}, {20, 0, 28, 8}, {4, 2, 24, 6}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Region region;
    for (const Rect& r : c.added) region.add(r);
    expect_holds_once(region, c.added, 32, 32);
    EXPECT_EQ(region.rects().size(), c.rects);
    EXPECT_EQ(region.empty(), c.rects == 0);
  }
}

TEST(Region, RandomRectanglesAgainstAPixelGrid) {
  std::mt19937 rng(7);
  const auto coord = [&](uint32_t limit) { return static_cast<uint32_t>(rng() % (limit + 1)); };
  Region region;
  for (int round = 0; round < 300; ++round) {
    region.clear();
    std::vector<Rect> added;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const uint32_t x0 = coord(40), y0 = coord(40);
      added.push_back(Rect{x0, y0, x0 + coord(20), y0 + coord(20)});
      region.add(added.back());
    }
    expect_holds_once(region, added, 64, 64);

    // A second region added in, then everything cut to a window.
    Region other;
    std::vector<Rect> more;
    for (int i = 0; i < 4; ++i) {
      const uint32_t x0 = coord(40), y0 = coord(40);
      more.push_back(Rect{x0, y0, x0 + coord(20), y0 + coord(20)});
      other.add(more.back());
    }
    region.add(other);
    region.add(region);
    added.insert(added.end(), more.begin(), more.end());
    expect_holds_once(region, added, 64, 64);

    const Rect window{coord(30), coord(30), 30 + coord(30), 30 + coord(30)};
    region.intersect(window);
    for (Rect& r : added) r = r.intersection(window);
    expect_holds_once(region, added, 64, 64);
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
}

TEST(Region, ReusedEveryFrameStopsAllocating) {
  // A typing scene: the caret cell, its word and its line, on a line that moves down each frame.
  Region region;
  const auto frame = [&](uint32_t line) {
    region.clear();
    const uint32_t y = 40 + 18 * (line % 40);
    region.add(Rect{600, y, 609, y + 18});
    region.add(Rect{560, y, 640, y + 18});
    region.add(Rect{0, y, 1440, y + 18});
    region.add(Rect{300, y - 9, 330, y + 27});  // a tooltip across the line
  };
  // Two frames warm it: the two work lists trade places, so each grows once.
  frame(0);
  frame(1);
  base::testing::allocations = 0;
  base::testing::counting = true;
  for (uint32_t line = 2; line < 100; ++line) frame(line);
  base::testing::counting = false;
  EXPECT_EQ(base::testing::allocations.load(), 0);
  EXPECT_EQ(region.area(), 1440u * 18 + 2 * 30 * 9);
}

}  // namespace
}  // namespace quorvelin::base
