#include "rate_control.h"

#include <algorithm>
#include <cmath>

namespace quorvelin::videoenc {
namespace {

// A first keyframe of a screen costs about a bit per pixel around quantizer 26; only the first frame
// of a session uses this guess, every later one what the frames before cost.
constexpr double kKeyBitsPerPixelAtQp0 = 24.0;
// A frame that is not a keyframe codes what changed; until one has been seen, assume an eighth.
constexpr double kInterShareOfKey = 1.0 / 8;
// A keyframe leaves this much of the bucket for the frames after it.
constexpr double kKeyShareOfBucket = 0.8;
// A keyframe is a still screen's refresh while the frames since the keyframe before cost less than
// this share of it: a blinking cursor or a ticking clock, not a scroll or a video.
constexpr double kStillShareOfKey = 1.0 / 16;
// How fast other frames steer the bucket back to half a second: this share of the difference a frame.
constexpr double kSteer = 0.25;

int quantizer(double qp, int floor) { return std::clamp(static_cast<int>(std::ceil(qp)), floor, RateControl::kMaxQp); }

}  // namespace

RateControl::RateControl(int64_t bits_per_second, double fps, int64_t pixels)
    : rate_(std::max<int64_t>(bits_per_second, 1)),
      fps_(std::max(fps, 1.0)),
      pixels_(std::max<int64_t>(pixels, 1)),
      level_(kStartSeconds * static_cast<double>(rate_)) {}

void RateControl::set_rate(int64_t bits_per_second) {
  rate_ = std::max<int64_t>(bits_per_second, 1);
  const double second = static_cast<double>(rate_);
  level_ = started_ ? std::min(level_, kKeySeconds * second) : kStartSeconds * second;
}

void RateControl::set_fps(double fps) { fps_ = std::max(fps, 1.0); }

double RateControl::key_steps_per_halving() const {
  if (!key_last_ || !key_before_ || std::abs(key_last_->qp - key_before_->qp) < 2) return 6;
  const double halvings = std::log2(key_before_->bits / key_last_->bits) / (key_last_->qp - key_before_->qp);
  if (!(halvings > 0)) return 6;
  return std::clamp(1 / halvings, 4.0, 24.0);
}

int RateControl::plan(double seconds, bool keyframe) {
  const double second = static_cast<double>(rate_);
  const double gap = last_time_ ? std::clamp(seconds - *last_time_, 0.0, kKeySeconds) : 0.0;
  if (!last_time_ || seconds > *last_time_) last_time_ = seconds;
  level_ = std::min(kKeySeconds * second, level_ + second * gap);

  const double nominal = second / fps_;
  if (keyframe) {
    const double budget = std::max(kKeyShareOfBucket * level_, nominal);
    if (key_last_) {
      const bool still = inter_bits_since_key_ < kStillShareOfKey * key_last_->bits;
      return quantizer(key_last_->qp + key_steps_per_halving() * std::log2(key_last_->bits / budget),
                       still ? kMinStillKeyQp : kMinQp);
    }
    return quantizer(6 * std::log2(kKeyBitsPerPixelAtQp0 * static_cast<double>(pixels_) / budget), kMinQp);
  }
  // Its share of the time since the last frame (at most a second), steered towards half a second on
  // hand; beyond that the rest is kept for keyframes. Never more than is on hand.
  const double share = second * std::clamp(gap, 1.0 / fps_, 1.0);
  const double steer = kSteer * (std::min(level_, second) - second / 2);
  const double budget = std::max(std::min(share + steer, level_), share / 4);
  double cost = kInterShareOfKey * kKeyBitsPerPixelAtQp0 * static_cast<double>(pixels_);
  if (inter_cost_) cost = *inter_cost_;
  else if (key_last_) cost = kInterShareOfKey * key_last_->bits * std::exp2(key_last_->qp / 6.0);
  return quantizer(6 * std::log2(cost / budget), kMinInterQp);
}

void RateControl::spent(int64_t bits, int qp, bool keyframe) {
  started_ = true;
  level_ -= static_cast<double>(bits);
  const double b = static_cast<double>(std::max<int64_t>(bits, 8));
  if (keyframe) {
    key_before_ = key_last_;
    key_last_ = Sample{b, qp};
    inter_bits_since_key_ = 0;
    return;
  }
  inter_bits_since_key_ += b;
  // Changes differ from frame to frame: half the last frame, half the history.
  const double cost = b * std::exp2(qp / 6.0);
  inter_cost_ = inter_cost_ ? (*inter_cost_ + cost) / 2 : cost;
}

}  // namespace quorvelin::videoenc
