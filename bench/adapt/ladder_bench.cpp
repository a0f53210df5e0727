// The CPU-budget ladder under ten minutes of steady load, one sample a second, on a synthetic machine
// whose encoding cost is proportional to pixels x frame rate (with +-5 % noise). What it reports is
// how often the ladder steps: `steps` in the ten minutes, `late_steps` after the first minute (once
// the load has been found), `flips` (a step up undone by the next step), and the share of the time
// spent on the rung the budget affords (`on_rung`; the first rung from level 1 down that the noisiest
// sample does not push over budget, or level 0 when allowed and level 1 leaves room). The time per
// iteration is the ladder's own cost for 600 samples; every iteration replays the same samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvelin/adapt/budget.h"

namespace {

using namespace quorvelin::adapt::budget;
using quorvelin::adapt::video_mode::Profile;

// The video profile when "Optimize for video" is on.
const Profile kVideo{60, 1280, 720, 8000, 2, false};
constexpr uint32_t kCores = 8;
constexpr int kSeconds = 10 * 60;

struct Machine {
  double cost_at_level1;   // this process's CPU, percent of one core, at level 1
  double background = 10;  // the rest of the machine, percent
  double noise = 0.05;     // relative, uniform in [-noise, +noise]
  uint64_t rng = 0x9E3779B97F4A7C15;

  static double pixel_rate(size_t level) {
    const Profile p = Ladder::apply(level, kVideo);
    return double(p.max_width) * p.max_height * p.fps;
  }
  double cost(size_t level) const { return cost_at_level1 * pixel_rate(level) / pixel_rate(1); }

  double jitter() {
    rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;  // xorshift64
    return 1 + noise * (double(rng % 2001) / 1000.0 - 1.0);
  }
  LadderLoad load(size_t level, double factor) const {
    const double cpu = cost(level) * factor;
    // Two encoder threads: the encode of one frame takes half the CPU time per frame period.
    return {cpu, std::min(100.0, background + cpu / kCores), cpu / 100 / 2};
  }
  LadderLoad sample(size_t level) { return load(level, jitter()); }
  LadderLoad worst(size_t level) const { return load(level, 1 + noise); }
};

size_t affordable_rung(const Machine& m, const LadderSettings& s) {
  const auto over = [&](const LadderLoad& l) { return l.cpu > s.budget || l.busy > 1 || l.machine > s.busy_machine; };
  size_t level = 1;
  while (level < kTopLevel && over(m.worst(level))) ++level;
  const LadderLoad l1 = m.worst(1);
  if (level == 1 && s.allow_full && l1.cpu <= s.full_fraction * s.budget && l1.busy <= s.full_busy &&
      l1.machine <= s.full_machine)
    level = 0;
  return level;
}

// Args: cost at level 1 (percent of one core), full rate allowed (0/1).
void BM_LadderTenMinutesSteadyLoad(benchmark::State& state) {
  const double cost = double(state.range(0));
  LadderSettings s;
  s.allow_full = state.range(1) != 0;
  s.budget = cpu_budget(kCores, s.allow_full);
  const size_t want = affordable_rung(Machine{cost}, s);
  const Instant t0 = Instant{} + std::chrono::hours(2);

  int steps = 0, late_steps = 0, flips = 0, on_rung = 0;
  for (auto _ : state) {
    Ladder ladder(s);
    Machine m{cost};
    steps = late_steps = flips = on_rung = 0;
    bool last_up = false;
    for (int t = 0; t < kSeconds; ++t) {
      const size_t before = ladder.level();
      if (auto step = ladder.on_load(t0 + std::chrono::seconds(t), m.sample(before))) {
        ++steps;
        if (t >= 60) ++late_steps;
        const bool up = step->level < before;
        if (last_up && !up) ++flips;
        last_up = up;
      }
      if (ladder.level() == want) ++on_rung;
    }
    benchmark::DoNotOptimize(ladder.level());
  }
  state.counters["steps"] = steps;
  state.counters["late_steps"] = late_steps;
  state.counters["flips"] = flips;
  state.counters["rung"] = double(want);
  state.counters["on_rung"] = double(on_rung) / kSeconds;
  state.SetLabel(s.allow_full ? "budget 300 %, full allowed" : "budget 150 %");
}

// From a machine with room for the full rate to one where even the lowest rung is over budget; 300,
// 450 and 700 put the affordable rung under 0.7 of the budget while the rung above it is over.
BENCHMARK(BM_LadderTenMinutesSteadyLoad)
    ->ArgNames({"cost", "full"})
    ->Args({40, 1})
    ->Args({40, 0})
    ->Args({120, 1})
    ->Args({230, 1})
    ->Args({300, 0})
    ->Args({450, 1})
    ->Args({500, 0})
    ->Args({700, 0})
    ->Args({1500, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
