#pragma once
// The system screen source: a display's capture stream, the content picker and the display list.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/capture/capture.h"
#include "quorvelin/screen/screen.h"

namespace quorvelin::capture {

// The application's reverse-DNS identifier and the label of the screen sample queue.
inline constexpr std::string_view kApplicationId = "org.quorvelin.client";
inline constexpr std::string_view kScreenQueueLabel = "org.quorvelin.client.screen";

// How long the screen source waits for the system.
struct Timing {
  base::Duration content_wait = std::chrono::seconds(10);
  base::Duration start_wait = std::chrono::seconds(10);
  base::Duration stop_wait = std::chrono::seconds(2);
  base::Duration picker_slice = std::chrono::milliseconds(200);
  base::Duration size_check = std::chrono::seconds(1);
};

// What a screen source runs on. Unset members mean the real system, the steady clock and the
// process environment; tests replace them.
struct Env {
  screen::System* system = nullptr;
  base::Clock* clock = nullptr;
  Timing timing;
  // The value of QUORVELIN_NO_PICKER: null when unset.
  std::function<const char*()> no_picker_variable;
};

// True when the system's content picker chooses what to share: the system has one (its version is
// 14.0 or later) and QUORVELIN_NO_PICKER is unset, empty or not valid UTF-8.
bool display_picked_by_system(const Env& env = {});

// The screen source for display `index`, or, when the system picks, the picked content; `cancel`
// is asked every picker slice whether the user gave up.
std::expected<std::unique_ptr<CaptureSource>, Error> native_or_cancel(size_t index, const std::function<bool()>& cancel,
                                                                      const Env& env = {});

// The displays the application offers, main display first.
std::expected<std::vector<DisplayInfo>, Error> displays(const Env& env = {});

namespace sck {

// Active displays that mirror no other, the main display first, the rest in the system's order.
std::expected<std::vector<uint32_t>, Error> display_ids(const Env& env = {});

// A sample's image the system lets the source keep past the callback, locked for reading until it
// is let go.
class KeptImage {
 public:
  KeptImage() = default;
  KeptImage(std::shared_ptr<screen::ImageBuffer> image, const screen::LockedImage& pixels)
      : image_(std::move(image)), pixels_(pixels) {}
  KeptImage(KeptImage&& other) noexcept { *this = std::move(other); }
  KeptImage& operator=(KeptImage&& other) noexcept {
    std::swap(image_, other.image_);
    std::swap(pixels_, other.pixels_);
    other.release();
    return *this;
  }
  ~KeptImage() { release(); }
  void release() {
    if (image_) image_->unlock();
    image_.reset();
    pixels_ = {};
  }
  explicit operator bool() const { return image_ != nullptr; }
  const screen::LockedImage& pixels() const { return pixels_; }

 private:
  std::shared_ptr<screen::ImageBuffer> image_;
  screen::LockedImage pixels_;
};

// The latest captured state, filled on the sample queue and drained by next_frame. A sample the
// system lets the source keep is kept as it is; one lent only for its callback is copied into
// `image`.
struct Latest {
  // The newest picture when the last sample could be kept: a claim the system may still write a
  // later sample over, turned into a reference when the frame is taken.
  std::unique_ptr<screen::ImageClaim> claim;
  bool claim_lost = false;     // written over: the frame waits for the sample that did it
  std::vector<uint8_t> image;  // the newest picture when the last sample was copied
  bool image_behind = false;   // a claimed sample came after what `image` holds
  std::vector<Rect> pending;   // at most kMaxPending
  std::optional<std::string> stop_reason;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t captures = 0;
  bool resized = false;
};
inline constexpr size_t kMaxPending = 32;

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  Latest latest;
};

// The picker's answer.
struct PickCancelled {};
struct PickFailed {
  std::string text;
};
using Picked = std::variant<std::shared_ptr<const screen::ContentFilter>, PickCancelled, PickFailed>;

// Hands the first picker answer to the waiting source; later ones are dropped.
class PickerObserver final : public screen::PickerObserver {
 public:
  explicit PickerObserver(dispatch::Completer<Picked> sender) : sender_(std::move(sender)) {}
  void did_cancel() override { report(PickCancelled{}); }
  void did_update(std::shared_ptr<const screen::ContentFilter> filter) override { report(std::move(filter)); }
  void start_did_fail(const screen::SystemError& error) override { report(PickFailed{error.description}); }

 private:
  void report(Picked answer);
  std::mutex mutex_;
  std::optional<dispatch::Completer<Picked>> sender_;
};

// The picker and its observer, kept while a picked capture runs.
class PickerSession {
 public:
  PickerSession(std::shared_ptr<screen::Picker> picker, std::shared_ptr<screen::PickerObserver> observer)
      : picker_(std::move(picker)), observer_(std::move(observer)) {}
  PickerSession(PickerSession&& other) noexcept
      : picker_(std::move(other.picker_)), observer_(std::move(other.observer_)) {}
  PickerSession& operator=(PickerSession&&) = delete;
  ~PickerSession() { end(); }
  // Removes the observer, deactivates the picker and lets go of both.
  void end();

 private:
  std::shared_ptr<screen::Picker> picker_;
  std::shared_ptr<screen::PickerObserver> observer_;
};

// The content picked by the last picked source that started and is still open.
struct PickedSlot {
  std::mutex mutex;
  std::shared_ptr<const screen::ContentFilter> filter;
};
extern PickedSlot PICKED;

// A new reference to the picked content, or null.
std::shared_ptr<const screen::ContentFilter> picked_filter();

enum class DisplayKind { ByNumber, Picked };

class Sck final : public CaptureSource {
 public:
  // The display at `index` of display_ids().
  static std::expected<std::unique_ptr<Sck>, Error> create(size_t index, const Env& env = {});
  // What the user picks in the system's picker.
  static std::expected<std::unique_ptr<Sck>, Error> new_picked(const std::function<bool()>& cancel,
                                                               const Env& env = {});
  // The start both of them end in.
  static std::expected<std::unique_ptr<Sck>, Error> start(std::shared_ptr<const screen::ContentFilter> filter,
                                                          DisplayKind kind, uint32_t display, uint32_t width,
                                                          uint32_t height, std::optional<float> fixed_scale,
                                                          std::string name, std::optional<PickerSession> session,
                                                          const Env& env = {});
  static screen::StreamConfiguration configuration(uint32_t width, uint32_t height);

  ~Sck() override;
  Sck(const Sck&) = delete;
  Sck& operator=(const Sck&) = delete;

  FrameResult next_frame(base::Duration wait) override;
  std::string description() const override { return description_; }
  Activity activity() const override;
  uint64_t restarts() const override { return restarts_; }

 private:
  Sck() = default;
  static KeptImage keep_claimed(const Latest& l);
  void rescale();

  screen::System* system_ = nullptr;
  base::Clock* clock_ = nullptr;
  Timing timing_;
  std::vector<uint8_t> image_;
  KeptImage shown_;  // the last frame's pixels when its sample was kept; image_ then lags
  std::vector<Rect> dirty_;
  std::string description_;
  DisplayKind kind_ = DisplayKind::ByNumber;
  uint32_t display_ = 0;
  std::optional<float> fixed_scale_;
  std::optional<float> scale_;
  base::Instant next_size_check_{};
  std::shared_ptr<const screen::ContentFilter> filter_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<screen::Stream> stream_;
  std::shared_ptr<screen::StreamOutput> output_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  uint32_t mode_width_ = 0, mode_height_ = 0;
  uint64_t restarts_ = 0;
  std::optional<PickerSession> picker_session_;
  uint32_t width_ = 0, height_ = 0;
  uint32_t merged_ = 0;
};

}  // namespace sck
}  // namespace quorvelin::capture
