#pragma once
// The interface behind which every video encoder sits, with the settings it is made with and the
// frame it lends out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quorvelin/media_types/codec.h"
#include "quorvelin/media_types/error.h"
#include "quorvelin/media_types/i420.h"

namespace quorvelin::media_types {

// VP8's tuning options; absent ones take the encoder's defaults.
struct Vp8Tuning {
  std::optional<int32_t> cpu_used{};           // absent: 8
  std::optional<uint32_t> static_threshold{};  // absent: 100
  std::optional<uint32_t> refresh_max_q{};     // quantizer cap for refresh keyframes; absent: 20
  std::optional<bool> screen_content{};        // absent: on
  bool operator==(const Vp8Tuning&) const = default;
};

struct EncoderSettings {
  Vp8Tuning vp8{};  // the H.264 encoder ignores these

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;  // H.264 only
  uint32_t bitrate_kbps = 0;
  uint32_t threads = 1;

  bool operator==(const EncoderSettings&) const = default;
};

// One encoded frame; data belongs to the encoder and is valid until its next call.
struct EncodedFrame {
  std::span<const uint8_t> data;
  bool keyframe = false;
};

// Presentation times, at the precision the capture gives them.
using Pts = std::chrono::nanoseconds;

// An encode may give no frame (held back or nothing produced): that is not an error.
using EncodeResult = std::expected<std::optional<EncodedFrame>, CodecError>;

// Used by one thread at a time; every call runs on the caller's thread.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  virtual std::string debug() const = 0;
  virtual VideoCodec codec() const = 0;
  virtual const EncoderSettings& settings() const = 0;
  virtual std::expected<void, CodecError> configure(EncoderSettings settings) = 0;
  virtual EncodeResult encode(const I420Frame& frame, Pts pts, bool force_keyframe) = 0;

  virtual std::pair<uint32_t, uint32_t> size() const { return {settings().width, settings().height}; }

  virtual std::expected<void, CodecError> reconfigure(uint32_t width, uint32_t height) {
    EncoderSettings next = settings();
    next.width = width;
    next.height = height;
    return configure(std::move(next));
  }

  virtual EncodeResult encode_refresh(const I420Frame& frame, Pts pts) { return encode(frame, pts, true); }

  // The bytes of the last keyframe, for a room that missed it; none unless the encoder keeps them.
  virtual std::optional<std::span<const uint8_t>> repeat_keyframe() const { return std::nullopt; }

  // A description of what really encodes (for example a hardware or software engine); none by default.
  virtual std::optional<std::string> backend() const { return std::nullopt; }
};

}  // namespace quorvelin::media_types
