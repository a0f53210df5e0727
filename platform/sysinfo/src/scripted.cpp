#include "quorvelin/sysinfo/scripted.h"

#include <utility>

namespace quorvelin::sysinfo {

void Script::set_process_cpu_ms(int pid, uint64_t ms) {
  std::lock_guard lock(mutex_);
  processes_[pid] = ms;
}

void Script::unlist_process(int pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

void Script::set_global_cpu_pct(float pct) {
  std::lock_guard lock(mutex_);
  global_pct_ = pct;
}

void Script::set_physical_cores(std::optional<uint32_t> cores) {
  std::lock_guard lock(mutex_);
  cores_ = cores;
}

std::vector<int> Script::refreshed_pids() const {
  std::lock_guard lock(mutex_);
  return refreshed_pids_;
}

int Script::cpu_refreshes() const {
  std::lock_guard lock(mutex_);
  return cpu_refreshes_;
}

class ScriptedSystem final : public System {
 public:
  explicit ScriptedSystem(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  void refresh_process(int pid) override {
    std::lock_guard lock(script_->mutex_);
    script_->refreshed_pids_.push_back(pid);
    auto it = script_->processes_.find(pid);
    if (it == script_->processes_.end()) processes_.erase(pid);
    else processes_[pid] = it->second;
  }

  std::optional<uint64_t> process_cpu_ms(int pid) const override {
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second;
  }

  void refresh_cpu() override {
    std::lock_guard lock(script_->mutex_);
    ++script_->cpu_refreshes_;
    pct_ = script_->global_pct_;
  }

  float global_cpu_pct() const override { return pct_; }

  std::optional<uint32_t> physical_cores() const override {
    std::lock_guard lock(script_->mutex_);
    return script_->cores_;
  }

 private:
  std::shared_ptr<Script> script_;
  std::map<int, uint64_t> processes_;
  float pct_ = 0;
};

std::unique_ptr<System> scripted(std::shared_ptr<Script> script) {
  return std::make_unique<ScriptedSystem>(std::move(script));
}

}  // namespace quorvelin::sysinfo
