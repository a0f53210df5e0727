#include "quorvelin/adapt/budget.h"

#include <algorithm>

#include "quorvelin/base/invariant.h"

namespace quorvelin::adapt::budget {

namespace {

bool held(const std::optional<Instant>& since, Instant now, Duration at_least) {
  return since && now - *since >= at_least;
}

void start(std::optional<Instant>& timer, Instant now) {
  if (!timer) timer = now;
}

}  // namespace

double cpu_budget(std::optional<uint32_t> physical_cores, bool optimize_video) {
  const double cores = std::max<uint32_t>(physical_cores.value_or(1), 1);
  return optimize_video ? std::min(cores * 100 * 0.4, 300.0) : std::min(cores * 100 * 0.2, 150.0);
}

std::optional<LadderStep> Ladder::on_load(Instant now, const LadderLoad& load) {
  std::optional<std::string_view> over;
  if (load.cpu > s_.budget) over = kReasonOverBudget;
  else if (load.busy > 1.0) over = kReasonCantKeepUp;
  else if (load.machine > s_.busy_machine) over = kReasonMachineBusy;

  if (over) {
    start(over_since_, now);
    under_since_.reset();
  } else {
    over_since_.reset();
    const bool under = load.cpu <= s_.room_fraction * s_.budget && load.busy <= 0.6 &&
                       load.machine <= s_.busy_machine - 10;
    if (under) start(under_since_, now);
    else under_since_.reset();
  }

  if (!over && load.cpu <= s_.full_fraction * s_.budget && load.busy <= s_.full_busy && load.machine <= s_.full_machine)
    start(room_since_, now);
  else room_since_.reset();

  const bool cooled = !last_step_ || now - *last_step_ >= s_.cooldown;
  const bool down = held(over_since_, now, s_.down_after);
  const bool up = held(under_since_, now, s_.up_after) && cooled;
  const bool full = held(room_since_, now, s_.up_after) && s_.allow_full && cooled &&
                    (!full_not_before_ || now >= *full_not_before_);

  std::optional<LadderStep> step;
  if (down && level_ < kTopLevel) {
    if (level_ == 0) full_not_before_ = now + s_.full_hold_off;
    ++level_;
    over_since_ = now;
    under_since_.reset();
    room_since_.reset();
    step = LadderStep{level_, *over};
  } else if ((up && level_ >= 2) || (full && level_ == 1)) {
    const bool to_full = level_ == 1;
    --level_;
    over_since_.reset();
    under_since_ = now;
    room_since_.reset();
    step = LadderStep{level_, to_full ? kReasonRoomForFull : kReasonLoadDropped};
  }
  if (step) last_step_ = now;
  return step;
}

Profile Ladder::apply(size_t level, const Profile& profile) {
  base::invariant(level <= kTopLevel, "ladder level out of range");
  const Rung& rung = kRungs[level];
  Profile out = profile;
  switch (rung.rate) {
    case Rung::Rate::Unchanged: break;
    case Rung::Rate::AtMost30: out.fps = std::min(profile.fps, 30u); break;
    case Rung::Rate::HalfOf30: out.fps = std::max(std::min(profile.fps, 30u) / 2, 1u); break;
  }
  out.max_width = std::min(profile.max_width, rung.max_width);
  out.max_height = std::min(profile.max_height, rung.max_height);
  if (profile.fps >= 31 && out.fps <= 30) out.bitrate_kbps = profile.bitrate_kbps / 4 * 3;
  return out;
}

void Ladder::restart() {
  level_ = 1;
  over_since_.reset();
  under_since_.reset();
  last_step_.reset();
  room_since_.reset();
}

}  // namespace quorvelin::adapt::budget
