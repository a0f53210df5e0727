#pragma once
// The H.264 video encoder: the hardware engine when the system has one, else the software encoder;
// a hardware failure while sharing moves it to software for good, re-encoding the failed frame as a
// keyframe so the room sees no gap.
#include <expected>
#include <optional>
#include <string>

#include "quorvelin/codec_h264/vt_encoder.h"
#include "quorvelin/media_types/media_types.h"

namespace quorvelin::codec_h264 {

// Whether either encoder works, or "{hardware reason}; {software reason}".
std::expected<void, std::string> encoder_available(vt_encoder::System& system = vt_encoder::system());

namespace encoder {

using media_types::CodecError;
using media_types::EncoderSettings;

class Encoder final : public media_types::VideoEncoder {
 public:
  static std::expected<Encoder, CodecError> with_settings(EncoderSettings settings,
                                                          vt_encoder::System& system = vt_encoder::system());
  static std::expected<Encoder, CodecError> software(EncoderSettings settings, std::optional<std::string> reason,
                                                     vt_encoder::System& system = vt_encoder::system());

  // Replaces the hardware session by a software one; on failure nothing changes.
  std::expected<void, CodecError> fall_back(const CodecError& cause);

  std::string debug() const override;
  media_types::VideoCodec codec() const override { return media_types::VideoCodec::H264; }
  const EncoderSettings& settings() const override { return encoder_.settings(); }
  std::expected<void, CodecError> configure(EncoderSettings settings) override;
  media_types::EncodeResult encode(const media_types::I420Frame& frame, media_types::Pts pts,
                                   bool force_keyframe) override;
  std::optional<std::string> backend() const override { return backend_; }

  bool hardware() const { return hardware_; }

 private:
  Encoder(vt_encoder::System& system, vt_encoder::Encoder encoder, std::string backend, bool hardware)
      : system_(&system), encoder_(std::move(encoder)), backend_(std::move(backend)), hardware_(hardware) {}

  vt_encoder::System* system_;
  vt_encoder::Encoder encoder_;
  std::string backend_;
  bool hardware_;
  int silent_frames_ = 0;  // hardware frames in a row that gave no output
};

}  // namespace encoder
}  // namespace quorvelin::codec_h264
