/*
 * Tests the synthetic capture source by checking what it draws against models written separately
 * in this file: a per-pixel document picture, a reference formula for the video texture, and a
 * typing model that paints one cell at a time. A ManualClock drives each source, so advancing or
 * setting the clock decides how many steps are due and how long next_frame sleeps. The first
 * frame, taken with zero wait, is the baseline. Later frames are checked for their pixels, dirty
 * rectangles, merged step counts, moved and changed areas, and for leaving everything outside the
 * dirty list unchanged.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "quorvelin/capture/synthetic.h"

namespace qc = quorvelin::capture;
namespace qs = quorvelin::capture::synthetic;
using qs::Scenario;
using qs::Synthetic;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// An independent, per-pixel model of the document picture, written straight from the description
// of the scene (no row drawing, no shared code with the source).
struct Bgra {
  // The field order matches the byte order of a frame pixel, so pixel_at can read bytes 0..3
  // straight into b, g, r, a.
  uint8_t b, g, r, a;
  friend bool operator==(const Bgra&, const Bgra&) = default;
};
constexpr Bgra kHeaderColour{232, 224, 216, 255};
constexpr Bgra kPaper{255, 255, 255, 255};
constexpr Bgra kInk{48, 40, 32, 255};

// Returns bit 0 of h rotated left by k mod 32, which is bit (32 - k mod 32) mod 32 of h. For
// example, k = 20 picks bit 12 and k = 32 picks bit 0.
uint32_t rotl_bit(uint32_t h, uint32_t k) { return (std::rotl(h, static_cast<int>(k % 32)) & 1u); }

// Only rows 6..17 of a 24-row line can carry ink. Each pair of rows picks a new group of bits:
// rows 6 and 7 give s = 32, rows 8 and 9 give s = 36. Columns 1-2, 3-4 and 5-6 each share one bit
// and column 7 has its own, so columns 0, 8 and 9 are always paper.
bool glyph_ink(uint32_t h, uint32_t r, uint32_t c) {
  if (r < 6 || r > 17) return false;
  const uint32_t s = 20 + 4 * ((r >> 1) % 8);
  switch (c) {
    case 1:
    case 2: return rotl_bit(h, s);
    case 3:
    case 4: return rotl_bit(h, s + 1);
    case 5:
    case 6: return rotl_bit(h, s + 2);
    case 7: return rotl_bit(h, s + 3);
    default: return false;
  }
}

// Here d is a row of the scrolled document: line d / 24 and row d % 24 within it. At width 2880
// the margin is 144 and avail is 2592, so a line holds 259 cells less up to 86. A line with t % 7
// == 0 is blank, and a cell with h % 6 == 0 is a blank cell.
Bgra document_pixel(uint32_t width, uint32_t x, uint32_t d) {
  const uint32_t margin = std::max<uint32_t>(10, width / 20);
  const uint32_t line = d / 24, r = d % 24;
  const uint32_t L = line * 0x9E3779B1u;
  const uint32_t t = qs::mix(L ^ 0x8FA2222Bu);
  if (t % 7 == 0) return kPaper;
  const uint32_t avail = width - 2 * margin;
  const uint32_t cells = avail / 10 - ((t >> 8) % (avail / 30 + 1));
  if (x < margin) return kPaper;
  const uint32_t i = (x - margin) / 10;
  if (i >= cells) return kPaper;
  const uint32_t h = qs::mix((i * 0x85EBCA77u) ^ L ^ 0xAB6CBFB6u);
  if (h % 6 == 0) return kPaper;
  return glyph_ink(h, r, (x - margin) % 10) ? kInk : kPaper;
}

// The row offset uses stride, not width, so padded rows are read correctly.
Bgra pixel_at(const qc::Frame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = &f.pixels[static_cast<size_t>(y) * f.stride + 4 * static_cast<size_t>(x)];
  return Bgra{p[0], p[1], p[2], p[3]};
}

// Expected screen picture of the document scenes after `scrolled` rows.
void expect_document_screen(const qc::Frame& f, uint32_t scrolled) {
  // The header is 2 * (height / 32) rows: 112 at 1800 high, 6 at 120 or 96 high. Rows below it
  // show document row scrolled + y - header.
  const uint32_t header = 2 * (f.height / 32);
  size_t mismatches = 0;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = 0; x < f.width; ++x) {
      const Bgra want = y < header ? kHeaderColour : document_pixel(f.width, x, scrolled + y - header);
      // Every mismatch is counted, but only the first five are reported, so a wrong frame doesn't
      // flood the log.
      if (!(pixel_at(f, x, y) == want) && mismatches++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
    }
  EXPECT_EQ(mismatches, 0u);
}

std::vector<uint8_t> copy_pixels(const qc::Frame& f) { return {f.pixels.begin(), f.pixels.end()}; }

bool inside_any(std::span<const qc::Rect> rects, uint32_t x, uint32_t y) {
  for (const auto& r : rects)
    if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
  return false;
}

std::unique_ptr<Synthetic> make(Scenario s, uint32_t w, uint32_t h, quorvelin::base::Clock& clock) {
  auto src = Synthetic::create(s, w, h, clock);
  if (!src) ADD_FAILURE() << src.error().to_string();
  return std::move(src.value());
}

// A zero wait is enough because a new source's first frame is due at once.
qc::Frame first_frame(Synthetic& s) {
  auto f = s.next_frame(nanoseconds(0));
  EXPECT_TRUE(f.has_value() && f->has_value());
  return **f;
}

}  // namespace

// The 41, 0 and 95 cases show that the even-and-positive check comes before the minimum-size
// check: 41 is wide enough but odd, and still gets the first text. 40x96 is the smallest size
// accepted.
TEST(SyntheticCreate, RejectsBadSizesWithTheirTexts) {
  struct Case {
    uint32_t w, h;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {41, 96, "invalid capture configuration: width and height must be positive and even"},
      {0, 96, "invalid capture configuration: width and height must be positive and even"},
      {40, 0, "invalid capture configuration: width and height must be positive and even"},
      {40, 95, "invalid capture configuration: width and height must be positive and even"},
      {38, 96, "invalid capture configuration: synthetic frame too small"},
      {40, 94, "invalid capture configuration: synthetic frame too small"},
      {40, 96, nullptr},
  };
  for (const auto& c : cases) {
    auto s = Synthetic::create(Scenario::Static, c.w, c.h);
    if (c.error) {
      ASSERT_FALSE(s.has_value()) << c.w << "x" << c.h;
      EXPECT_EQ(s.error().to_string(), c.error);
      EXPECT_EQ(s.error().kind(), qc::Error::Kind::InvalidConfig);
    } else {
      EXPECT_TRUE(s.has_value()) << c.w << "x" << c.h;
    }
  }
}

TEST(SyntheticFirstFrame, EveryScenePassesTheFrameContract) {
  quorvelin::base::ManualClock clock;
  for (auto scene : {Scenario::Static, Scenario::Scroll, Scenario::Typing, Scenario::Video, Scenario::Mixed}) {
    SCOPED_TRACE(std::string(qs::to_string(scene)));
    auto src = make(scene, 320, 200, clock);
    const qc::Frame f = first_frame(*src);
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 200u);
    EXPECT_EQ(f.stride, 320u * 4);
    EXPECT_EQ(f.pixels.size(), size_t{320} * 4 * 200);
    ASSERT_EQ(f.dirty.size(), 1u);
    EXPECT_EQ(f.dirty[0], qc::Rect::whole(320, 200));
    EXPECT_FALSE(f.scale.has_value());
    // Taking the first frame doesn't move the manual clock, so its timestamp is the clock's
    // current reading.
    EXPECT_EQ(f.captured_at, clock.now());
    const qc::Activity a = src->activity();
    EXPECT_EQ(a.merged, 1u);
    EXPECT_TRUE(a.moved.empty());
    EXPECT_FALSE(a.protected_content);
    EXPECT_EQ(src->restarts(), 0u);
    // Every fourth byte starting at 3 is an alpha byte, and each must be opaque.
    for (size_t i = 3; i < f.pixels.size(); i += 4) ASSERT_EQ(f.pixels[i], 255) << "alpha at byte " << i;
  }
}

TEST(SyntheticFirstFrame, DocumentScenesMatchTheIndependentModel) {
  quorvelin::base::ManualClock clock;
  for (auto scene : {Scenario::Static, Scenario::Scroll, Scenario::Typing}) {
    SCOPED_TRACE(std::string(qs::to_string(scene)));
    auto src = make(scene, 2880, 1800, clock);
    const qc::Frame f = first_frame(*src);
    expect_document_screen(f, 0);
  }
  // Hand-checked points at 2880 x 1800: header is 112 rows, the margin 144 pixels.
  auto src = make(Scenario::Static, 2880, 1800, clock);
  const qc::Frame f = first_frame(*src);
  EXPECT_EQ(pixel_at(f, 0, 0), kHeaderColour);
  EXPECT_EQ(pixel_at(f, 2879, 111), kHeaderColour);
  // Column 143 is the last margin column, since max(10, 2880 / 20) = 144.
  EXPECT_EQ(pixel_at(f, 143, 500), kPaper);
  // Column 2736 lies past the last possible cell, because cells end at 144 + 259 * 10 = 2734 at
  // most.
  EXPECT_EQ(pixel_at(f, 2879 - 143, 500), kPaper);
  // Screen row 112 is document row 0, and glyph_ink leaves rows below 6 without ink.
  EXPECT_EQ(pixel_at(f, 500, 112), kPaper);  // row 0 of a line carries no ink
}

TEST(SyntheticVideo, TextureMatchesTheFormulaWithinOneLevel) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Video, 640, 480, clock);
  const qc::Frame f = first_frame(*src);
  // At step 0 the whole-frame box shows texel (x mod 512, y mod 512); evaluate the texture formula in
  // double precision as the reference.
  auto reference = [](uint32_t x, uint32_t y) {
    // k is close to 2π / 512, so each sine term completes whole periods over 512 texels, which
    // lets the texture tile.
    const double k = 0.012271847, fx = x * k, fy = y * k;
    const double A = 35 * std::sin(3 * fy) + 120, B = 24 * fy, C = std::cos(5 * fy), D = std::cos(2 * fy + 1.3),
                 E = 0.7 * std::sin(2 * fy);
    const double W = std::pow(std::sin(6 * fx) * C, 3), S = std::sin(fx + E) + D, V = 0.25 * std::sin(32 * fx + B);
    const uint32_t seed = (y * 0x85EBCA77u) ^ 0xEA02D40Du;
    // The per-texel noise n lies in -16..15, taken from the low five bits of the mixed hash.
    const int n = static_cast<int>(qs::mix((x * 0x9E3779B1u) ^ seed) & 31u) - 16;
    auto clamp = [](double v) { return v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v); };
    // The array is in blue, green, red order, matching how the checks below compare it with got.b,
    // got.g and got.r.
    return std::array<int, 3>{clamp(50 * W + 40 * S + 110 + n), clamp(20 * V + 40 * W + A + n),
                              clamp(45 * std::cos(2 * fx - fy) + 130 - 30 * W + n)};
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t x = rng() % 640, y = rng() % 480;
    // The frame is wider than 512 at 640x480, so the reference wraps x, and y as well, to the
    // texel they show at step 0.
    const auto want = reference(x % 512, y % 512);
    const Bgra got = pixel_at(f, x, y);
    // A tolerance of one level allows for the source computing in lower precision than this double
    // reference.
    ASSERT_NEAR(got.b, want[0], 1) << x << "," << y;
    ASSERT_NEAR(got.g, want[1], 1) << x << "," << y;
    ASSERT_NEAR(got.r, want[2], 1) << x << "," << y;
    ASSERT_EQ(got.a, 255);
  }
}

TEST(SyntheticVideo, TextureDriftsFiveLeftThreeUpAndRepeatsEvery512Steps) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Video, 320, 200, clock);
  const auto step0 = copy_pixels(first_frame(*src));
  clock.advance(src->period() * 2);
  auto f2 = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(f2 && f2->has_value());
  EXPECT_EQ(src->frame_index(), 2u);
  // At step 2 pixel (x, y) equals step-0 pixel (x + 10, y + 6), so each step drifts the texture 5
  // left and 3 up. The loop bounds keep the step-0 index inside the frame.
  for (uint32_t y = 0; y + 6 < 200; y += 7)
    for (uint32_t x = 0; x + 10 < 320; x += 11)
      ASSERT_EQ(0, std::memcmp(&(*f2)->pixels[(y * 320 + x) * 4], &step0[((y + 6) * 320 + x + 10) * 4], 4));
  // Advancing 512 more periods gives step 514, which must show exactly the picture of step 2.
  clock.advance(src->period() * 512);
  auto f514 = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(f514 && f514->has_value());
  EXPECT_EQ(src->frame_index(), 514u);
  EXPECT_EQ(copy_pixels(**f514), copy_pixels(**f2)) << "step n and n + 512 must show the same picture";
}

TEST(SyntheticMixed, ChangesOnlyInsideTheVideoWindow) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Mixed, 2880, 1800, clock);
  // At 2880x1800 the video box is 1440 by 900, half the screen in each direction.
  EXPECT_EQ(src->video_box(), (qc::Rect{1080, 506, 2520, 1406}));
  const auto before = copy_pixels(first_frame(*src));
  clock.advance(milliseconds(100));
  auto f = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(f && f->has_value());
  ASSERT_EQ((*f)->dirty.size(), 1u);
  EXPECT_EQ((*f)->dirty[0], (qc::Rect{1080, 506, 2520, 1406}));
  bool inside_changed = false;
  // Only every third pixel in each direction is sampled, to keep the test fast at this size.
  for (uint32_t y = 0; y < 1800; y += 3)
    for (uint32_t x = 0; x < 2880; x += 3) {
      const bool same = std::memcmp(&(*f)->pixels[(size_t{y} * 2880 + x) * 4], &before[(size_t{y} * 2880 + x) * 4],
                                    4) == 0;
      if (!inside_any((*f)->dirty, x, y)) {
        ASSERT_TRUE(same) << x << "," << y;
      } else {
        inside_changed |= !same;
      }
    }
  EXPECT_TRUE(inside_changed);
}

TEST(SyntheticScroll, MissedStepsMoveByAllRowsAtOnce) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Scroll, 2880, 1800, clock);
  first_frame(*src);
  clock.advance(milliseconds(100));
  auto f = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(f && f->has_value());
  // 5 steps means 20 rows scrolled in all, 4 rows per step. The changed strip is the bottom 20
  // rows, and the moved area is the band from the header down to the strip.
  EXPECT_EQ(src->frame_index(), 5u);  // 100 ms / 16.667 ms
  const qc::Activity a = src->activity();
  EXPECT_EQ(a.merged, 5u);
  ASSERT_EQ(a.changed.size(), 1u);
  EXPECT_EQ(a.changed[0], (qc::Rect{0, 1800 - 20, 2880, 1800}));
  ASSERT_EQ(a.moved.size(), 1u);
  EXPECT_EQ(a.moved[0], (qc::Rect{0, 112, 2880, 1800 - 20}));
  ASSERT_EQ((*f)->dirty.size(), 1u);
  // The dirty rectangle is the union of the moved and changed areas: the whole band below the
  // 112-row header.
  EXPECT_EQ((*f)->dirty[0], (qc::Rect{0, 112, 2880, 1800}));
  expect_document_screen(**f, 20);
}

TEST(SyntheticScroll, ALongPauseRedrawsTheWholeDocumentBand) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Scroll, 200, 120, clock);  // header 6, band 114 rows
  first_frame(*src);
  clock.advance(std::chrono::seconds(10));  // 600 steps: far more than the band holds
  auto f = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(f && f->has_value());
  const qc::Activity a = src->activity();
  // 600 steps at 4 rows is 2400 rows, more than the 114-row band. Nothing survives to be moved,
  // and the picture shows the document scrolled by exactly the band height.
  EXPECT_TRUE(a.moved.empty());
  ASSERT_EQ(a.changed.size(), 1u);
  EXPECT_EQ(a.changed[0], (qc::Rect{0, 6, 200, 120}));
  expect_document_screen(**f, 114);
}

namespace {
// The naive typing model: every missed cell painted one by one.
struct TypingModel {
  uint32_t w, h, header, margin, x, y;
  std::vector<uint8_t> img;
  std::vector<qc::Rect> dirty;
  // The cursor starts at (margin, header + 24), on the second line of the band. At 2880x1800 that
  // is (144, 136).
  TypingModel(const qc::Frame& first)
      : w(first.width),
        h(first.height),
        header(2 * (first.height / 32)),
        margin(std::max<uint32_t>(10, first.width / 20)),
        x(margin),
        y(header + 24),
        img(first.pixels.begin(), first.pixels.end()) {}
  // Here n is the step number fed into the hash, and all cells painted in one call share it. The
  // first 16 cells get their own dirty entries; every later cell widens the 16th entry into a
  // bounding box.
  void type(uint64_t cells, uint64_t n) {
    dirty.clear();
    for (uint64_t i = 0; i < cells; ++i) {
      const uint32_t hash = qs::mix((x * 0x85EBCA77u) ^ (y * 0xC2B2AE3Du) ^ (static_cast<uint32_t>(n) * 0x9E3779B1u));
      for (uint32_t r = 0; r < 24; ++r)
        for (uint32_t c = 0; c < 10; ++c) {
          const Bgra p = glyph_ink(hash, r, c) ? kInk : kPaper;
          std::memcpy(&img[((y + r) * size_t{w} + x + c) * 4], &p, 4);
        }
      const qc::Rect cell{x, y, x + 10, y + 24};
      if (dirty.size() < 16) dirty.push_back(cell);
      else dirty.back() = dirty.back().bounding_box(cell);
      // The line wraps when a further cell would not fit before the right margin. At width 60 the
      // limit is 50: cells go at x 10, 20, 30 and 40, and at 40 the test 60 > 50 sends the cursor
      // back to 10.
      if (x + 20 > w - margin) {
        x = margin;
        y += 24;
      } else {
        x += 10;
      }
      // The cursor returns to the top once a line would pass the bottom. At height 96 that gives
      // lines at y 30 and 54; the next line, at 78, would end at 102 > 96.
      if (y + 24 > h) y = header + 24;
    }
  }
};
}  // namespace

TEST(SyntheticTyping, TwoSecondPauseMergesTheTailIntoTheSixteenthEntry) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Typing, 2880, 1800, clock);
  TypingModel model(first_frame(*src));
  clock.advance(std::chrono::seconds(2));
  auto f = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(f && f->has_value());
  // Typing steps are 100 ms apart, so 2 s makes 20 steps, all merged into this one frame.
  EXPECT_EQ(src->frame_index(), 20u);
  EXPECT_EQ(src->activity().merged, 20u);
  model.type(20, 20);
  ASSERT_EQ((*f)->dirty.size(), 16u);
  EXPECT_EQ(std::vector<qc::Rect>((*f)->dirty.begin(), (*f)->dirty.end()), model.dirty);
  // The first typed cell sits at (margin, header + 24); the last entry spans cells 16 to 20.
  EXPECT_EQ((*f)->dirty[0], (qc::Rect{144, 136, 154, 160}));
  // Entries 0..14 are single cells at x 144..284. Entry 15 bounds cells 16 to 20, from x 294 to
  // 344.
  EXPECT_EQ((*f)->dirty[15], (qc::Rect{144 + 150, 136, 144 + 200, 160}));
  EXPECT_EQ(copy_pixels(**f), model.img);
}

TEST(SyntheticTyping, CursorWrapsAndLongCatchUpKeepsThePictureOfTypingEveryCell) {
  // A small screen: 4 cells a line, 2 lines, so the cursor wraps at the right and at the bottom.
  struct Case {
    uint64_t pause_steps;
  } cases[] = {{1}, {3}, {4}, {5}, {13}, {16}, {17}, {40}, {1000}, {123457}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause_steps);
    quorvelin::base::ManualClock clock;
    auto src = make(Scenario::Typing, 60, 96, clock);  // margin 10, header 6: cells at x 10..40, y 30 and 54
    TypingModel model(first_frame(*src));
    uint64_t step = 0;
    for (int round = 0; round < 3; ++round) {
      clock.advance(milliseconds(100) * static_cast<int64_t>(c.pause_steps));
      step += c.pause_steps;
      auto f = src->next_frame(nanoseconds(0));
      ASSERT_TRUE(f && f->has_value());
      // The model is given the running step count, so each round's hashes match the steps the
      // source took.
      model.type(c.pause_steps, step);
      ASSERT_EQ(copy_pixels(**f), model.img);
      ASSERT_EQ(std::vector<qc::Rect>((*f)->dirty.begin(), (*f)->dirty.end()), model.dirty);
    }
  }
}

TEST(SyntheticFrames, OutsideTheDirtyRectsNothingChanges) {
  // Property over random advance sequences: the lent picture only changes inside the dirty list.
  std::mt19937 rng(12345);
  for (auto scene : {Scenario::Scroll, Scenario::Typing, Scenario::Video, Scenario::Mixed}) {
    SCOPED_TRACE(std::string(qs::to_string(scene)));
    quorvelin::base::ManualClock clock;
    auto src = make(scene, 160, 120, clock);
    auto prev = copy_pixels(first_frame(*src));
    for (int i = 0; i < 60; ++i) {
      clock.advance(milliseconds(rng() % 400));
      // About a third of the waits are zero; the rest are up to 49 ms, so some calls sleep and
      // some return nothing.
      auto f = src->next_frame(milliseconds(rng() % 3 == 0 ? 0 : rng() % 50));
      ASSERT_TRUE(f.has_value());
      if (!f->has_value()) continue;
      const qc::Frame& fr = **f;
      for (uint32_t y = 0; y < fr.height; ++y)
        for (uint32_t x = 0; x < fr.width; ++x)
          if (!inside_any(fr.dirty, x, y)) {
            // Indexing by width * 4 here depends on stride equalling width * 4, which the
            // first-frame contract test checks.
            ASSERT_EQ(0, std::memcmp(&fr.pixels[(y * fr.width + x) * 4], &prev[(y * fr.width + x) * 4], 4))
                << "step " << i << " pixel " << x << "," << y;
          }
      prev = copy_pixels(fr);
    }
  }
}

TEST(SyntheticPacing, SkipsDueStepsSleepsToTheNextWithinTheWaitAndHonoursAClockBeforeStart) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Typing, 320, 200, clock);
  const auto start = clock.now();
  first_frame(*src);

  // Nothing due and the next step beyond the wait: the whole wait is slept, nothing returned.
  auto none = src->next_frame(milliseconds(40));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(clock.now(), start + milliseconds(40));

  // The next step lies within the wait: sleep exactly until it.
  auto one = src->next_frame(milliseconds(80));
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(clock.now(), start + milliseconds(100));
  EXPECT_EQ(src->frame_index(), 1u);
  EXPECT_EQ((*one)->captured_at, start + milliseconds(100));

  // Three steps due at once: one jump, no sleeping.
  clock.set(start + milliseconds(450));
  auto jump = src->next_frame(milliseconds(500));
  ASSERT_TRUE(jump && jump->has_value());
  EXPECT_EQ(src->frame_index(), 4u);
  EXPECT_EQ(src->activity().merged, 3u);
  EXPECT_EQ(clock.now(), start + milliseconds(450));

  // Zero wait with nothing due returns at once.
  auto idle = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());
  EXPECT_EQ(clock.now(), start + milliseconds(450));

  // A clock that reads earlier than the start counts as no step due.
  quorvelin::base::ManualClock clock2;
  auto src2 = make(Scenario::Scroll, 320, 200, clock2);
  first_frame(*src2);
  // The clock is moved back before the start, and no step is counted or frame returned.
  clock2.advance(-milliseconds(500));
  auto early = src2->next_frame(nanoseconds(0));
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  EXPECT_EQ(src2->frame_index(), 0u);
}

// The static scene never has a step due: a zero wait returns at once and a 50 ms wait sleeps all
// 50 ms.
TEST(SyntheticPacing, StaticSceneSleepsTheWholeWaitAndNeverChanges) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Static, 320, 200, clock);
  first_frame(*src);
  const auto t0 = clock.now();
  auto zero = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->has_value());
  EXPECT_EQ(clock.now(), t0);
  auto waited = src->next_frame(milliseconds(50));
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->has_value());
  EXPECT_EQ(clock.now(), t0 + milliseconds(50));
}

TEST(SyntheticSource, DescriptionAndScale) {
  quorvelin::base::ManualClock clock;
  auto src = make(Scenario::Scroll, 2880, 1800, clock);
  EXPECT_EQ(src->description(), "synthetic scroll (2880x1800)");
  src->set_scale(2.0f);
  EXPECT_EQ(first_frame(*src).scale, std::optional<float>(2.0f));
  // Scale is reported only above 1.01, so after setting 1.0 the next frame, 20 ms later, carries
  // no scale.
  src->set_scale(1.0f);  // not above 1.01: not reported
  clock.advance(milliseconds(20));
  auto f = src->next_frame(nanoseconds(0));
  ASSERT_TRUE(f && f->has_value());
  EXPECT_FALSE((*f)->scale.has_value());
  EXPECT_EQ(qs::scenario_from_name("mixed"), Scenario::Mixed);
  // Scenario names are matched case-sensitively.
  EXPECT_EQ(qs::scenario_from_name("Mixed"), std::nullopt);
}
