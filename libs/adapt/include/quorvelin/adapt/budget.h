#pragma once
// The CPU-budget ladder: five rungs from the full frame rate down to 640x360 at a low rate. It steps
// down while the share costs more than its budget and up again once the load has stayed low. It owns
// no clock: the engine hands it one load sample a second with the instant it was taken.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvelin/adapt/profile.h"
#include "quorvelin/base/clock.h"

namespace quorvelin::adapt::budget {

using base::Duration;
using base::Instant;
using video_mode::Profile;

// One load measurement.
struct LadderLoad {
  double cpu = 0;      // this process, percent of one core
  double machine = 0;  // the whole computer, percent
  double busy = 0;     // encode time per frame / frame period
};

// The ladder's answer: the new level and why. The reasons are static texts.
struct LadderStep {
  size_t level = 0;
  std::string_view reason;
  friend bool operator==(const LadderStep&, const LadderStep&) = default;
};

// One rung: the largest picture and the frame-rate rule.
struct Rung {
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  enum class Rate { Unchanged, AtMost30, HalfOf30 } rate = Rate::Unchanged;
};

inline constexpr size_t kTopLevel = 4;
inline constexpr std::array<Rung, kTopLevel + 1> kRungs{{
    {1280, 720, Rung::Rate::Unchanged},
    {1280, 720, Rung::Rate::AtMost30},
    {960, 540, Rung::Rate::AtMost30},
    {640, 360, Rung::Rate::AtMost30},
    {640, 360, Rung::Rate::HalfOf30},
}};

inline constexpr std::string_view kReasonOverBudget = "over the CPU budget";
inline constexpr std::string_view kReasonCantKeepUp = "encoding can't keep up";
inline constexpr std::string_view kReasonMachineBusy = "the machine is busy";
inline constexpr std::string_view kReasonLoadDropped = "load dropped";
inline constexpr std::string_view kReasonRoomForFull = "room for the full frame rate";

// The share's CPU budget in percent of one core: a fifth of the machine (at most 1.5 cores), or two
// fifths (at most 3 cores) while "Optimize for video" is on. Unknown or zero cores count as one.
double cpu_budget(std::optional<uint32_t> physical_cores, bool optimize_video);

struct LadderSettings {
  Duration down_after = std::chrono::seconds(2);     // over budget this long: one rung down
  Duration up_after = std::chrono::seconds(5);       // under budget (or room for full) this long: up
  Duration cooldown = std::chrono::seconds(5);       // no step up sooner than this after any step
  Duration full_hold_off = std::chrono::seconds(60); // after leaving level 0, stay away this long
  double budget = 150;                               // percent of one core
  double busy_machine = 85;                          // percent: the machine counts as busy above this
  double room_fraction = 0.7;                        // of the budget: under it, the load has dropped
  double full_fraction = 0.35;                       // of the budget: under it, room for level 0
  double full_machine = 60;                          // percent
  double full_busy = 0.3;
  bool allow_full = false;                           // level 0 is reachable at all
};

class Ladder {
 public:
  explicit Ladder(const LadderSettings& settings) : s_(settings) {}

  // Feeds one load sample; a step when the level changes.
  std::optional<LadderStep> on_load(Instant now, const LadderLoad& load);

  // The profile with rung `level` applied: size capped, frame rate by the rung's rule, bit rate cut to
  // three quarters when the rate drops from above 30 to 30 or less. Level above 4 is a program error.
  static Profile apply(size_t level, const Profile& profile);

  // Back to level 1 with the over, under, last-step and room timers cleared; the hold before level 0
  // stays. Used when the video profile gives way to the screen profile.
  void restart();

  size_t level() const { return level_; }
  const LadderSettings& settings() const { return s_; }

 private:
  LadderSettings s_;
  std::optional<Instant> over_since_;
  std::optional<Instant> under_since_;
  std::optional<Instant> last_step_;
  std::optional<Instant> room_since_;
  std::optional<Instant> full_not_before_;
  size_t level_ = 1;
};

}  // namespace quorvelin::adapt::budget
