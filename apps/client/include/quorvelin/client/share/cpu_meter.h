#pragma once
// How much CPU this process and the machine use, as the load tick and the statistics line read it.
#include <cstdint>
#include <memory>
#include <optional>

#include "quorvelin/base/clock.h"
#include "quorvelin/sysinfo/sysinfo.h"

namespace quorvelin::client::share {

class CpuMeter {
 public:
  // Takes one reading of each figure at once and drops it, so that the first real readings
  // cover the time since creation.
  CpuMeter(std::unique_ptr<sysinfo::System> system, base::Clock& clock);

  // Percent of one core this process used since the last call (100 = one core fully busy).
  double core_pct();
  // Percent of the whole machine in use, 0..100, since the previous machine reading.
  double machine_pct();
  std::optional<uint32_t> physical_cores() const;

 private:
  std::unique_ptr<sysinfo::System> system_;
  base::Clock& clock_;
  int pid_;
  uint64_t last_cpu_ms_ = 0;
  base::Instant last_;
};

}  // namespace quorvelin::client::share
