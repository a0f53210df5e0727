// Opus encode time per 20 ms frame at the audio share's settings.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "quorvelin/codec_opus/encoder.h"

namespace {

void BM_OpusFrame(benchmark::State& state) {
  auto enc = quorvelin::codec_opus::Encoder::create(128, static_cast<uint32_t>(state.range(0)), 5);
  if (!enc) {
    state.SkipWithError(enc.error().to_string().c_str());
    return;
  }
  // One second of music-like content: two tones and a little noise.
  std::vector<std::vector<float>> frames(50, std::vector<float>(1920));
  uint32_t seed = 1;
  for (size_t k = 0; k < frames.size(); ++k)
    for (size_t i = 0; i < 960; ++i) {
      const double t = static_cast<double>(k * 960 + i) / 48000.0;
      seed = seed * 1664525u + 1013904223u;
      const double n = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
      frames[k][2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) + n);
      frames[k][2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t) - n);
    }
  std::vector<uint8_t> packet(1500);
  size_t i = 0;
  for (auto _ : state) {
    auto r = enc->encode(frames[i++ % frames.size()], packet);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OpusFrame)->Arg(8)->Arg(10)->ArgName("complexity")->Unit(benchmark::kMicrosecond);

}  // namespace
