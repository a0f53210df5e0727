#include "quorvelin/adapt/video_mode.h"

namespace quorvelin::adapt::video_mode {

Profile VideoMode::profile() const {
  if (!forced_ && !(switch_on_detection_ && video_)) return screen_;
  const VideoSettings& v = video_settings_;
  uint32_t fps = forced_ ? v.forced_fps : v.detected_fps;
  // Half a standard rate that the profile cannot carry keeps the motion even: 50 fps video at a
  // 30 fps profile goes out at 25, 60 at 30.
  if (const auto r = standard_rate(); r && *r > fps && *r % 2 == 0 && *r / 2 <= fps) fps = *r / 2;
  return Profile{
      .fps = fps,
      .max_width = v.max_width,
      .max_height = v.max_height,
      .bitrate_kbps = fps >= 31 ? v.high_bitrate_kbps : v.bitrate_kbps,
      .threads = v.threads,
      .screen = false,
  };
}

std::optional<Profile> VideoMode::set_forced(bool forced) {
  const Profile before = profile();
  forced_ = forced;
  const Profile after = profile();
  if (after == before) return std::nullopt;
  return after;
}

void VideoMode::on_box(const Rect& box, std::optional<uint32_t> rate) {
  box_ = box;
  // A MOVE whose rate is not measured yet keeps the rate already known.
  if (!video_) video_ = Detected{rate};
  else if (rate) video_->rate = rate;
}

void VideoMode::on_cadence(std::optional<uint32_t> rate) {
  if (video_) video_->rate = rate;
}

void VideoMode::on_exit() {
  video_.reset();
  box_.reset();
}

}  // namespace quorvelin::adapt::video_mode

namespace quorvelin::adapt::video_mode {

std::optional<Profile> VideoMode::on_event(const capture::video::Decision& decision) {
  using Kind = capture::video::Decision::Kind;
  const Profile before = profile();
  switch (decision.kind) {
    case Kind::Enter:
    case Kind::Move: on_box(decision.box, decision.cadence.standard); break;
    case Kind::Cadence: on_cadence(decision.cadence.standard); break;
    case Kind::Exit: on_exit(); break;
    case Kind::Protected: break;
  }
  const Profile after = profile();
  if (after == before) return std::nullopt;
  return after;
}

}  // namespace quorvelin::adapt::video_mode
