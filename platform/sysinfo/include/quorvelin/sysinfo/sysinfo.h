#pragma once
// What the engine reads about CPU load: this process's CPU time, the whole machine's CPU use and
// the number of physical cores. A reader starts with nothing refreshed and only reads the system
// when asked to, so a caller pays for exactly the figures it uses.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace quorvelin::sysinfo {

class System {
 public:
  virtual ~System();
  // Reads this one process's CPU figures again (never the whole process list).
  virtual void refresh_process(int pid) = 0;
  // Accumulated user + system CPU time as of the last refresh of `pid`; none when that refresh
  // did not find the process or it was never refreshed.
  virtual std::optional<uint64_t> process_cpu_ms(int pid) const = 0;
  // Takes a new sample of the machine's CPU counters.
  virtual void refresh_cpu() = 0;
  // Busy share of all CPUs, 0..100, between the last two samples; 0 until there are two.
  virtual float global_cpu_pct() const = 0;
  // Distinct (package, core) pairs, so hyper-threaded siblings count once; none when the system
  // does not report its topology.
  virtual std::optional<uint32_t> physical_cores() const = 0;
};

// The reader of this machine.
std::unique_ptr<System> system();

// The same reader over other /proc and /sys trees. It reads every process, ours included, from
// <proc_root>/<pid>/stat, where system() reads our own process from its CPU-time clock.
std::unique_ptr<System> system_at(std::filesystem::path proc_root, std::filesystem::path sys_root);

}  // namespace quorvelin::sysinfo
