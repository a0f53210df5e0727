#pragma once
// Fixed readings for tests. A test keeps the Script and changes it whenever it likes; each reader
// made from it sees a change only after the matching refresh, like the real reader, so a caller
// that forgets to refresh reads stale figures.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvelin/sysinfo/sysinfo.h"

namespace quorvelin::sysinfo {

class Script {
 public:
  void set_process_cpu_ms(int pid, uint64_t ms);
  void unlist_process(int pid);
  void set_global_cpu_pct(float pct);
  void set_physical_cores(std::optional<uint32_t> cores);

  // Every refresh_process call of every reader made from this script, in order.
  std::vector<int> refreshed_pids() const;
  int cpu_refreshes() const;

 private:
  friend class ScriptedSystem;
  mutable std::mutex mutex_;
  std::map<int, uint64_t> processes_;
  float global_pct_ = 0;
  std::optional<uint32_t> cores_;
  std::vector<int> refreshed_pids_;
  int cpu_refreshes_ = 0;
};

// A reader over `script`'s readings.
std::unique_ptr<System> scripted(std::shared_ptr<Script> script);

}  // namespace quorvelin::sysinfo
