// The CPU meter over fixed readings and a clock that moves only when told.
#include "quorvelin/client/share/cpu_meter.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelin/sysinfo/scripted.h"

namespace quorvelin::client::share {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(CpuMeter, CorePercentOverSuccessiveReadings) {
  struct Step {
    nanoseconds advance;
    std::optional<uint64_t> cpu_ms;  // none: the process is not listed
    double pct;
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> cpu_at_creation;
    nanoseconds advance_after_creation;  // before the readings change
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // The creation reading sets the base, so a process that had already spent CPU before the
      // meter existed does not show it as load.
      {"first reading since creation", 7000, milliseconds(0), {{milliseconds(2000), 7500, 25.0}}},
      {"time counts from creation", 0, milliseconds(1000), {{milliseconds(1000), 1000, 50.0}}},
      {"two cores busy", 100, milliseconds(0), {{milliseconds(500), 1100, 200.0}, {milliseconds(1000), 1100, 0.0}}},
      {"cpu time goes backwards",
       5000,
       milliseconds(0),
       {{milliseconds(1000), 4000, 0.0}, {milliseconds(1000), 4500, 50.0}}},
      {"no time passed", 10, milliseconds(0), {{nanoseconds(0), 11, 1.0 / 1e-9 / 10}}},
      {"not listed",
       3000,
       milliseconds(0),
       {{milliseconds(1000), std::nullopt, 0.0}, {milliseconds(1000), 3500, 350.0}}},
      {"not listed at creation", std::nullopt, milliseconds(0), {{milliseconds(1000), 600, 60.0}}},
  };
  const int self = getpid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<sysinfo::Script>();
    if (c.cpu_at_creation) script->set_process_cpu_ms(self, *c.cpu_at_creation);
    // Someone else's process must not be read in our place.
    script->set_process_cpu_ms(self + 1, 999'999);
    base::ManualClock clock;
    CpuMeter meter(sysinfo::scripted(script), clock);
    clock.advance(c.advance_after_creation);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      if (step.cpu_ms) script->set_process_cpu_ms(self, *step.cpu_ms);
      else script->unlist_process(self);
      clock.advance(step.advance);
      EXPECT_DOUBLE_EQ(meter.core_pct(), step.pct);
    }
    for (int pid : script->refreshed_pids()) EXPECT_EQ(pid, self) << "only this process is read";
  }
}

TEST(CpuMeter, MachineAndCores) {
  auto script = std::make_shared<sysinfo::Script>();
  script->set_global_cpu_pct(90.0f);
  script->set_physical_cores(6);
  base::ManualClock clock;
  CpuMeter meter(sysinfo::scripted(script), clock);
  EXPECT_EQ(script->cpu_refreshes(), 1) << "the creation takes the first machine sample";

  // Each reading takes a new sample rather than returning the one taken at creation.
  script->set_global_cpu_pct(37.5f);
  EXPECT_DOUBLE_EQ(meter.machine_pct(), 37.5);
  script->set_global_cpu_pct(12.25f);
  EXPECT_DOUBLE_EQ(meter.machine_pct(), 12.25);
  EXPECT_EQ(script->cpu_refreshes(), 3);

  EXPECT_EQ(meter.physical_cores(), 6u);
  script->set_physical_cores(std::nullopt);
  EXPECT_EQ(meter.physical_cores(), std::nullopt);
}

}  // namespace
}  // namespace quorvelin::client::share
