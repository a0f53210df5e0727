#pragma once
// What the screen and the sound capture share: the system's errors, what a capture attaches to, and
// a stream whose samples arrive on a serial queue. Each backend names its own sample type.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelin/dispatch/dispatch.h"

namespace quorvelin::capture_system {

// An error as the system reports it: a numeric code and its description.
struct SystemError {
  int64_t code = 0;
  std::string description;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

// The error's description for people; `fallback` when the system failed without saying why (no
// error, or one with an empty description).
std::string describe(const std::optional<SystemError>& error, std::string_view fallback);
// The fallback when adding a stream output failed without a reason.
inline constexpr std::string_view kOutputRefused = "the system refused the stream output";

// A rectangle in points (the system's logical units).
struct PointRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PointRect&, const PointRect&) = default;
};

// What to capture: a display, and for picked content the rectangle and scale the picker chose.
struct ContentFilter {
  uint32_t display_id = 0;
  PointRect content_rect;
  float point_pixel_scale = 1.0f;
  // A whole display.
  static ContentFilter of_display(uint32_t id) {
    ContentFilter filter;
    filter.display_id = id;
    return filter;
  }
  friend bool operator==(const ContentFilter&, const ContentFilter&) = default;
};

enum class OutputType { Screen = 0, Audio = 1 };

// Receives a stream's samples (on the queue given with add_output) and its stop notice (on a
// system thread).
template <typename Sample>
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample(const Sample& sample, OutputType type) = 0;
  virtual void did_stop(const SystemError& error) = 0;
};

template <typename Sample>
class Stream {
 public:
  // Releasing a stream stops it without waiting; callbacks may still be running or queued.
  virtual ~Stream() = default;
  // The error is empty when the system failed without saying why.
  virtual std::expected<void, std::optional<SystemError>> add_output(std::shared_ptr<StreamOutput<Sample>> output,
                                                                     OutputType type,
                                                                     std::shared_ptr<dispatch::SerialQueue> queue) = 0;
  // Answers nothing when the capture runs, else why it did not start.
  virtual void start(dispatch::Completer<std::optional<SystemError>> done) = 0;
  virtual void stop(dispatch::Completer<std::optional<SystemError>> done) = 0;
};

}  // namespace quorvelin::capture_system
