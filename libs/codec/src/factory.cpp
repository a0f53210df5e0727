#include "quorvelin/codec/factory.h"

#include "quorvelin/codec_h264/encoder.h"
#include "quorvelin/codec_vp8/encoder.h"

namespace quorvelin::codec {

std::expected<std::unique_ptr<media_types::VideoEncoder>, media_types::CodecError> create_encoder(
    media_types::VideoCodec codec, const media_types::EncoderSettings& settings,
    codec_h264::vt_encoder::System& h264_system) {
  switch (codec) {
    case media_types::VideoCodec::H264: {
      auto made = codec_h264::encoder::Encoder::with_settings(settings, h264_system);
      if (!made) return std::unexpected(made.error());
      return std::make_unique<codec_h264::encoder::Encoder>(std::move(*made));
    }
    case media_types::VideoCodec::Vp8: {
      // Resolves cpu_used 8, static_threshold 100, refresh_max_q 20 and screen content on when
      // absent, and keeps the caller's settings as they were given.
      auto made = codec_vp8::Encoder::from_settings(settings);
      if (!made) return std::unexpected(made.error());
      return std::make_unique<codec_vp8::Encoder>(std::move(*made));
    }
  }
  return std::unexpected(media_types::CodecError::unsupported("encode", codec));
}

}  // namespace quorvelin::codec
