// The sound path per 20 ms of sound: the capture callback (level counting + conversion into the ring)
// beside a plain copy of the same bytes, and the share's pump (read, RTP time, Opus) for one frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "quorvelin/audiocap/sck.h"
#include "quorvelin/client/audio.h"
#include "quorvelin/sound/scripted.h"

namespace {

using namespace quorvelin;

void BM_CaptureCallback(benchmark::State& state) {
  auto shared = audiocap::Shared::create();
  auto epoch = std::make_shared<audiocap::sck::Epoch>();
  audiocap::sck::Output output(shared, epoch, 0);
  std::vector<float> samples(1920);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  const auto sample = sound::ScriptedSample::interleaved(48000, 2, samples);
  for (auto _ : state) {
    output.did_output_sample(sample, sound::OutputType::Audio);
    std::lock_guard lock(shared->ring.mutex);
    shared->ring.samples.pop_front(1920);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 4);
}
BENCHMARK(BM_CaptureCallback);

void BM_CopyReference(benchmark::State& state) {
  std::vector<float> from(1920, 0.25f), to(1920);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 4);
}
BENCHMARK(BM_CopyReference);

struct NullSender {
  std::size_t bytes = 0;
  std::expected<void, int> write_audio(std::span<const uint8_t> packet, uint64_t, client::audio::WallTime) {
    bytes += packet.size();
    return {};
  }
};

// One 20 ms tone frame through the share; the real-time budget per frame is 20 ms.
void BM_SharePumpOneFrame(benchmark::State& state) {
  base::ManualClock clock;
  audiocap::Env env;
  env.clock = &clock;
  auto share = client::audio::AudioShare::start(true, std::nullopt, env);
  if (!share) {
    state.SkipWithError(share.error().c_str());
    return;
  }
  NullSender sender;
  for (auto _ : state) {
    clock.advance(std::chrono::milliseconds(20));
    benchmark::DoNotOptimize(share->pump(sender, true));
  }
  state.counters["realtime_x"] = benchmark::Counter(0.020 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SharePumpOneFrame);

}  // namespace
