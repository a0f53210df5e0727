#pragma once
// The share session's pure rules: which profile the converter and the main track follow, how often
// the screen is polled, the converter maximum, the frame interval and the main track's encode
// decision. The session applies them again whenever their inputs change.
#include <cstdint>
#include <optional>

#include "quorvelin/adapt/budget.h"
#include "quorvelin/adapt/video_mode.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/client/options.h"
#include "quorvelin/convert/converter.h"
#include "quorvelin/protocol/messages.h"

namespace quorvelin::client::share {

using adapt::Profile;
using adapt::VideoMode;

// The video mode in force. Off only logs detected video; WholeStream (the user's "a") switches the
// whole stream to video settings; SecondTrack (the user's "b") sends the video on a second track and
// keeps the rest sharp, and needs a room that shows two video tracks.
enum class EffectiveMode : uint8_t { Off, WholeStream, SecondTrack };

// The profile of the converter and the main track. whole_stream_video: optimize for video is on or
// the mode is WholeStream (in SecondTrack the main track keeps the screen profile).
Profile pipeline_profile(bool whole_stream_video, const VideoMode& video_mode, size_t step, bool no_ladder);

// The capture poll rate under `mode`: the effective mode, or WholeStream while optimize for video is on.
uint32_t poll_fps(EffectiveMode mode, const VideoMode& video_mode, size_t step, bool no_ladder);

// 1 s / fps, never below one nanosecond, so a huge rate can neither divide by zero nor spin.
base::Duration frame_interval(uint32_t fps);

// The converter's maximum: the profile's size, bounded per axis by the room's view (1920 x 1080 until
// the room sends one). A view side of 0 bounds nothing: a room that reports no size must not shrink
// the stream to the converter's 2 x 2 floor.
convert::Size converter_max(const Profile& profile, const std::optional<protocol::Message::View>& view);

// The ladder's settings for a share, with the given budget.
adapt::budget::LadderSettings ladder_settings(double budget, bool optimize_video);

// The screen profile of a share: the user's rate (at least 1), up to 1920 x 1080, the user's bit rate.
Profile screen_profile(const Options& options);

// Whether the main track encodes this turn.
struct EncodeInputs {
  bool sending = true;
  bool spacing_ok = true;       // no encode yet, or the minimum spacing has passed
  bool picture_changed = false;
  bool size_changed = false;
  bool keyframe_requested = false;
  bool refresh_due = false;
  bool has_encoder = false;
};
bool should_encode(const EncodeInputs& in);

// 0.9 of the frame period at `fps`.
base::Duration min_spacing(uint32_t fps);

}  // namespace quorvelin::client::share
