#pragma once
// The second video track: encodes the video region of the converted picture with its own encoder, at
// the video profile, while the rest of the screen goes out on the main track.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "quorvelin/adapt/profile.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/capture/capture.h"
#include "quorvelin/convert/region.h"
#include "quorvelin/media_types/i420.h"
#include "quorvelin/media_types/media_types.h"

namespace quorvelin::adapt::video_track {

using base::Duration;
using base::Instant;
using capture::Rect;
using media_types::CodecError;
using media_types::EncodeResult;
using media_types::EncoderSettings;
using media_types::Pts;
using media_types::VideoCodec;
using media_types::VideoEncoder;
using video_mode::Profile;

using media_types::Vp8Tuning;

// Makes an encoder for a codec; the share engine passes the codec library's factory.
using EncoderFactory =
    std::function<std::expected<std::unique_ptr<VideoEncoder>, CodecError>(VideoCodec, EncoderSettings)>;

// An idle track keeps its encoder this long, so a region that comes back soon resumes cheaply.
inline constexpr Duration kDropEncoderAfter = std::chrono::seconds(10);

class VideoTrack {
 public:
  // Encoders come from the codec library's factory.
  VideoTrack(VideoCodec codec, const Vp8Tuning& vp8);
  VideoTrack(VideoCodec codec, const Vp8Tuning& vp8, EncoderFactory create_encoder);

  // Crops `region` (output pixels, inside the output, at least 2x2) out of the converter's output,
  // scaled down to the profile's maximum size, and encodes it. A keyframe is forced after the region
  // moved or resized, after the track was idle, and after a keyframe request. On failure the track
  // keeps what it owed: the next call forces the same keyframe.
  EncodeResult encode(const media_types::I420Frame& output, const Rect& region, const Profile& profile, Pts pts);

  // The region is gone: the next encode starts with a keyframe; after 10 s the encoder is dropped.
  void idle(Instant now);

  // The room asked for a keyframe on this track.
  void request_keyframe() { keyframe_pending_ = true; }

  const VideoEncoder* encoder() const { return encoder_.get(); }
  bool active() const { return active_; }

 private:
  convert::region::RegionCrop crop_;
  std::optional<Instant> idle_since_;
  std::unique_ptr<VideoEncoder> encoder_;
  Vp8Tuning vp8_;
  EncoderFactory create_encoder_;
  bool active_ = false;
  Rect region_{};
  VideoCodec codec_;
  bool keyframe_pending_ = false;
};

}  // namespace quorvelin::adapt::video_track

namespace quorvelin::adapt {
using video_track::VideoTrack;
}
