#include "quorvelin/adapt/refresh.h"

#include <algorithm>

namespace quorvelin::adapt::refresh {

bool KeyframeRefresh::due(Instant now) const {
  const bool quiet = !last_change || now - *last_change >= settle;
  const auto keyframe_older_than = [&](Duration d) { return last_keyframe && now - *last_keyframe >= d; };
  return (quiet && (!clean || keyframe_older_than(repeat))) || keyframe_older_than(max_interval);
}

void KeyframeRefresh::note_change(Instant now, uint64_t changed_area, uint64_t picture_area) {
  const uint64_t area = std::min(changed_area, picture_area);
  if (static_cast<double>(area) > change_fraction * static_cast<double>(picture_area)) {
    last_change = now;
    clean = false;
  }
}

void KeyframeRefresh::note_keyframe(Instant now) {
  last_keyframe = now;
  clean = true;
}

}  // namespace quorvelin::adapt::refresh
