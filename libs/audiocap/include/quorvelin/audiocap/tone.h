#pragma once
// A test signal in place of the computer's sound: 440 Hz left, 660 Hz right, amplitude 0.5, handed out
// in 20 ms frames of 48 kHz stereo as they fall due on the monotonic clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "quorvelin/base/clock.h"

namespace quorvelin::audiocap {

class Tone {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // `wall` gives the capture times; unset, the system's wall clock. Tests that drive `clock` by hand
  // pass one that follows it, so the RTP times do not depend on how fast the machine runs.
  explicit Tone(base::Clock& clock = base::SteadyClock::instance(), WallClock wall = {});

  // Writes the next due frame into out (exactly 1920 samples) and returns its wall-clock capture
  // time; nothing when out has another size or no frame is due yet. A late caller catches up.
  std::optional<std::chrono::system_clock::time_point> read_frame(std::span<float> out);

 private:
  friend struct ToneTestAccess;
  base::Clock* clock_;
  WallClock wall_;
  base::Instant start_;
  uint64_t produced_ = 0;
};

}  // namespace quorvelin::audiocap
