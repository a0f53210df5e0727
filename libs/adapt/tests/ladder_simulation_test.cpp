// The ladder driven by a synthetic machine whose encoding cost is proportional to pixels x frame rate:
// it must settle on the best rung the budget affords and stay there instead of flipping between two.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelin/adapt/budget.h"

namespace quorvelin::adapt::budget {
namespace {

using std::chrono::seconds;

// The video profile when "Optimize for video" is on.
const Profile kVideo{60, 1280, 720, 8000, 2, false};

struct Machine {
  double cost_at_level1;    // this process's CPU, percent of one core, at level 1
  double background = 10;   // the rest of the machine, percent
  double noise = 0.05;      // relative, uniform in [-noise, +noise]
  uint32_t cores = 8;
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
    return {cpu, std::min(100.0, background + cpu / cores), cpu / 100 / 2};
  }
  LadderLoad sample(size_t level) { return load(level, jitter()); }
  // The heaviest load the noise can give on a rung.
  LadderLoad worst(size_t level) const { return load(level, 1 + noise); }
};

// The rung the rules should end on: the first one from level 1 down that is not over budget, or level
// 0 when full rate is allowed and level 1 leaves room for it.
size_t expected_rung(const Machine& m, const LadderSettings& s) {
  const auto over = [&](const LadderLoad& l) { return l.cpu > s.budget || l.busy > 1 || l.machine > s.busy_machine; };
  size_t level = 1;
  while (level < kTopLevel && over(m.worst(level))) ++level;
  const LadderLoad l1 = m.worst(1);
  if (level == 1 && s.allow_full && l1.cpu <= s.full_fraction * s.budget && l1.busy <= s.full_busy &&
      l1.machine <= s.full_machine)
    level = 0;
  return level;
}

struct Trace {
  std::vector<size_t> levels;  // one per second
  std::vector<int> step_times;
};

Trace simulate(Ladder& ladder, Machine& m, int seconds_to_run, const std::vector<std::pair<int, double>>& background = {}) {
  const Instant t0 = Instant{} + std::chrono::hours(2);
  Trace run;
  for (int t = 0; t < seconds_to_run; ++t) {
    for (const auto& [at, load] : background)
      if (t == at) m.background = load;
    if (ladder.on_load(t0 + seconds(t), m.sample(ladder.level()))) run.step_times.push_back(t);
    run.levels.push_back(ladder.level());
  }
  return run;
}

TEST(LadderSimulation, SettlesOnTheAffordableRung) {
  struct Case {
    double cost_at_level1;
    bool allow_full;
  };
  // From a machine with room for the full rate to one where even the lowest rung is over budget.
  // 300, 450 and 700 put the settled rung under 0.7 of the budget while the rung above it is over:
  // the load that makes a ladder without back-off flip between the two every few seconds.
  const Case cases[] = {{40, true},   {40, false},  {120, true},  {230, true},  {300, false},
                        {450, true},  {500, false}, {700, false}, {1500, false}};
  constexpr int kSeconds = 30 * 60;
  for (const Case& c : cases) {
    SCOPED_TRACE("cost at level 1: " + std::to_string(c.cost_at_level1) + (c.allow_full ? ", full allowed" : ""));
    LadderSettings s;
    s.budget = cpu_budget(8, c.allow_full);
    s.allow_full = c.allow_full;
    Ladder ladder(s);
    Machine m{c.cost_at_level1};
    const size_t want = expected_rung(m, s);
    const Trace run = simulate(ladder, m, kSeconds);

    // Reached within the first half minute...
    EXPECT_EQ(run.levels[30], want);
    // ...and then at most brief probes of the rung above: at least 99 % of the time on the rung...
    const auto on_rung = std::count(run.levels.begin() + 30, run.levels.end(), want);
    EXPECT_GE(double(on_rung), 0.99 * (kSeconds - 30));
    // ...never below it...
    EXPECT_LE(*std::max_element(run.levels.begin() + 30, run.levels.end()), want);
    // ...and ever rarer steps: no more than one probe (two steps) in the last ten minutes.
    const auto late = std::count_if(run.step_times.begin(), run.step_times.end(), [](int t) { return t >= 20 * 60; });
    EXPECT_LE(late, 2);
  }
}

TEST(LadderSimulation, ClimbsBackAfterTheMachineWasBusy) {
  LadderSettings s;
  s.budget = cpu_budget(8, false);
  Ladder ladder(s);
  Machine m{300};
  // Another program keeps the machine busy for two minutes, then stops.
  const Trace run = simulate(ladder, m, 10 * 60, {{0, 95}, {120, 10}});
  EXPECT_EQ(run.levels[119], kTopLevel);
  const size_t want = expected_rung(m, s);
  ASSERT_EQ(want, 3u);
  // From level 4 one rung up takes 5 s of low load; the ladder is back well within a minute.
  EXPECT_EQ(run.levels[180], want);
  EXPECT_EQ(run.levels.back(), want);
}

}  // namespace
}  // namespace quorvelin::adapt::budget
