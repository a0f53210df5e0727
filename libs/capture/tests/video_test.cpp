#include "quorvelin/capture/video.h"

#include <gtest/gtest.h>

#include "quorvelin/base/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

using quorvelin::base::testing::allocations;
using quorvelin::base::testing::counting;

namespace quorvelin::capture::video {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Instant;

const Instant kStart = Instant{} + 1h;

// The instant of tick k at `fps` ticks a second, exact to the nanosecond.
Instant tick(int64_t k, double fps = 30.0, Instant from = kStart) {
  return from + std::chrono::nanoseconds(static_cast<int64_t>(std::llround(k * 1e9 / fps)));
}

TEST(Covers, BoxSimilarity) {
  struct Case {
    Rect a, b;
    bool expected;
    const char* why;
  };
  const Case cases[] = {
      {{0, 0, 100, 100}, {8, 8, 92, 92}, true, "every edge within 8"},
      {{0, 0, 100, 100}, {9, 0, 100, 100}, true, "inside, most of the area"},
      {{100, 100, 200, 200}, {100, 100, 200, 209}, false, "bottom edge beyond the grown box"},
      {{0, 0, 1000, 1000}, {0, 0, 775, 775}, false, "inside but 60 % of the area"},
      {{0, 0, 1000, 1000}, {0, 0, 837, 837}, true, "inside with 70 % of the area"},
      {{0, 0, 100, 100}, {50, 50, 50, 60}, false, "empty b"},
      // At the left and top edges the grown box must not wrap around.
      {{4, 4, 400, 400}, {0, 0, 330, 330}, true, "inside the grown box at the screen edge"},
  };
  for (const Case& c : cases) EXPECT_EQ(covers(c.a, c.b), c.expected) << c.why;
}

TEST(ChangeBox, MergesNeighboursOfTheLargestOrBoundsMany) {
  EXPECT_EQ(change_box({}), Rect{});
  std::vector<Rect> scattered;
  for (uint32_t i = 0; i < 60; ++i)
    scattered.push_back(Rect{(i % 10) * 100, (i / 10) * 100, (i % 10) * 100 + 50, (i / 10) * 100 + 50});
  scattered[17] = Rect{700, 100, 760, 160};  // the largest
  EXPECT_EQ(change_box(scattered), scattered[17]);
  for (uint32_t i = 60; i < 65; ++i) scattered.push_back(Rect{i * 10, 900, i * 10 + 5, 905});
  EXPECT_EQ(change_box(scattered), (Rect{0, 0, 950, 905}));

  // A chain within 16 pixels grows from the largest, in passes; the far one stays out.
  const Rect chain[] = {{0, 0, 10, 10}, {25, 0, 35, 10}, {200, 200, 210, 210}, {40, 0, 100, 50}};
  EXPECT_EQ(change_box(chain), (Rect{0, 0, 100, 50}));
  // Equal areas: the last one is the seed.
  const Rect tie[] = {{0, 0, 10, 10}, {500, 500, 510, 510}};
  EXPECT_EQ(change_box(tie), tie[1]);
}

TEST(StandardRate, NearestWithinEightPercentLowerOnTie) {
  const std::pair<double, std::optional<uint32_t>> cases[] = {
      {29.97, 30},          {24.5, 24}, {27.0, 25}, {27.5, std::nullopt}, {22.1, 24},         {22.0, std::nullopt},
      {55.0, std::nullopt}, {63.0, 60}, {46.0, 50}, {10.0, std::nullopt}, {0.0, std::nullopt}};
  for (const auto& [fps, rate] : cases) EXPECT_EQ(standard_rate(fps), rate) << fps;
}

TEST(Texts, CadenceAndDecisions) {
  EXPECT_EQ((Cadence{std::nullopt, 0.0, true}).to_string(), "-");
  EXPECT_EQ((Cadence{30, 29.97, true}).to_string(), "30 fps (30.0 measured)");
  EXPECT_EQ((Cadence{std::nullopt, 41.25, true}).to_string(), "41.2 fps (not a standard rate)");
  EXPECT_EQ((Cadence{30, 29.5, false}).to_string(), "\u226529.5 fps (capture-limited)");
  EXPECT_EQ((Cadence{std::nullopt, 12.0, false}).to_string(), "\u226512 fps (capture-limited)");

  Decision enter;
  enter.kind = Decision::Kind::Enter;
  enter.t = 1234ms;
  enter.box = Rect{320, 180, 1600, 900};
  enter.cadence = Cadence{30, 30.0, true};
  EXPECT_EQ(enter.to_string(),
            "t=  1.23s video ENTER: 1280x720 at (320, 180), 30 fps (30.0 measured); steady box for 1 s");
  Decision move = enter;
  move.kind = Decision::Kind::Move;
  move.full_screen = true;
  move.t = 123456ms;
  EXPECT_EQ(move.to_string(),
            "t=123.46s video MOVE: 1280x720 at (320, 180), full screen, 30 fps (30.0 measured); box moved or resized");
  Decision cadence = enter;
  cadence.kind = Decision::Kind::Cadence;
  EXPECT_EQ(cadence.to_string(), "t=  1.23s video CADENCE: 30 fps (30.0 measured); 3 s average");
  Decision exit;
  exit.kind = Decision::Kind::Exit;
  const std::pair<ExitReason, const char*> exits[] = {{ExitReason::NoSignal, "no video signal for 2 s"},
                                                      {ExitReason::ProtectedContent, "protected content"},
                                                      {ExitReason::SizeChanged, "capture size changed"}};
  for (const auto& [reason, text] : exits) {
    exit.reason = reason;
    EXPECT_EQ(exit.to_string(), std::string("t=  0.00s video EXIT: ") + text);
  }
  Decision prot;
  prot.kind = Decision::Kind::Protected;
  prot.on = true;
  EXPECT_EQ(prot.to_string(), "t=  0.00s video PROTECTED: DRM content is blacked out; video mode blocked");
  prot.on = false;
  EXPECT_EQ(prot.to_string(), "t=  0.00s video PROTECTED cleared");
}

// ---- luma classifier ----

// A luma picture of text-like rows that can be scrolled.
struct Page {
  uint32_t width, height;
  std::vector<uint8_t> y;
  Page(uint32_t w, uint32_t h) : width(w), height(h), y(size_t{w} * h) {}
  static uint8_t text(uint32_t doc_row, uint32_t x) {
    const uint32_t line = doc_row / 20, in_line = doc_row % 20;
    if (in_line >= 14) return 235;  // gap between lines
    uint32_t v = line * 2654435761u ^ (x / 9) * 40503u ^ in_line * 97u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return (v & 3) == 0 ? 235 : static_cast<uint8_t>(16 + (v >> 8) % 120);
  }
  void draw(uint32_t first_doc_row) {
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t x = 0; x < width; ++x) y[size_t{r} * width + x] = text(first_doc_row + r, x);
  }
  LumaView view() const { return LumaView{y, width, height, width}; }
};

TEST(LumaClassifier, KindsOfChange) {
  using K = LumaChange::Kind;
  Page page(1280, 720);
  page.draw(0);
  const Rect box = Rect::whole(1280, 720);
  LumaState state;
  EXPECT_EQ(state.classify(box, 1280, 720, page.view()).change.kind, K::Unmeasured);  // a new box
  const auto still = state.classify(box, 1280, 720, page.view());
  EXPECT_EQ(still.change.kind, K::Still);
  EXPECT_TRUE(still.clear_box);

  // A 20-row band changes: about 3 % of the rows.
  for (uint32_t r = 300; r < 320; ++r)
    for (uint32_t x = 0; x < 1280; ++x) page.y[r * 1280 + x] = static_cast<uint8_t>(255 - page.y[r * 1280 + x]);
  const auto local = state.classify(box, 1280, 720, page.view());
  EXPECT_EQ(local.change.kind, K::Local);
  EXPECT_FALSE(local.clear_box);

  page.draw(100);
  EXPECT_NE(state.classify(box, 1280, 720, page.view()).change.kind, K::Still);
  page.draw(130);  // scrolled up by 30 rows
  const auto shifted = state.classify(box, 1280, 720, page.view());
  EXPECT_EQ(shifted.change.kind, K::Shifted);
  EXPECT_GE(shifted.change.match, 0.7f);

  // Unrelated content is not explained by any shift.
  for (auto& b : page.y) b = static_cast<uint8_t>(std::rand());
  const auto noise = state.classify(box, 1280, 720, page.view());
  EXPECT_EQ(noise.change.kind, K::Shifted);
  EXPECT_LT(noise.change.match, 0.2f);
}

TEST(LumaClassifier, GateAndBoxReuse) {
  using K = LumaChange::Kind;
  Page page(1920, 1080);
  page.draw(0);
  const Rect box{400, 200, 1400, 800};
  LumaState state;
  state.classify(box, 1920, 1080, page.view());
  ASSERT_EQ(state.classify(box, 1920, 1080, page.view()).change.kind, K::Still);

  // Too small a box, or no luma: unmeasured, and the next capture starts a new comparison.
  const Rect small[] = {{400, 200, 719, 600}, {400, 200, 800, 379}};
  for (const Rect& r : small) {
    EXPECT_EQ(state.classify(r, 1920, 1080, page.view()).change.kind, K::Unmeasured);
    EXPECT_EQ(state.classify(box, 1920, 1080, page.view()).change.kind, K::Unmeasured);
    EXPECT_EQ(state.classify(box, 1920, 1080, page.view()).change.kind, K::Still);
  }
  EXPECT_EQ(state.classify(box, 1920, 1080, std::nullopt).change.kind, K::Unmeasured);
  EXPECT_EQ(state.classify(box, 1920, 1080, page.view()).change.kind, K::Unmeasured);

  // Edges moved by 8: the same box; by 9: a new one.
  state.classify(box, 1920, 1080, page.view());
  EXPECT_EQ(state.classify(Rect{408, 192, 1408, 792}, 1920, 1080, page.view()).change.kind, K::Still);
  EXPECT_EQ(state.classify(Rect{409, 200, 1400, 800}, 1920, 1080, page.view()).change.kind, K::Unmeasured);

  // A capture six times the luma size is mapped down; a box under 64 luma pixels wide still compares.
  Page small_page(640, 360);
  small_page.draw(0);
  LumaState narrow;
  const Rect capture_box{1200, 600, 1560, 1800};  // 60 x 200 luma pixels
  narrow.classify(capture_box, 3840, 2160, small_page.view());
  EXPECT_EQ(narrow.classify(capture_box, 3840, 2160, small_page.view()).change.kind, K::Still);
  for (uint32_t r = 0; r < 360; ++r)
    for (uint32_t x = 205; x < 215; ++x) small_page.y[r * 640 + x] ^= 0x80;
  EXPECT_EQ(narrow.classify(capture_box, 3840, 2160, small_page.view()).change.kind, K::Shifted);

  // A box that does not fit the luma plane is not measured.
  LumaState outside;
  EXPECT_EQ(outside.classify(Rect{1700, 0, 2100, 400}, 1920, 1080, page.view()).change.kind, K::Unmeasured);
}

// ---- detector ----

struct Feed {
  VideoDetector detector = VideoDetector::starting_at(kStart);
  uint32_t width = 1920, height = 1080;
  std::vector<Rect> changed;
  std::vector<Rect> moved;
  std::optional<Decision> at(Instant now, std::vector<Rect> rects, uint32_t merged = 1,
                             bool protected_content = false) {
    changed = std::move(rects);
    Activity a{changed, moved, width, height, merged, protected_content};
    return detector.on_capture(now, a, std::nullopt);
  }
};

const Rect kBox{320, 180, 1600, 900};

TEST(VideoDetector, EntersOneSecondAfterTheFirstRecord) {
  Feed feed;
  for (int k = 0; k < 30; ++k) ASSERT_FALSE(feed.at(tick(k), {kBox})) << k;
  EXPECT_EQ(feed.detector.status(tick(29)).reason, "under 1 s of captures");
  const auto d = feed.at(tick(30), {kBox});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Decision::Kind::Enter);
  EXPECT_EQ(d->box, kBox);
  EXPECT_FALSE(d->full_screen);
  EXPECT_EQ(d->cadence.standard, 30u);
  EXPECT_NEAR(d->cadence.fps, 30.0, 0.01);
  EXPECT_TRUE(d->cadence.from_updates);
  EXPECT_EQ(d->to_string(),
            "t=  1.00s video ENTER: 1280x720 at (320, 180), 30 fps (30.0 measured); steady box for 1 s");
}

TEST(VideoDetector, ReasonsOfTheStatus) {
  struct Case {
    uint32_t width, height;
    Rect box;
    int every;  // change on every n-th tick
    const char* reason;
  };
  const Case cases[] = {
      {1920, 1080, {100, 100, 419, 820}, 1, "box under 320x180"},
      {3840, 2160, {100, 100, 500, 400}, 1, "box under 5% of the screen"},
      {1920, 1080, kBox, 9, "box paused"},
      {1920, 1080, kBox, 4, "too few updates"},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.width = c.width, feed.height = c.height;
    for (int k = 0; k <= 40; ++k)
      EXPECT_FALSE(feed.at(tick(k), k % c.every == 0 ? std::vector<Rect>{c.box} : std::vector<Rect>{})) << c.reason;
    EXPECT_EQ(feed.detector.status(tick(40)).reason, c.reason);
  }
  Feed quiet;
  for (int k = 0; k <= 40; ++k) quiet.at(tick(k), {});
  EXPECT_EQ(quiet.detector.status(tick(40)).reason, "no changes");

  // Boxes jumping between two places are not stable.
  Feed jumping;
  for (int k = 0; k <= 40; ++k) jumping.at(tick(k), {k % 2 ? kBox : Rect{0, 0, 640, 400}});
  EXPECT_EQ(jumping.detector.status(tick(40)).reason, "box not stable");

  // Moved content over the box is scrolling.
  Feed scrolling;
  scrolling.moved = {kBox};
  for (int k = 0; k <= 40; ++k) EXPECT_FALSE(scrolling.at(tick(k), {kBox}));
  EXPECT_EQ(scrolling.detector.status(tick(40)).reason, "moving content (scrolling)");
}

TEST(VideoDetector, ExitsWhenTheSignalStops) {
  // Nothing changes after ENTER: quiet for 2 s, then EXIT.
  Feed feed;
  int k = 0;
  for (; k <= 30; ++k) feed.at(tick(k), {kBox});
  ASSERT_TRUE(feed.detector.active());
  Instant last_good{};
  std::optional<Decision> exit;
  for (; !exit && k < 400; ++k) {
    last_good = feed.detector.active()->last_good;
    exit = feed.at(tick(k), {});
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->kind, Decision::Kind::Exit);
  EXPECT_EQ(exit->reason, ExitReason::NoSignal);
  EXPECT_GE(tick(k - 1) - last_good, 2s);
  EXPECT_LT(tick(k - 1) - last_good, 2s + 34ms);
  EXPECT_FALSE(feed.detector.active());

  // Large changes elsewhere keep it until 5 s.
  Feed busy;
  k = 0;
  for (; k <= 30; ++k) busy.at(tick(k), {kBox});
  ASSERT_TRUE(busy.detector.active());
  Instant good{};
  exit.reset();
  for (; !exit && k < 400; ++k) {
    good = busy.detector.active()->last_good;
    exit = busy.at(tick(k), {k % 2 ? Rect{0, 0, 400, 300} : Rect{1400, 700, 1900, 1060}});
  }
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->reason, ExitReason::NoSignal);
  EXPECT_GE(tick(k - 1) - good, 5s);
  EXPECT_LT(tick(k - 1) - good, 5s + 34ms);
}

TEST(VideoDetector, MovesAfterTheNewBoxHeldForASecond) {
  Feed feed;
  int k = 0;
  for (; k <= 30; ++k) feed.at(tick(k), {kBox});
  ASSERT_TRUE(feed.detector.active());
  const Rect moved{420, 180, 1700, 900};  // 100 pixels to the right
  std::optional<Instant> candidate_since;
  std::optional<Decision> move;
  for (; !move && k < 200; ++k) {
    move = feed.at(tick(k), {moved});
    if (!candidate_since && feed.detector.active() && feed.detector.active()->candidate)
      candidate_since = feed.detector.active()->candidate->second;
  }
  ASSERT_TRUE(move);
  ASSERT_TRUE(candidate_since);
  EXPECT_EQ(move->kind, Decision::Kind::Move);
  EXPECT_EQ(move->box, moved);
  EXPECT_GE(tick(k - 1) - *candidate_since, 1s);
  EXPECT_LT(tick(k - 1) - *candidate_since, 1s + 34ms);
  EXPECT_EQ(feed.detector.active()->box, moved);
}

TEST(VideoDetector, CadenceSettlesOnTheLongRate) {
  Feed feed;
  // 45 updates a second (no standard class) until ENTER.
  int k = 0;
  std::optional<Decision> enter;
  for (; !enter; ++k) enter = feed.at(tick(k), {kBox}, k % 2 ? 2 : 1);
  ASSERT_EQ(enter->kind, Decision::Kind::Enter);
  ASSERT_EQ(enter->cadence.standard, std::nullopt);
  const Instant entered = tick(k - 1);
  // Then a steady 29.97 frames a second.
  std::optional<Decision> cadence;
  Instant when{};
  for (int j = 1; j < 400 && !cadence; ++j) {
    when = tick(j, 29.97, entered);
    cadence = feed.at(when, {kBox});
    if (cadence) break;
  }
  ASSERT_TRUE(cadence);
  EXPECT_EQ(cadence->kind, Decision::Kind::Cadence);
  EXPECT_EQ(cadence->cadence.standard, 30u);
  EXPECT_NEAR(cadence->cadence.fps, 29.97, 0.05);
  // 3 s of window, then the class held for 1.5 s.
  EXPECT_GE(when - entered, 4500ms);
  EXPECT_LT(when - entered, 4500ms + 34ms);
}

TEST(VideoDetector, SizeChangeExitsAndStartsOver) {
  Feed feed;
  int k = 0;
  for (; k <= 30; ++k) feed.at(tick(k), {kBox});
  ASSERT_TRUE(feed.detector.active());
  feed.width = 2560;
  const auto exit = feed.at(tick(k++), {kBox});
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->reason, ExitReason::SizeChanged);
  EXPECT_EQ(exit->to_string().substr(16), "EXIT: capture size changed");
  const int restart = k;
  std::optional<Decision> enter;
  for (; !enter && k < 200; ++k) enter = feed.at(tick(k), {kBox});
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->kind, Decision::Kind::Enter);
  EXPECT_EQ(k - 1 - restart, 30);  // a new second of history, starting with the tick after the exit
}

TEST(VideoDetector, ProtectedContentBlocksAndExits) {
  Feed feed;
  int k = 0;
  for (; k <= 30; ++k) feed.at(tick(k), {kBox});
  ASSERT_TRUE(feed.detector.active());
  const auto exit = feed.at(tick(k++), {kBox}, 1, true);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->reason, ExitReason::ProtectedContent);
  const auto on = feed.at(tick(k++), {kBox});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->kind, Decision::Kind::Protected);
  EXPECT_TRUE(on->on);
  // Blocked until 2 s after the protected frame, then cleared, then ENTER again.
  std::optional<Decision> off;
  for (; !off; ++k) off = feed.at(tick(k), {kBox});
  EXPECT_FALSE(off->on);
  EXPECT_EQ(tick(k - 1) - tick(31), 2s);
  const auto enter = feed.at(tick(k), {kBox});
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->kind, Decision::Kind::Enter);
}

TEST(VideoDetector, TicksAllocateNothing) {
  Feed feed;
  std::vector<Rect> rects;
  for (uint32_t i = 0; i < 64; ++i) rects.push_back(Rect{i * 30, i * 16, i * 30 + 20, i * 16 + 10});
  Page page(1920, 1080);
  page.draw(0);
  Activity activity{rects, {}, 1920, 1080, 1, false};
  const Rect big[] = {kBox};
  Activity video{big, {}, 1920, 1080, 1, false};
  allocations = 0;
  counting = true;
  for (int k = 0; k < 300; ++k) {
    feed.detector.on_capture(tick(k), k % 3 ? video : activity, page.view());
    feed.detector.on_capture(tick(k) + 1ms, std::nullopt, std::nullopt);
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace quorvelin::capture::video
