#include <cmath>
#include <utility>

#include "quorvelin/audiocap/tone.h"

namespace quorvelin::audiocap {

namespace {
constexpr std::size_t kFrameSamples = 1920;
constexpr uint64_t kPairsPerFrame = 960;
// One second holds a whole number of periods of both tones; reducing the sample index by it keeps the
// single-precision phase exact after hours, and leaves the first second unchanged.
constexpr uint64_t kWholePeriods = 48000;
}  // namespace

Tone::Tone(base::Clock& clock, WallClock wall) : clock_(&clock), wall_(std::move(wall)), start_(clock.now()) {}

std::optional<std::chrono::system_clock::time_point> Tone::read_frame(std::span<float> out) {
  using namespace std::chrono_literals;
  if (out.size() != kFrameSamples) return std::nullopt;
  const uint64_t k = produced_;
  const auto due = start_ + std::chrono::duration_cast<base::Duration>(20ms * (k + 1));
  if (clock_->now() < due) return std::nullopt;
  produced_ = k + 1;
  for (uint64_t i = 0; i < kPairsPerFrame; ++i) {
    const uint64_t n = (k * kPairsPerFrame + i) % kWholePeriods;
    const float t = static_cast<float>(n) / 48000.0f;
    out[2 * i] = 0.5f * std::sin(t * 440.0f * 6.2831855f);
    out[2 * i + 1] = 0.5f * std::sin(t * 660.0f * 6.2831855f);
  }
  return (wall_ ? wall_() : std::chrono::system_clock::now()) - 20ms;
}

}  // namespace quorvelin::audiocap
