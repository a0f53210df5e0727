#pragma once
// Chooses between the screen profile (sharp text at the user's frame rate) and the video profile
// (1280x720, 30 or 60 fps, more bits, motion tuning): forced by "Optimize for video", or switched by
// the video-content detector.
#include <cstdint>
#include <optional>

#include "quorvelin/adapt/profile.h"
#include "quorvelin/capture/capture.h"
#include "quorvelin/capture/video.h"

namespace quorvelin::adapt::video_mode {

using capture::Rect;

// The video profile's fixed values.
struct VideoSettings {
  uint32_t max_width = 1280;
  uint32_t max_height = 720;
  uint32_t detected_fps = 30;   // when detection chose the video profile
  uint32_t forced_fps = 60;     // when "Optimize for video" is on
  uint32_t bitrate_kbps = 6000;       // at up to 30 fps
  uint32_t high_bitrate_kbps = 8000;  // above 30 fps
  uint32_t threads = 2;
};

class VideoMode {
 public:
  VideoMode(const Profile& screen, bool switch_on_detection, const VideoSettings& video = {})
      : video_settings_(video), screen_(screen), switch_on_detection_(switch_on_detection) {}

  Profile profile() const;

  // Each returns the new profile when the chosen one changed, else none.
  std::optional<Profile> set_forced(bool forced);
  std::optional<Profile> on_event(const capture::video::Decision& decision);

  // The video box of the last ENTER or MOVE, until the video ends.
  const std::optional<Rect>& box() const { return box_; }
  bool video_detected() const { return video_.has_value(); }
  // The detected video's standard frame rate, when known.
  std::optional<uint32_t> standard_rate() const { return video_ ? video_->rate : std::nullopt; }
  bool switch_on_detection() const { return switch_on_detection_; }
  bool forced() const { return forced_; }
  const Profile& screen_profile() const { return screen_; }

 private:
  struct Detected {
    std::optional<uint32_t> rate;
  };

  void on_box(const Rect& box, std::optional<uint32_t> rate);
  void on_cadence(std::optional<uint32_t> rate);
  void on_exit();

  VideoSettings video_settings_;
  Profile screen_;
  bool switch_on_detection_;
  bool forced_ = false;
  std::optional<Rect> box_;
  std::optional<Detected> video_;
};

}  // namespace quorvelin::adapt::video_mode

namespace quorvelin::adapt {
using video_mode::VideoMode;
}
