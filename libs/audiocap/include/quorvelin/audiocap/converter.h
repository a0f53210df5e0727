#pragma once
// Float sound of any channel count and rate, turned into 48 kHz stereo for the shared ring.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorvelin/audiocap/ring.h"

namespace quorvelin::audiocap {

class Converter {
 public:
  // Below this rate a single input frame would expand into thousands of output pairs under the ring's
  // lock; no real device runs that slowly, so such a stream is treated as unusable and dropped.
  static constexpr uint32_t kMinUsableRate = 8000;

  // channels 0 counts as 1; a rate of 0 counts as 1 (and is unusable).
  Converter(uint64_t channels, uint32_t rate);

  bool usable() const { return usable_; }
  uint64_t channels() const { return channels_; }

  // Interleaved input: samples in memory order, frame after frame. A partial frame waits for the next push.
  void push(std::span<const float> samples, Shared& shared);
  // Per-channel input: for frame i, the i-th sample of each buffer in buffer order.
  void push(std::span<const float* const> buffers, std::size_t frames, Shared& shared);

 private:
  void feed(float x, SampleRing& ring);
  static void trim(SampleRing& ring);

  uint64_t channels_;
  double step_;
  bool usable_;
  double phase_ = 0;
  std::array<float, 2> previous_{0, 0};
  std::array<float, 8> slots_{};
  uint64_t filled_ = 0;
};

// The level counters the sound source shows in its diagnostics.
struct Levels {
  uint64_t samples = 0;
  float peak = 0;  // largest |x| seen; NaN never raises it
};

// Counts exactly the samples that the matching push consumes.
void count_samples(Levels& levels, std::span<const float> samples);
void count_samples(Levels& levels, std::span<const float* const> buffers, std::size_t frames);

}  // namespace quorvelin::audiocap
