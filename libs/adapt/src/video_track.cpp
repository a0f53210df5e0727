#include "quorvelin/adapt/video_track.h"

#include <utility>

#include "quorvelin/base/invariant.h"
#include "quorvelin/codec/factory.h"

namespace quorvelin::adapt::video_track {

VideoTrack::VideoTrack(VideoCodec codec, const Vp8Tuning& vp8)
    : VideoTrack(codec, vp8, [](VideoCodec c, EncoderSettings s) { return quorvelin::codec::create_encoder(c, s); }) {}

VideoTrack::VideoTrack(VideoCodec codec, const Vp8Tuning& vp8, EncoderFactory create_encoder)
    : vp8_(vp8), create_encoder_(std::move(create_encoder)), codec_(codec) {}

EncodeResult VideoTrack::encode(const media_types::I420Frame& output, const Rect& region, const Profile& profile,
                                Pts pts) {
  base::invariant(region.x1 <= output.width && region.y1 <= output.height && region.x0 + 2 <= region.x1 &&
                      region.y0 + 2 <= region.y1,
                  "video track region must lie inside the picture and be at least 2x2");
  idle_since_.reset();
  const bool force_keyframe = (active_ && region != region_) || keyframe_pending_;

  const media_types::I420Frame picture = crop_.crop(output, region, profile.max_width, profile.max_height);
  EncoderSettings settings{
      .vp8 = vp8_,
      .width = picture.width,
      .height = picture.height,
      .fps = profile.fps,
      .bitrate_kbps = profile.bitrate_kbps,
      .threads = profile.threads,
  };
  if (!encoder_) {
    auto made = create_encoder_(codec_, settings);
    if (!made) return std::unexpected(std::move(made.error()));
    base::invariant(*made != nullptr, "encoder factory returned no encoder");
    encoder_ = std::move(*made);
  } else if (encoder_->settings() != settings) {
    if (auto done = encoder_->configure(settings); !done) return std::unexpected(std::move(done.error()));
  }

  EncodeResult result = encoder_->encode(picture, pts, force_keyframe);
  // Only an encode that went through settles the keyframe owed and the region it was owed for.
  if (result) {
    keyframe_pending_ = false;
    active_ = true;
    region_ = region;
  }
  return result;
}

void VideoTrack::idle(Instant now) {
  if (!idle_since_) {
    idle_since_ = now;
    keyframe_pending_ = true;
  }
  active_ = false;
  if (encoder_ && now - *idle_since_ >= kDropEncoderAfter) encoder_.reset();
}

}  // namespace quorvelin::adapt::video_track
