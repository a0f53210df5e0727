#pragma once
// When a refresh keyframe is due: once the picture has settled after a change that a keyframe has not
// yet covered cleanly, at a bounded rate, and in any case after a long stretch without one.
#include <chrono>
#include <cstdint>
#include <optional>

#include "quorvelin/base/clock.h"

namespace quorvelin::adapt::refresh {

using base::Duration;
using base::Instant;

struct KeyframeRefresh {
  std::optional<Instant> last_change;
  std::optional<Instant> last_keyframe;
  double change_fraction = 0.01;  // of the picture area: a smaller change does not count
  Duration settle = std::chrono::milliseconds(1500);
  Duration repeat = std::chrono::seconds(3);
  Duration max_interval = std::chrono::seconds(30);
  bool clean = true;  // the last keyframe shows the picture as it is now

  bool due(Instant now) const;

  // Notes a converted frame whose changed rects cover `changed_area` pixels (capped at the picture);
  // only a change of more than the change fraction of the picture counts.
  void note_change(Instant now, uint64_t changed_area, uint64_t picture_area);

  // Notes a keyframe sent.
  void note_keyframe(Instant now);
};

}  // namespace quorvelin::adapt::refresh
