#include <algorithm>
#include <cmath>

#include "quorvelin/audiocap/converter.h"

namespace quorvelin::audiocap {

namespace {
constexpr float kW = 0.70710677f;  // 1/sqrt(2)
}

Converter::Converter(uint64_t channels, uint32_t rate)
    : channels_(std::max<uint64_t>(channels, 1)),
      step_(static_cast<double>(std::max<uint32_t>(rate, 1)) / 48000.0),
      usable_(rate >= kMinUsableRate) {}

void Converter::feed(float x, SampleRing& ring) {
  if (filled_ < 8) slots_[filled_] = x;
  ++filled_;
  if (filled_ < channels_) return;
  filled_ = 0;

  const auto& s = slots_;
  float l = 0;
  float r = 0;
  if (channels_ == 1) {
    l = r = s[0];
  } else if (channels_ == 2) {
    l = s[0];
    r = s[1];
  } else if (channels_ <= 5) {
    l = (s[0] + kW * s[2]) / 1.7071068f;
    r = (s[1] + kW * s[2]) / 1.7071068f;
  } else if (channels_ <= 7) {
    l = (s[0] + kW * s[2] + kW * s[4]) / 2.4142137f;
    r = (s[1] + kW * s[2] + kW * s[5]) / 2.4142137f;
  } else {
    l = (s[0] + kW * s[2] + kW * s[4] + kW * s[6]) / 3.1213205f;
    r = (s[1] + kW * s[2] + kW * s[5] + kW * s[7]) / 3.1213205f;
  }

  if (phase_ < 1) {
    const float dl = l - previous_[0];
    const float dr = r - previous_[1];
    do {
      const auto p = static_cast<float>(phase_);
      ring.push_back(previous_[0] + dl * p);
      ring.push_back(previous_[1] + dr * p);
      phase_ += step_;
    } while (phase_ < 1);
  }
  phase_ -= 1;
  previous_ = {l, r};
}

void Converter::trim(SampleRing& ring) {
  const std::size_t size = ring.size();
  if (size <= Shared::kBoundSamples) return;
  const std::size_t over = size - Shared::kBoundSamples;
  const std::size_t frames = (over + Shared::kFrameSamples - 1) / Shared::kFrameSamples;
  ring.pop_front(frames * Shared::kFrameSamples);
}

void Converter::push(std::span<const float> samples, Shared& shared) {
  if (!usable_) return;
  std::lock_guard lock(shared.ring.mutex);
  for (float x : samples) feed(x, shared.ring.samples);
  trim(shared.ring.samples);
}

void Converter::push(std::span<const float* const> buffers, std::size_t frames, Shared& shared) {
  if (!usable_) return;
  std::lock_guard lock(shared.ring.mutex);
  for (std::size_t i = 0; i < frames; ++i)
    for (const float* buffer : buffers) feed(buffer[i], shared.ring.samples);
  trim(shared.ring.samples);
}

namespace {
void count_one(Levels& levels, float x) {
  ++levels.samples;
  const float a = std::fabs(x);
  if (a > levels.peak) levels.peak = a;  // false for NaN
}
}  // namespace

void count_samples(Levels& levels, std::span<const float> samples) {
  for (float x : samples) count_one(levels, x);
}

void count_samples(Levels& levels, std::span<const float* const> buffers, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i)
    for (const float* buffer : buffers) count_one(levels, buffer[i]);
}

}  // namespace quorvelin::audiocap
