#pragma once
// A monotonic clock that can be replaced in tests, so nothing has to sleep to test timing.
#include <chrono>
#include <mutex>
#include <type_traits>

namespace quorvelin::base {

// The time line of this program's clocks. It has no now() of its own: an instant comes only from a
// Clock, so a reading of std::chrono::steady_clock cannot slip in beside an injected clock.
struct MonotonicClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
};

using Instant = MonotonicClock::time_point;
using Duration = MonotonicClock::duration;

static_assert(!std::is_convertible_v<std::chrono::steady_clock::time_point, Instant>,
              "a steady_clock reading must not pass for an instant of the injected clock");
static_assert(!std::is_convertible_v<Instant, std::chrono::steady_clock::time_point>,
              "an instant of the injected clock must not pass for a steady_clock deadline");

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Returns once now() >= deadline (at once when it has passed).
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration d) { sleep_until(now() + d); }
};

// The real monotonic clock; a process-wide instance. The only place a steady_clock reading becomes
// an Instant.
class SteadyClock final : public Clock {
 public:
  Instant now() override { return from_steady(std::chrono::steady_clock::now()); }
  void sleep_until(Instant deadline) override;
  static SteadyClock& instance();

  static constexpr Instant from_steady(std::chrono::steady_clock::time_point t) {
    return Instant(t.time_since_epoch());
  }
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

// For a real OS wait (a condition variable, an Asio timer) that takes a steady_clock deadline: the
// point in real time that lies as far ahead as `deadline` lies ahead on `clock` (now when it has
// passed). On the real clock it is the same moment; on a test clock the wait lasts the time left.
std::chrono::steady_clock::time_point os_deadline(Clock& clock, Instant deadline);

}  // namespace quorvelin::base
