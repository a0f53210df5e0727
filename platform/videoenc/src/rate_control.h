#pragma once
// Rate control of the software H.264 session by the clock, not by the frame count.
//
// A screen share encodes only when something changed: many frames a second while scrolling, one
// keyframe every few seconds on a still screen. A rate control that gives every frame 1/fps of the
// bit rate starves a keyframe after a quiet spell (the screen never sharpens) and leaves bits unused
// when frames come slower than the nominal rate. This one keeps a bucket that fills with the bit rate
// as time passes and empties by what each frame costs, and picks each frame's quantizer from what the
// frame may spend and what the last frames of its kind cost:
// - a keyframe may spend most of what the last few quiet seconds left unused, so a still screen's
//   refresh comes out sharp while the average stays within the bit rate;
// - other frames get their share of the time since the previous frame, more while the bucket holds
//   more than half a second of bits and less while it holds less, so the rate stays on target;
// - no frame goes below the quality floor's quantizer: past it a screen is as sharp as it needs to
//   be and more bits are waste;
// - except a still screen's refresh: the same picture sent again, with next to nothing coded since
//   the keyframe before. Dense small text is still soft at the floor, and the quiet seconds that the
//   refresh covers have paid for a finer one, so it may go down to a lower floor while its budget
//   allows. Moving content, and the keyframe after a change that cost more than a small share of
//   it, keep the floor.
#include <cstdint>
#include <optional>

namespace quorvelin::videoenc {

class RateControl {
 public:
  static constexpr int kMinQp = 18;  // the quality floor of keyframes: most still text is sharp here
  // The floor of a still screen's refresh: one-pixel strokes of dense text decode within a grey level
  // or two here.
  static constexpr int kMinStillKeyQp = 12;
  // The floor of the other frames: content that moves needs less, and a scroll that is already at
  // its floor sends no more than it needs.
  static constexpr int kMinInterQp = 22;
  static constexpr int kMaxQp = 51;
  // Bits on hand at the start: half a second's worth, so that the first keyframe, which has no
  // history to size it by, stays a modest burst on a lossy start.
  static constexpr double kStartSeconds = 0.5;
  static constexpr double kKeySeconds = 3;    // unused bits a keyframe can draw on: three seconds' worth

  RateControl(int64_t bits_per_second, double fps, int64_t pixels);

  void set_rate(int64_t bits_per_second);
  void set_fps(double fps);

  // The quantizer for the frame at `seconds` (presentation time), keyframe or not.
  int plan(double seconds, bool keyframe);
  // What the planned frame cost.
  void spent(int64_t bits, int qp, bool keyframe);

  double level() const { return level_; }

 private:
  struct Sample {
    double bits = 0;
    int qp = 0;
  };
  // Quantizer steps that halve a keyframe's size, from the last two keyframes when they differ
  // enough (a still screen's refreshes are the same picture); six, the codec's rule, otherwise.
  double key_steps_per_halving() const;

  int64_t rate_;
  double fps_;
  int64_t pixels_;
  double level_;
  bool started_ = false;
  std::optional<double> last_time_;
  std::optional<Sample> key_last_, key_before_;
  std::optional<double> inter_cost_;  // bits at quantizer 0 (doubling every 6 steps down), averaged
  double inter_bits_since_key_ = 0;   // what the frames after the last keyframe cost
};

}  // namespace quorvelin::videoenc
