#pragma once
// The one place that knows the concrete video encoders: the share engine and the second video track
// ask for a codec and settings and get a VideoEncoder.
#include <expected>
#include <memory>

#include "quorvelin/codec_h264/vt_encoder.h"
#include "quorvelin/media_types/media_types.h"

namespace quorvelin::codec {

// H.264 prefers the hardware engine; VP8 fills in its absent tuning options. The encoder keeps the
// settings exactly as given, since callers compare them field by field. `h264_system` is the H.264
// encoder service (the process's own unless a test gives another).
std::expected<std::unique_ptr<media_types::VideoEncoder>, media_types::CodecError> create_encoder(
    media_types::VideoCodec codec, const media_types::EncoderSettings& settings,
    codec_h264::vt_encoder::System& h264_system = codec_h264::vt_encoder::system());

}  // namespace quorvelin::codec
