#pragma once
// A scripted system for tests: displays, answers, samples, stops and picker callbacks are all set
// or triggered by the test, including late and missing answers.
#include <mutex>
#include <vector>

#include "quorvelin/screen/screen.h"

namespace quorvelin::screen {

// How a scripted completion answers.
enum class Answer {
  Now,      // at once, on the calling thread
  Never,    // kept unanswered; the test may answer late with the kept completer
  Dropped,  // the completer is dropped unanswered
};

struct ScriptedDisplay {
  uint32_t id = 0;
  bool main = false;
  uint32_t mirrors = 0;
  bool builtin = false;
  std::optional<ModeSize> mode;
  PointRect bounds;
};

// A BGRA (or other) image whose lock can fail.
class ScriptedImage final : public ImageBuffer {
 public:
  ScriptedImage(size_t width, size_t height, size_t bytes_per_row, uint32_t format = kPixelFormatBGRA);
  // Sets pixel (x, y) to the four bytes of `bgra` (B in the low byte).
  void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t bgra);
  uint32_t pixel(uint32_t x, uint32_t y) const;

  uint32_t pixel_format() const override { return format; }
  std::optional<LockedImage> lock_read_only() override;
  void unlock() override { ++unlocks; }
  // When `keepable`, a reference that does not own the image (the test keeps it alive and leaves
  // it unchanged while kept); otherwise null, as for an image lent only for the callback.
  std::shared_ptr<ImageBuffer> retain() override;
  // When `keepable`, a claim that always becomes such a reference.
  std::unique_ptr<ImageClaim> claim() override;

  size_t width, height, bytes_per_row;
  uint32_t format;
  std::vector<uint8_t> bytes;
  bool lock_fails = false;
  bool null_base = false;
  std::optional<size_t> reported_length;  // overrides the byte length the lock reports
  int locks = 0, unlocks = 0;
  bool keepable = false;
  int retains = 0;
};

// Builds the attachments of a sample: a status and, when given, a dirty-rect attachment.
std::vector<Value> sample_attachments(std::optional<Value> status, std::optional<Value> dirty_rects);
Value dirty_rect_list(const std::vector<PointRect>& rects);

class ScriptedSystem;

class ScriptedStream final : public Stream {
 public:
  std::expected<void, std::optional<SystemError>> add_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                             std::shared_ptr<dispatch::SerialQueue> queue) override;
  void start(dispatch::Completer<std::optional<SystemError>> done) override;
  void update_configuration(const StreamConfiguration& configuration) override;
  void stop(dispatch::Completer<std::optional<SystemError>> done) override;
  ~ScriptedStream() override;

  // Test side. Delivers a sample on the output's queue and waits until the callback ran.
  void deliver(const SampleBuffer& sample, OutputType type = OutputType::Screen);
  // The system stops the stream: the stop notice comes on the calling thread.
  void stop_with(const SystemError& error);

  std::shared_ptr<const ContentFilter> filter;
  StreamConfiguration configuration;
  std::vector<StreamConfiguration> updates;
  std::shared_ptr<StreamOutput> delegate;
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<dispatch::SerialQueue> queue;
  OutputType output_type = OutputType::Audio;
  dispatch::Completer<std::optional<SystemError>> start_completer, stop_completer;
  bool started = false, stopped = false;
  bool* destroyed_flag = nullptr;

 private:
  friend class ScriptedSystem;
  ScriptedSystem* system_ = nullptr;
};

class ScriptedPicker final : public Picker {
 public:
  void set_default_configuration(const PickerConfiguration& configuration) override;
  void set_maximum_stream_count(int count) override;
  void add_observer(std::shared_ptr<PickerObserver> observer) override;
  void remove_observer(const std::shared_ptr<PickerObserver>& observer) override;
  void set_active(bool active) override;
  void present(int content_style) override;

  // Calls in order, as text ("configure modes=16 changing=0", "max 1", "add", "remove", "active 1",
  // "present 2").
  std::vector<std::string> calls() const;
  // The observers currently added.
  std::vector<std::shared_ptr<PickerObserver>> observers() const;
  // Called after present(), on the presenting thread: lets a test answer at once.
  std::function<void(PickerObserver&)> on_present;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<PickerObserver>> observers_;
};

class ScriptedSystem final : public System {
 public:
  std::string component() const override { return component_name; }
  std::string error_domain() const override { return domain; }
  std::expected<std::vector<uint32_t>, int64_t> active_displays(size_t room) override;
  uint32_t main_display() override;
  uint32_t mirrors_display(uint32_t display) override;
  bool is_builtin(uint32_t display) override;
  std::optional<ModeSize> display_mode(uint32_t display) override;
  PointRect display_bounds(uint32_t display) override;
  bool preflight_capture_access() override { return access_granted; }
  void request_capture_access() override { ++access_requests; }
  void shareable_content(dispatch::Completer<ContentAnswer> done) override;
  std::unique_ptr<Stream> create_stream(std::shared_ptr<const ContentFilter> filter,
                                        const StreamConfiguration& configuration,
                                        std::shared_ptr<StreamOutput> delegate) override;
  std::optional<Version> picker_version() override { return version; }
  std::shared_ptr<Picker> shared_picker() override { return picker; }

  // The last stream created and still alive, or null.
  ScriptedStream* stream();
  // Sets the mode size of a display (as a mode change would).
  void set_mode(uint32_t display, ModeSize mode);

  std::string component_name = "ScreenCaptureKit";
  std::string domain = "CGError";
  std::vector<ScriptedDisplay> displays;  // in the system's order
  std::optional<int64_t> list_error;
  bool access_granted = true;
  int access_requests = 0;

  // Shareable content: by default every display, at its bounds' size.
  Answer content_answer = Answer::Now;
  std::optional<ContentAnswer> content;
  dispatch::Completer<ContentAnswer> content_completer;

  std::optional<std::optional<SystemError>> add_output_error;  // set: add_output fails with it
  Answer start_answer = Answer::Now;
  std::optional<SystemError> start_error;
  Answer stop_answer = Answer::Now;
  int streams_created = 0;
  // The completers of unanswered starts and stops, kept past their stream for late answers.
  dispatch::Completer<std::optional<SystemError>> kept_start, kept_stop;

  std::optional<Version> version;
  std::shared_ptr<ScriptedPicker> picker;

 private:
  friend class ScriptedStream;
  std::mutex mutex_;
  ScriptedStream* live_ = nullptr;
};

}  // namespace quorvelin::screen
