// Cost of one step of each synthetic scene at 2880 x 1800, beside a plain memcpy of one frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "quorvelin/capture/synthetic.h"

namespace qs = quorvelin::capture::synthetic;

namespace {

constexpr uint32_t kWidth = 2880, kHeight = 1800;

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> a(size_t{kWidth} * kHeight * 4, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

// One scene step per iteration: the manual clock moves by exactly one period.
void BM_Step(benchmark::State& state) {
  const auto scene = static_cast<qs::Scenario>(state.range(0));
  quorvelin::base::ManualClock clock;
  auto src = qs::Synthetic::create(scene, kWidth, kHeight, clock);
  if (!src) {
    state.SkipWithError("create failed");
    return;
  }
  (*src)->next_frame({});
  for (auto _ : state) {
    clock.advance((*src)->period());
    auto f = (*src)->next_frame({});
    benchmark::DoNotOptimize(f);
  }
  state.SetLabel(std::string(qs::to_string(scene)));
}
BENCHMARK(BM_Step)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
