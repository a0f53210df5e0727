#pragma once
// The vocabulary every screen source shares: rectangles, the lent frame, the change summary, the
// source interface, the capture error and the display description.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvelin/base/clock.h"
#include "quorvelin/base/rect.h"

namespace quorvelin::capture {

// A rectangle in frame pixels, end-exclusive.
using Rect = base::Rect;

// One captured BGRA image, lent by its source until the next call on that source.
struct Frame {
  std::span<const uint8_t> pixels;  // height rows of stride bytes, B,G,R,A
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;              // always width * 4
  std::span<const Rect> dirty;      // changed since the previous frame; whole frame on the first
  base::Instant captured_at{};
  std::optional<float> scale;       // pixels per point, only when above 1.01
};

// What changed in the last frame, lent by the source until its next next_frame call.
struct Activity {
  std::span<const Rect> changed;
  std::span<const Rect> moved;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t merged = 0;
  bool protected_content = false;
};

struct DisplayInfo {
  std::string name;
  size_t index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool main = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The one error type of screen capture.
class Error {
 public:
  enum class Kind { InvalidConfig, InvalidFrame, Unsupported, Unavailable, Backend, PermissionDenied, Cancelled };

  static Error invalid_config(std::string_view what) { return Error(Kind::InvalidConfig, std::string(what)); }
  static Error invalid_frame(std::string_view what) { return Error(Kind::InvalidFrame, std::string(what)); }
  static Error unsupported() { return Error(Kind::Unsupported, {}); }
  static Error unavailable(std::string what) { return Error(Kind::Unavailable, std::move(what)); }
  static Error backend(std::string what) { return Error(Kind::Backend, std::move(what)); }
  static Error permission_denied() { return Error(Kind::PermissionDenied, {}); }
  static Error cancelled() { return Error(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  // The payload text; empty for the variants without one.
  const std::string& payload() const { return payload_; }
  bool has_payload() const;

  std::string to_string() const;  // display text
  std::string debug() const;      // variant name, then the quoted payload in parentheses if any

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

using FrameResult = std::expected<std::optional<Frame>, Error>;

// Every screen source: owned as std::unique_ptr<CaptureSource>, driven from one thread.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // A frame, nothing when no new image came within `wait`, or an error. A zero wait never blocks.
  virtual FrameResult next_frame(base::Duration wait) = 0;
  // Names the source for the log; fixed at creation.
  virtual std::string description() const = 0;
  // The change summary of the last frame handed out (empty lists before the first).
  virtual Activity activity() const = 0;
  // Whole-image re-reads caused by a change of the captured size after the first frame.
  virtual uint64_t restarts() const = 0;
};

}  // namespace quorvelin::capture
