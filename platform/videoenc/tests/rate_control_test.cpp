// The clock-driven rate control against model encoders whose frame sizes follow the quantizer
// exactly, so that what is checked is the control, not x264.
#include "rate_control.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvelin::videoenc {
namespace {

// Bits of a frame at `qp`: `at_floor` bits at the quality floor, halving every `steps` quantizer steps.
struct Model {
  double at_floor = 0;
  double steps = 6;
  int64_t bits(int qp) const { return static_cast<int64_t>(at_floor * std::exp2(-(qp - RateControl::kMinQp) / steps)); }
};

constexpr int64_t kRate = 3'000'000;
constexpr int64_t kPixels = 1440 * 900;

// Frames that change all the time, coming slower than, as fast as, or faster than the nominal rate:
// the rate control spends the bit rate it was given, by the clock.
TEST(RateControl, BusyScreenSpendsTheBitRateWhateverTheFrameRate) {
  for (double fps : {5.0, 10.0, 15.0, 30.0}) {
    SCOPED_TRACE(fps);
    RateControl rc(kRate, 15, kPixels);
    const Model key{4e6, 6}, inter{2e6, 6};  // even the floor costs more than a frame's share
    int64_t later = 0;
    const int frames = static_cast<int>(20 * fps);
    for (int i = 0; i < frames; ++i) {
      const bool first = i == 0;
      const int qp = rc.plan(i / fps, first);
      const int64_t bits = (first ? key : inter).bits(qp);
      rc.spent(bits, qp, first);
      if (i >= frames / 2) later += bits;
    }
    const double rate = static_cast<double>(later) / 10;
    EXPECT_GT(rate, 0.85 * kRate);
    EXPECT_LT(rate, 1.1 * kRate);
  }
}

// A still screen sends a refresh keyframe every 3 s. Whether a keyframe's size halves every 6 steps
// or only every 20 (fine text), the refreshes go as fine as the quiet seconds pay for, past the
// keyframes' floor down to the still screen's, and never spend more than the bit rate over the time
// they cover.
TEST(RateControl, StillScreenRefreshesSharpenWithinTheBitRate) {
  struct Case {
    double floor_bits;
    double steps;
    int min_qp, max_qp;  // where the last refresh lands
  } cases[] = {
      // affordable far below the floor: the still screen's floor
      {2.0e6, 6, RateControl::kMinStillKeyQp, RateControl::kMinStillKeyQp},
      {2.0e6, 20, RateControl::kMinStillKeyQp, RateControl::kMinStillKeyQp},
      // affordable at the floor and a few steps below it, not at the still screen's floor
      {6.5e6, 20, RateControl::kMinStillKeyQp + 1, RateControl::kMinQp - 1},
      // more than 3 s of bits even at the floor: the best the budget allows
      {12.0e6, 6, RateControl::kMinQp + 1, RateControl::kMaxQp},
      {12.0e6, 20, RateControl::kMinQp + 1, RateControl::kMaxQp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.floor_bits << " bits at the floor, halving every " << c.steps);
    RateControl rc(kRate, 15, kPixels);
    const Model key{c.floor_bits, c.steps};
    int64_t total = 0;
    int last_qp = 0;
    constexpr int kRefreshes = 10;
    for (int i = 0; i < kRefreshes; ++i) {
      const int qp = rc.plan(3.0 * i, true);
      const int64_t bits = key.bits(qp);
      rc.spent(bits, qp, true);
      total += bits;
      last_qp = qp;
      EXPECT_LE(bits, RateControl::kKeySeconds * kRate * 1.25) << "refresh " << i;
    }
    EXPECT_GE(last_qp, c.min_qp);
    EXPECT_LE(last_qp, c.max_qp);
    // The first keyframe draws on the second on hand at the start.
    EXPECT_LE(static_cast<double>(total), kRate * (3.0 * kRefreshes + RateControl::kStartSeconds));
  }
}

// Only a still screen's refresh goes past the keyframes' floor: with budget to spare, a refresh after
// frames that cost next to nothing (a blinking cursor) goes finer; one after content that moves keeps
// the floor, and so does the keyframe right after a change.
TEST(RateControl, OnlyAStillScreensRefreshGoesPastTheFloor) {
  struct Case {
    const char* what;
    double inter_bits;  // each frame between the refreshes, two a second
    bool finer;
  } cases[] = {
      {"nothing between the refreshes", 0, true},
      {"a blinking cursor", 2'000, true},
      {"a window being scrolled", 200'000, false},
  };
  const Model key{2.0e6, 6};  // cheap at the floor: the budget has room for far finer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RateControl rc(kRate, 15, kPixels);
    int qp = rc.plan(0, true);
    rc.spent(key.bits(qp), qp, true);
    for (int refresh = 1; refresh <= 6; ++refresh) {
      for (int f = 1; c.inter_bits > 0 && f < 6; ++f) {
        const int inter_qp = rc.plan(3.0 * (refresh - 1) + 0.5 * f, false);
        rc.spent(static_cast<int64_t>(c.inter_bits), inter_qp, false);
      }
      qp = rc.plan(3.0 * refresh, true);
      rc.spent(key.bits(qp), qp, true);
      if (refresh >= 3) {
        if (c.finer) {
          EXPECT_LT(qp, RateControl::kMinQp) << "refresh " << refresh;
        } else {
          EXPECT_EQ(qp, RateControl::kMinQp) << "refresh " << refresh;
        }
      }
    }
  }
}

// The bit rate set before the first frame is the one the start's second is measured in; a lower rate
// later cuts what is on hand.
TEST(RateControl, RateChangesApplyToWhatIsOnHand) {
  RateControl rc(1'000'000, 15, kPixels);
  rc.set_rate(kRate);
  EXPECT_EQ(rc.level(), RateControl::kStartSeconds * kRate);
  const int qp = rc.plan(0, true);
  rc.spent(1000, qp, true);
  rc.plan(10, false);  // a long quiet spell fills the bucket to its top
  EXPECT_EQ(rc.level(), RateControl::kKeySeconds * kRate);
  rc.set_rate(100'000);
  EXPECT_EQ(rc.level(), RateControl::kKeySeconds * 100'000);
}

}  // namespace
}  // namespace quorvelin::videoenc
