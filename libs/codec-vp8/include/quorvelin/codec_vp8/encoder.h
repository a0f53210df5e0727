#pragma once
// VP8 over libvpx, tuned for a live screen: constant bit rate, real-time deadline, no look-ahead,
// millisecond time stamps, capped-quantizer refresh keyframes and a kept copy of the last keyframe.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <vpx/vpx_encoder.h>

#include "quorvelin/media_types/encoder.h"

namespace quorvelin::codec_vp8 {

// Every tuning option already resolved.
struct Params {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitrate_kbps = 0;
  int32_t cpu_used = 8;
  uint32_t threads = 1;
  uint32_t static_threshold = 100;
  uint32_t refresh_max_q = 20;
  bool screen_content = true;

  // Absent options take cpu_used 8, static_threshold 100, refresh_max_q 20, screen content on.
  static Params resolve(const media_types::EncoderSettings& settings);
};

class Error {
 public:
  struct InvalidSettings {
    std::string_view message;  // static text
  };
  struct SizeMismatch {
    media_types::CodecError::Size got;
    media_types::CodecError::Size want;
  };
  struct Vpx {
    std::string_view op;  // static text
    std::string message;
  };
  using Variant = std::variant<InvalidSettings, SizeMismatch, Vpx>;

  Error(InvalidSettings v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  Error(SizeMismatch v) : v_(std::move(v)) {}     // NOLINT
  Error(Vpx v) : v_(std::move(v)) {}              // NOLINT

  const Variant& variant() const { return v_; }
  media_types::CodecError to_codec_error() const;
  std::string to_string() const { return to_codec_error().to_string(); }

 private:
  Variant v_;
};

// Status 0 is success; otherwise the library's text for the status, followed by " (detail)" when a
// context is given and the library has a detail text for it.
std::expected<void, Error> check(std::string_view op, const vpx_codec_ctx_t* ctx, vpx_codec_err_t status);

class Encoder final : public media_types::VideoEncoder {
 public:
  static std::expected<Encoder, Error> create(const Params& params);
  // Resolves the absent options, maps the error and keeps the settings exactly as given.
  static std::expected<Encoder, media_types::CodecError> from_settings(const media_types::EncoderSettings& settings);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder() override;

  std::string debug() const override;
  media_types::VideoCodec codec() const override { return media_types::VideoCodec::Vp8; }
  const media_types::EncoderSettings& settings() const override { return settings_; }
  std::expected<void, media_types::CodecError> configure(media_types::EncoderSettings settings) override;
  media_types::EncodeResult encode(const media_types::I420Frame& frame, media_types::Pts pts,
                                   bool force_keyframe) override;
  media_types::EncodeResult encode_refresh(const media_types::I420Frame& frame, media_types::Pts pts) override;
  std::optional<std::span<const uint8_t>> repeat_keyframe() const override;

  struct State;

 private:
  friend struct EncoderTestAccess;
  Encoder(std::unique_ptr<State> state, media_types::EncoderSettings settings);

  std::expected<std::optional<media_types::EncodedFrame>, Error> encode_inner(const media_types::I420Frame& frame,
                                                                              media_types::Pts pts, bool force);
  std::expected<void, Error> apply_config();
  std::expected<void, Error> restore_max_q();

  // libvpx keeps a pointer to the configuration it was given, so the state (which owns it) lives on
  // the heap at a fixed address for the life of its context.
  std::unique_ptr<State> state_;
  media_types::EncoderSettings settings_;
};

}  // namespace quorvelin::codec_vp8
