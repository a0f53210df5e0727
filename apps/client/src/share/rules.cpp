/*
 * Stateless rules that turn the video mode, the ladder step and the options into pipeline
 * settings. They choose the profile for the main track, how often capture is polled, the frame
 * interval and minimum spacing, the converter's maximum size, the ladder's thresholds, and whether
 * a frame turn encodes. Session calls them with its current mode, ladder level and view.
 */
#include "quorvelin/client/share/rules.h"

#include <algorithm>

namespace quorvelin::client::share {

using adapt::budget::Ladder;

Profile pipeline_profile(bool whole_stream_video, const VideoMode& video_mode, size_t step, bool no_ladder) {
  const Profile selected = video_mode.profile();
  // The selected video profile is used only for whole-stream video; otherwise the screen profile
  // is used. A screen profile is returned as it is, because the ladder applies only to video.
  const Profile profile = whole_stream_video && !selected.screen ? selected : video_mode.screen_profile();
  if (no_ladder || profile.screen) return profile;
  return Ladder::apply(step, profile);
}

uint32_t poll_fps(EffectiveMode mode, const VideoMode& video_mode, size_t step, bool no_ladder) {
  const Profile main_profile = pipeline_profile(mode == EffectiveMode::WholeStream, video_mode, step, no_ladder);
  uint32_t main = main_profile.fps;
  const bool video_selected = !video_mode.profile().screen;
  const bool track = mode == EffectiveMode::SecondTrack && video_selected;
  if (track) {
    const Profile video = video_mode.profile();
    // In second-track mode, polling must keep up with the faster of the main profile and the
    // laddered video profile.
    main = std::max(main, no_ladder ? video.fps : Ladder::apply(step, video).fps);
  }
  // Video polls at twice its rate, capped by clamping the rate to 60 before doubling and by 120.
  // For example, 30 fps polls at 60, and 60 or 90 fps poll at 120. A plain screen profile polls at
  // its own rate.
  uint32_t rate = !main_profile.screen || track ? std::min<uint32_t>(2 * std::min<uint32_t>(main, 60), 120) : main;
  return std::max<uint32_t>(rate, 1);
}

base::Duration frame_interval(uint32_t fps) {
  // A rate of 0 is treated as 1, giving one second. The floor of 1 ns keeps the cast from
  // producing a zero interval.
  const auto ns = std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<uint32_t>(fps, 1);
  return std::max<base::Duration>(std::chrono::duration_cast<base::Duration>(ns), std::chrono::nanoseconds(1));
}

convert::Size converter_max(const Profile& profile, const std::optional<protocol::Message::View>& view) {
  // With no view yet, 1920x1080 is assumed. A zero side means no limit from the view; for example,
  // a 1280x720 profile with a 1920x0 view gives 1280x720.
  const protocol::Message::View v = view.value_or(protocol::Message::View{1920, 1080});
  const uint32_t w = v.width == 0 ? profile.max_width : std::min(profile.max_width, v.width);
  const uint32_t h = v.height == 0 ? profile.max_height : std::min(profile.max_height, v.height);
  return {w, h};
}

adapt::budget::LadderSettings ladder_settings(double budget, bool optimize_video) {
  adapt::budget::LadderSettings s;
  s.down_after = std::chrono::seconds(2);
  s.up_after = std::chrono::seconds(5);
  s.cooldown = std::chrono::seconds(5);
  s.full_hold_off = std::chrono::seconds(60);
  s.budget = budget;
  s.busy_machine = 85;
  s.room_fraction = 0.7;
  s.full_fraction = 0.35;
  s.full_machine = 60;
  s.full_busy = 0.3;
  s.allow_full = optimize_video;
  return s;
}

Profile screen_profile(const Options& options) {
  return Profile{
      .fps = std::max<uint32_t>(options.fps, 1),
      .max_width = 1920,
      .max_height = 1080,
      .bitrate_kbps = options.bitrate_kbps,
      .threads = 1,
      .screen = true,
  };
}

bool should_encode(const EncodeInputs& in) {
  // Nothing is encoded while paused. Any reason to encode still has to wait for spacing_ok.
  if (!in.sending) return false;
  const bool pending = in.picture_changed || in.size_changed;
  if (pending || in.refresh_due || in.keyframe_requested) return in.spacing_ok;
  // With nothing pending, the only encode is the one that creates the first encoder.
  return !in.has_encoder && in.spacing_ok;
}

base::Duration min_spacing(uint32_t fps) {
  // Nine tenths of the frame interval; for example, 30 fps gives about 33.3 ms and a minimum
  // spacing of about 30 ms.
  return std::chrono::duration_cast<base::Duration>(frame_interval(fps) * 9 / 10);
}

}  // namespace quorvelin::client::share
