#pragma once
// BGRA screen frames to a bounded-size I420 picture, converting only what changed since the last
// frame and keeping the result between frames.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "quorvelin/base/rect.h"
#include "quorvelin/capture/capture.h"
#include "quorvelin/convert/planes.h"
#include "quorvelin/convert/scale.h"
#include "quorvelin/media_types/i420.h"

namespace quorvelin::convert {

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The output size for a source frame: even, aspect kept, within the maximum (and within the size in
// points when the frame carries a scale), snapped to exactly 1/2 or 1/3 when that is at most 2 % off.
Size output_size(uint32_t source_width, uint32_t source_height, bool has_scale, uint32_t max_width, uint32_t max_height,
                 float scale);

// A failure of the colour-conversion routine.
struct ColorError {
  int code = 0;
  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const ColorError&, const ColorError&) = default;
};

// Where one band of rows goes: each span starts at the band's first pixel in its plane.
struct ColorTarget {
  std::span<uint8_t> y;
  uint32_t y_stride = 0;
  std::span<uint8_t> u;
  std::span<uint8_t> v;
  uint32_t uv_stride = 0;
};

// BGRA (memory order) to planar 4:2:0, BT.601 limited range, `width` x `rows` pixels.
using ColorConvert = std::function<std::expected<void, ColorError>(
    const uint8_t* bgra, uint32_t bgra_stride, const ColorTarget& target, uint32_t width, uint32_t rows)>;

// The production routine (libyuv).
std::expected<void, ColorError> bgra_to_i420(const uint8_t* bgra, uint32_t bgra_stride, const ColorTarget& target,
                                             uint32_t width, uint32_t rows);

class Error {
 public:
  enum class Kind { Frame, TooSmall, Yuv };

  static Error frame(capture::Error error) { return Error(std::move(error)); }
  static Error too_small(uint32_t width, uint32_t height) { return Error(Size{width, height}); }
  static Error yuv(ColorError error) { return Error(std::move(error)); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const capture::Error* capture_error() const { return std::get_if<capture::Error>(&payload_); }
  const Size* too_small_size() const { return std::get_if<Size>(&payload_); }
  // The underlying cause: the colour-conversion error for Yuv, none otherwise.
  const ColorError* source() const { return std::get_if<ColorError>(&payload_); }

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  using Payload = std::variant<capture::Error, Size, ColorError>;
  explicit Error(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

// Present while the output is smaller than the source.
struct Downscale {
  scale::PlaneScaler luma;    // even source size -> output size
  scale::PlaneScaler chroma;  // half of each, rounded down; for U and V
  Planes full;                // the whole picture at the even source size
};

class Converter {
 public:
  Converter();
  explicit Converter(ColorConvert routine);

  // The whole current output after taking in `frame`.
  std::expected<media_types::I420Frame, Error> convert(const capture::Frame& frame);
  // Raises values under 2 to 2. True when the output size changed (the new output is then complete).
  bool set_max(uint32_t max_width, uint32_t max_height);
  // None before the first frame.
  std::optional<media_types::I420Frame> output() const;

 private:
  std::expected<void, Error> convert_region(const capture::Frame& frame, const capture::Rect& rect, Planes& target);
  std::expected<void, Error> convert_rows(const uint8_t* bgra, uint32_t bgra_stride, uint32_t x0, uint32_t y0,
                                          uint32_t x1, uint32_t rows, Planes& target);
  // Averages again the output pixels that read any of `rects` (source pixels, already converted).
  void downscale_region(std::span<const capture::Rect> rects);
  void make_downscale(Planes full);

  ColorConvert color_;
  std::optional<Downscale> downscale_;
  Planes output_;
  std::vector<uint8_t> scratch_;
  base::Region changed_;         // this frame's changed source pixels, reused across frames
  base::Region luma_changed_;    // and the output pixels they reach
  base::Region chroma_changed_;
  std::optional<float> source_scale_;
  uint32_t max_width_ = 1920;
  uint32_t max_height_ = 1080;
  uint32_t source_width_ = 0;
  uint32_t source_height_ = 0;
};

}  // namespace quorvelin::convert
