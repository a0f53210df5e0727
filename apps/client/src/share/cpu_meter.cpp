#include "quorvelin/client/share/cpu_meter.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "quorvelin/base/invariant.h"

namespace quorvelin::client::share {

CpuMeter::CpuMeter(std::unique_ptr<sysinfo::System> system, base::Clock& clock)
    : system_(std::move(system)), clock_(clock), pid_(getpid()), last_(clock.now()) {
  base::invariant(system_ != nullptr, "a CPU meter needs a system reader");
  core_pct();
  system_->refresh_cpu();
}

double CpuMeter::core_pct() {
  system_->refresh_process(pid_);
  uint64_t cpu = system_->process_cpu_ms(pid_).value_or(0);
  base::Instant now = clock_.now();
  double dt = std::max(std::chrono::duration<double>(now - last_).count(), 1e-9);
  // A CPU time that went backwards (the process was not listed last time) counts as none.
  double used_ms = cpu > last_cpu_ms_ ? static_cast<double>(cpu - last_cpu_ms_) : 0.0;
  last_cpu_ms_ = cpu;
  last_ = now;
  return used_ms / dt / 10.0;
}

double CpuMeter::machine_pct() {
  system_->refresh_cpu();
  return static_cast<double>(system_->global_cpu_pct());
}

std::optional<uint32_t> CpuMeter::physical_cores() const { return system_->physical_cores(); }

}  // namespace quorvelin::client::share
