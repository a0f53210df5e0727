#pragma once
// A monotonic clock that can be replaced in tests, so nothing has to sleep to test timing.
#include <chrono>
#include <mutex>

namespace quorvelin::base {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Returns once now() >= deadline (at once when it has passed).
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }
};

// The real monotonic clock; a process-wide instance.
class SteadyClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant deadline) override;
  static SteadyClock& instance();
};

// A clock that only moves when told to; sleeping advances it to the deadline at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_until(Instant deadline) override {
    std::lock_guard lock(mutex_);
    if (deadline > now_) now_ = deadline;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  void set(Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }

 private:
  std::mutex mutex_;
  Instant now_;
};

}  // namespace quorvelin::base
