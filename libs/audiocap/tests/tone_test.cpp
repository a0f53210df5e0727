#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "quorvelin/audiocap/tone.h"
#include "quorvelin/base/clock.h"

namespace quorvelin::audiocap {
struct ToneTestAccess {
  static void skip_to(Tone& tone, uint64_t frame) { tone.produced_ = frame; }
};
}  // namespace quorvelin::audiocap

namespace {

using namespace std::chrono_literals;
using quorvelin::audiocap::Tone;
using quorvelin::audiocap::ToneTestAccess;
using quorvelin::base::ManualClock;

// The largest distance between a frame and the ideal tone, computed in double precision.
double error_against_ideal(const std::vector<float>& out, uint64_t frame) {
  double worst = 0;
  for (uint64_t i = 0; i < 960; ++i) {
    const double t = static_cast<double>(frame * 960 + i) / 48000.0;
    const double l = 0.5 * std::sin(2 * std::numbers::pi * 440 * t);
    const double r = 0.5 * std::sin(2 * std::numbers::pi * 660 * t);
    worst = std::max({worst, std::abs(out[2 * i] - l), std::abs(out[2 * i + 1] - r)});
  }
  return worst;
}

TEST(Tone, FramesFallDueEveryTwentyMilliseconds) {
  ManualClock clock;
  Tone tone(clock);
  std::vector<float> out(1920);
  EXPECT_FALSE(tone.read_frame(out).has_value());
  clock.advance(19ms);
  EXPECT_FALSE(tone.read_frame(out).has_value());
  clock.advance(46ms);  // 65 ms: three frames due
  for (uint64_t k = 0; k < 3; ++k) {
    const auto before = std::chrono::system_clock::now();
    const auto at = tone.read_frame(out);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(at.has_value()) << k;
    EXPECT_GE(*at, before - 20ms);
    EXPECT_LE(*at, after - 20ms);
    EXPECT_LT(error_against_ideal(out, k), 1e-4) << k;
    if (k == 0) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 0.0f);
    }
  }
  EXPECT_FALSE(tone.read_frame(out).has_value());
  clock.advance(15ms);  // 80 ms: the fourth
  EXPECT_TRUE(tone.read_frame(out).has_value());
  EXPECT_LT(error_against_ideal(out, 3), 1e-4);
}

TEST(Tone, WrongBufferSizeGivesNothingAndKeepsItsPlace) {
  ManualClock clock;
  Tone tone(clock);
  clock.advance(20ms);
  for (size_t n : {0u, 1919u, 1921u}) {
    std::vector<float> out(n, 7.0f);
    EXPECT_FALSE(tone.read_frame(out).has_value()) << n;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 7.0f; }));
  }
  std::vector<float> out(1920);
  EXPECT_TRUE(tone.read_frame(out).has_value());
  EXPECT_EQ(out[0], 0.0f);  // still the first frame
}

TEST(Tone, StaysCleanAfterHours) {
  for (uint64_t frame : {49u, 50u, 3u * 3600 * 50 + 17, 30u * 24 * 3600 * 50 + 1}) {
    ManualClock clock;
    Tone tone(clock);
    ToneTestAccess::skip_to(tone, frame);
    clock.advance(std::chrono::milliseconds(20 * (frame + 1)));
    std::vector<float> out(1920);
    ASSERT_TRUE(tone.read_frame(out).has_value());
    EXPECT_LT(error_against_ideal(out, frame), 1e-3) << frame;
  }
}

}  // namespace
