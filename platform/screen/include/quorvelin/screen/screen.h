#pragma once
// The system's screen services as the capture library sees them: the display list, what can be
// shared, capture streams whose samples arrive on a serial queue, and the content picker.
// Backends: X11 (x11.h) and a scripted one for tests (scripted.h).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvelin/capture_system/stream.h"
#include "quorvelin/dispatch/dispatch.h"

namespace quorvelin::screen {

using capture_system::ContentFilter;
using capture_system::OutputType;
using capture_system::PointRect;
using capture_system::SystemError;

struct ModeSize {
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
};

// A loosely typed value of a sample's attachments: a number, a text, an array or a dictionary.
struct Value {
  enum class Kind { Number, Text, Array, Dictionary };
  Kind kind = Kind::Number;
  double number = 0;
  std::string text;
  std::vector<Value> items;       // an array's elements, or a dictionary's values
  std::vector<std::string> keys;  // a dictionary's keys, one for each value
  // (Keys and values apart: a pair holding the still incomplete Value is not allowed here.)

  static Value of(double n) { return Value{Kind::Number, n, {}, {}, {}}; }
  static Value of_text(std::string t) { return Value{Kind::Text, 0, std::move(t), {}, {}}; }
  static Value array(std::vector<Value> items) { return Value{Kind::Array, 0, {}, std::move(items), {}}; }
  static Value dictionary(std::vector<std::pair<std::string, Value>> f) {
    Value v{Kind::Dictionary, 0, {}, {}, {}};
    for (auto& [key, value] : f) {
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(value));
    }
    return v;
  }
  // A dictionary's entry, or null.
  const Value* field(std::string_view key) const;
};

// Attachment keys of a sample and of a rectangle's dictionary form.
inline constexpr std::string_view kStatusKey = "status";
inline constexpr std::string_view kDirtyRectsKey = "dirty_rects";
inline constexpr std::string_view kRectX = "X", kRectY = "Y", kRectWidth = "Width", kRectHeight = "Height";
Value rect_value(double x, double y, double width, double height);
// Reads a rectangle's dictionary form; nothing when it is not one.
std::optional<PointRect> read_rect(const Value& v);

// What a sample's status attachment says.
enum class FrameStatus : int64_t { Complete = 0, Idle = 1, Blank = 2, Suspended = 3, Started = 4, Stopped = 5 };

// Four-character pixel format codes.
inline constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}
inline constexpr uint32_t kPixelFormatBGRA = fourcc('B', 'G', 'R', 'A');

// An image locked for reading: rows of bytes_per_row bytes from base; byte_length bytes in all.
struct LockedImage {
  const uint8_t* base = nullptr;
  size_t width = 0;
  size_t height = 0;
  size_t bytes_per_row = 0;
  size_t byte_length = 0;
};

class ImageClaim;

class ImageBuffer {
 public:
  virtual ~ImageBuffer() = default;
  virtual uint32_t pixel_format() const = 0;
  // Locks for reading; nothing when the lock fails. Every successful lock is paired with unlock().
  virtual std::optional<LockedImage> lock_read_only() = 0;
  virtual void unlock() = 0;
  // A reference that keeps this image's pixels as they are past the sample's callback, until it is
  // let go; null when the system lends the image only for the callback. The system writes a new
  // sample into another image while this one is kept.
  virtual std::shared_ptr<ImageBuffer> retain() { return nullptr; }
  // A hold past the callback that does not stop the system from writing a later sample into the
  // image; null when the system lends the image only for the callback.
  virtual std::unique_ptr<ImageClaim> claim() { return nullptr; }
};

// A claim on a sample's image: keep() turns it into a reference as retain() gives while the image
// still holds that sample, and answers null once the system has written another into it.
class ImageClaim {
 public:
  virtual ~ImageClaim() = default;
  virtual std::shared_ptr<ImageBuffer> keep() = 0;
};

// One sample of a stream, lent to the output for the length of the callback.
struct SampleBuffer {
  bool valid = true;
  // The attachments array; its first element is the attachment dictionary.
  std::optional<std::vector<Value>> attachments;
  ImageBuffer* image = nullptr;
};

struct StreamConfiguration {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixel_format = kPixelFormatBGRA;
  std::string color_space = "sRGB";
  std::chrono::nanoseconds minimum_frame_interval{1'000'000'000 / 60};
  bool shows_cursor = false;
  int queue_depth = 4;
  bool captures_audio = false;
};

using StreamOutput = capture_system::StreamOutput<SampleBuffer>;

// A screen stream can also change its configuration while it runs.
class Stream : public capture_system::Stream<SampleBuffer> {
 public:
  virtual void update_configuration(const StreamConfiguration& configuration) = 0;
};

struct ShareableDisplay {
  uint32_t display_id = 0;
  uint32_t width = 0;   // points
  uint32_t height = 0;  // points
};
struct ShareableContent {
  std::vector<ShareableDisplay> displays;
};
using ContentAnswer = std::expected<ShareableContent, SystemError>;

// The content picker.
struct PickerConfiguration {
  uint32_t allowed_picker_modes = 0;
  bool allows_changing_selected_content = true;
};
inline constexpr uint32_t kPickerModeSingleDisplay = 16;
inline constexpr int kPickerContentStyleDisplay = 2;

class PickerObserver {
 public:
  virtual ~PickerObserver() = default;
  virtual void did_cancel() = 0;
  virtual void did_update(std::shared_ptr<const ContentFilter> filter) = 0;
  virtual void start_did_fail(const SystemError& error) = 0;
};

class Picker {
 public:
  virtual ~Picker() = default;
  virtual void set_default_configuration(const PickerConfiguration& configuration) = 0;
  virtual void set_maximum_stream_count(int count) = 0;
  virtual void add_observer(std::shared_ptr<PickerObserver> observer) = 0;
  virtual void remove_observer(const std::shared_ptr<PickerObserver>& observer) = 0;
  virtual void set_active(bool active) = 0;
  virtual void present(int content_style) = 0;
};

struct Version {
  int major = 0;
  int minor = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// The display list, capture permission, shareable content, streams and the picker of one system.
class System {
 public:
  virtual ~System() = default;
  // The name of the capture component, for descriptions.
  virtual std::string component() const = 0;
  // Whether texts for people number a display by its position in the display list (the number the
  // user chose it by) instead of the system's display number, where that number is internal.
  virtual bool numbers_displays_by_position() const { return false; }
  // The name of the system's error codes when listing displays fails.
  virtual std::string error_domain() const = 0;
  // Active displays in the system's order (at most `room`), or the system's error code.
  virtual std::expected<std::vector<uint32_t>, int64_t> active_displays(size_t room) = 0;
  virtual uint32_t main_display() = 0;
  // The display this one mirrors, 0 when it mirrors none.
  virtual uint32_t mirrors_display(uint32_t display) = 0;
  virtual bool is_builtin(uint32_t display) = 0;
  // The pixel size of the display's current mode; nothing when the display has none.
  virtual std::optional<ModeSize> display_mode(uint32_t display) = 0;
  // The display's bounds in points; all zero for an unknown display.
  virtual PointRect display_bounds(uint32_t display) = 0;

  virtual bool preflight_capture_access() = 0;
  virtual void request_capture_access() = 0;
  virtual void shareable_content(dispatch::Completer<ContentAnswer> done) = 0;
  virtual std::unique_ptr<Stream> create_stream(std::shared_ptr<const ContentFilter> filter,
                                                const StreamConfiguration& configuration,
                                                std::shared_ptr<StreamOutput> delegate) = 0;

  // The system version when it offers a content picker; nothing when it has none.
  virtual std::optional<Version> picker_version() = 0;
  virtual std::shared_ptr<Picker> shared_picker() = 0;
};

// The system this build captures from (X11 on Linux), created on first use.
System& default_system();

}  // namespace quorvelin::screen
