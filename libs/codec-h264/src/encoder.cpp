/*
 * Chooses and drives the H.264 encoder behind the VideoEncoder interface. with_settings tries the
 * hardware engine when the System's hardware probe succeeded, and otherwise builds a software
 * encoder whose backend text carries the reason. While hardware is in use, encode and configure
 * watch for codec failures and for runs of frames with no output. Either case calls fall_back,
 * which swaps in a software vt_encoder::Encoder with the current settings, and the failed frame or
 * settings change is then retried on software.
 */
#include "quorvelin/codec_h264/encoder.h"

#include <fmt/format.h>

#include "quorvelin/base/debug.h"

namespace quorvelin::codec_h264 {

// Both probes are queried before the test, so both run on the first call even when hardware works;
// the error joins the two reasons only when both failed.
std::expected<void, std::string> encoder_available(vt_encoder::System& system) {
  const auto& hardware = system.hardware_name();
  const auto& software = system.software();
  if (hardware || software) return {};
  return std::unexpected(fmt::format("{}; {}", hardware.error(), software.error()));
}

namespace encoder {
namespace {

using media_types::VideoCodec;

// After this many hardware frames in a row without output the hardware engine counts as failed,
// as the probe does; otherwise the room would see the picture freeze for good.
constexpr int kSilentLimit = 4;

// Rejects odd or tiny sizes: 640x480 passes, while 641x480 and 0x0 fail with invalid_settings.
std::expected<void, CodecError> check_size(const EncoderSettings& s) {
  if (s.width < 2 || s.height < 2 || s.width % 2 != 0 || s.height % 2 != 0)
    return std::unexpected(CodecError::invalid_settings("width and height must be even and at least 2"));
  return {};
}

std::string software_text(vt_encoder::System& system) {
  return fmt::format("software: {}", system.backend().software_encoder_name());
}

// Only the codec's own failures move the share to the software encoder; a caller's mistake
// (wrong frame size, bad settings) would fail there just the same.
bool hardware_fault(const CodecError& e) { return e.is<CodecError::Codec>(); }

}  // namespace

// The size is checked before any probe runs. A failed hardware probe, or a hardware session that
// fails to open, gives the reason text passed to software(), so the backend string says why
// hardware is not used.
std::expected<Encoder, CodecError> Encoder::with_settings(EncoderSettings settings, vt_encoder::System& system) {
  if (auto ok = check_size(settings); !ok) return std::unexpected(ok.error());
  const auto& name = system.hardware_name();
  std::string reason;
  if (name) {
    auto hw = vt_encoder::Encoder::create(system.backend(), settings, false);
    if (hw) return Encoder(system, std::move(*hw), fmt::format("hardware: {}", *name), true);
    reason = hw.error().to_string();
  } else {
    reason = name.error();
  }
  return software(std::move(settings), std::move(reason), system);
}

std::expected<Encoder, CodecError> Encoder::software(EncoderSettings settings, std::optional<std::string> reason,
                                                     vt_encoder::System& system) {
  if (auto ok = check_size(settings); !ok) return std::unexpected(ok.error());
  if (!system.software()) return std::unexpected(CodecError::unsupported("encode", VideoCodec::H264));
  auto sw = vt_encoder::Encoder::create(system.backend(), std::move(settings), true);
  if (!sw) return std::unexpected(sw.error());
  std::string backend = software_text(system);
  if (reason) backend = fmt::format("{} (no hardware: {})", backend, *reason);
  return Encoder(system, std::move(*sw), std::move(backend), false);
}

// Opens the software encoder with the current settings. encoder_, the backend text and the
// hardware flag change only after that succeeds. The silent counter restarts.
std::expected<void, CodecError> Encoder::fall_back(const CodecError& cause) {
  if (!system_->software()) return std::unexpected(CodecError::unsupported("encode", VideoCodec::H264));
  auto sw = vt_encoder::Encoder::create(system_->backend(), encoder_.settings(), true);
  if (!sw) return std::unexpected(sw.error());
  encoder_ = std::move(*sw);
  backend_ = fmt::format("{} (the hardware encoder failed: {})", software_text(*system_), cause.to_string());
  hardware_ = false;
  silent_frames_ = 0;
  return {};
}

std::string Encoder::debug() const {
  return fmt::format("H264Encoder {{ backend: {}, .. }}", base::debug_quote(backend_));
}

media_types::EncodeResult Encoder::encode(const media_types::I420Frame& frame, media_types::Pts pts,
                                          bool force_keyframe) {
  // Software results pass straight through; only hardware results are checked for faults or
  // silence.
  if (!hardware_) return encoder_.encode(frame, pts, force_keyframe);
  auto out = encoder_.encode(frame, pts, force_keyframe);
  std::optional<CodecError> failure;
  if (!out) {
    if (!hardware_fault(out.error())) return out;
    failure = out.error();
  } else if (!out->has_value()) {
    // Counts consecutive empty outputs: the first three are returned empty, and the fourth
    // (kSilentLimit) becomes a codec error that triggers the fall back.
    if (++silent_frames_ < kSilentLimit) return out;
    failure = vt_encoder::codec_error(fmt::format("no output for {} frames", kSilentLimit));
  } else {
    silent_frames_ = 0;
    return out;
  }
  if (auto moved = fall_back(*failure); !moved) return std::unexpected(moved.error());
  // The same frame is re-encoded on software as a forced keyframe, so decoding can restart from
  // it.
  return encoder_.encode(frame, pts, true);
}

std::expected<void, CodecError> Encoder::configure(EncoderSettings settings) {
  if (auto ok = check_size(settings); !ok) return std::unexpected(ok.error());
  auto done = encoder_.configure(settings);
  // Success, software mode or a non-codec error is returned unchanged. Only a hardware codec
  // failure moves to software, which opens with the old settings and is then given the new ones.
  if (done || !hardware_ || !hardware_fault(done.error())) return done;
  if (auto moved = fall_back(done.error()); !moved) return std::unexpected(moved.error());
  return encoder_.configure(std::move(settings));
}

}  // namespace encoder
}  // namespace quorvelin::codec_h264
