#pragma once
// Decides from change rectangles and luma samples when part of the shared screen plays video, and
// reports where, at what frame-rate class, and when it stops. Platform-free and single-threaded.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvelin/base/clock.h"
#include "quorvelin/capture/capture.h"
#include "quorvelin/capture/luma.h"

namespace quorvelin::capture::video {

// Box similarity: every edge of b within 8 pixels of a's, or b inside a grown by 8 with at least
// two thirds of a's area. False when b is empty.
bool covers(const Rect& a, const Rect& b);

// The box of a capture's changed rectangles: the largest one grown by its neighbours within 16
// pixels (up to 64 rectangles), or the bounding box of all of them (65 or more).
Rect change_box(std::span<const Rect> changed);

// The standard rate (24, 25, 30, 50, 60) within 8 % of `fps`, nearest first, lower on a tie.
std::optional<uint32_t> standard_rate(double fps);

struct Cadence {
  std::optional<uint32_t> standard;
  double fps = 0;
  bool from_updates = false;

  std::string to_string() const;
  friend bool operator==(const Cadence&, const Cadence&) = default;
};

enum class ExitReason { NoSignal, ProtectedContent, SizeChanged };

struct Decision {
  enum class Kind { Enter, Move, Cadence, Exit, Protected };

  Kind kind = Kind::Enter;
  base::Duration t{};     // since the detector started
  Rect box;               // Enter, Move
  bool full_screen = false;
  video::Cadence cadence;  // Enter, Move, Cadence
  ExitReason reason = ExitReason::NoSignal;
  bool on = false;  // Protected

  std::string to_string() const;
};

// How the luma inside a change box changed since the previous capture.
struct LumaChange {
  enum class Kind { Unmeasured, Still, Local, Shifted };
  Kind kind = Kind::Unmeasured;
  float match = 0;  // Shifted only: the largest fraction of changed rows a vertical shift explains

  friend bool operator==(const LumaChange&, const LumaChange&) = default;
};

// The luma change classifier and its state from capture to capture. All tables are made once.
class LumaState {
 public:
  static constexpr uint32_t kMaxRows = 2160;

  LumaState();

  struct Result {
    LumaChange change;
    bool clear_box = false;  // Still: the capture counts as no change
  };
  // `box` in capture pixels; capture size from the Activity.
  Result classify(const Rect& box, uint32_t capture_width, uint32_t capture_height,
                  const std::optional<LumaView>& luma);
  void clear_previous_box() { previous_box_ = Rect{}; }

 private:
  struct Signature {
    uint32_t f[5];
  };
  LumaChange compare(uint32_t n, uint32_t h, bool wide, uint32_t run);
  bool unchanged(uint32_t n, bool wide, uint32_t run) const;
  void mark_changed_rows(uint32_t n, int fields, int64_t tolerance);
  int64_t coarse_shift(uint32_t n, uint32_t h);
  float shift_match(uint32_t n, int64_t coarse, int fields, int64_t tolerance) const;

  std::vector<Signature> previous_rows_;
  std::vector<Signature> current_rows_;
  std::vector<Signature> previous_smoothed_;
  std::vector<Signature> current_smoothed_;
  std::vector<uint32_t> changed_rows_;  // capacity kMaxRows, never grown
  std::vector<uint32_t> previous_coarse_;
  std::vector<uint32_t> current_coarse_;
  Rect previous_box_;
  uint32_t previous_width_ = 0;
  uint32_t previous_height_ = 0;
};

// The video box being tracked.
struct Active {
  std::optional<uint32_t> reported;
  std::optional<std::pair<std::optional<uint32_t>, base::Instant>> pending;
  base::Instant last_good{};
  base::Instant window_start{};
  base::Instant last_change{};
  std::optional<std::pair<Rect, base::Instant>> candidate;
  Rect box;
  uint64_t count = 0;
  bool from_updates = false;

  // The rate over the counting window, once it is 3 s long.
  std::optional<Cadence> long_cadence() const;
  // The long cadence when its class has held for 1.5 s and differs from the reported one.
  std::optional<Cadence> settled_change(base::Instant now);
};

class VideoDetector {
 public:
  static constexpr size_t kHistory = 128;

  static VideoDetector starting_at(base::Instant start);

  // Once per frame tick: the activity of the frame that came on this tick (none without a frame) and
  // the converted luma plane. At most one decision.
  std::optional<Decision> on_capture(base::Instant now, const std::optional<Activity>& activity,
                                     const std::optional<LumaView>& luma);

  struct Status {
    Cadence cadence;
    Rect box;
    std::optional<std::string_view> reason;  // none: the box is eligible
  };
  Status status(base::Instant now) const;

  const std::optional<Active>& active() const { return active_; }

 private:
  explicit VideoDetector(base::Instant start) : start_(start) {}

  struct Record {
    bool filled = false;
    LumaChange kind;
    base::Instant time{};
    Rect change_box;
    Rect moved_box;
    uint32_t merged = 0;
  };

  void reset(uint32_t width, uint32_t height);
  Decision decision(Decision::Kind kind, base::Instant now) const;
  Decision box_decision(Decision::Kind kind, base::Instant now, const Rect& box, const Cadence& cadence) const;
  Active make_active(base::Instant now, const Rect& box, const Cadence& cadence) const;
  std::optional<Decision> follow_size(base::Instant now, const std::optional<Activity>& activity);
  Record remember(base::Instant now, const std::optional<Activity>& activity, const std::optional<LumaView>& luma);
  bool protection_recent(base::Instant now) const;
  std::optional<Decision> protection_change(base::Instant now, bool recent);
  std::optional<Decision> lose_signal(base::Instant now);
  std::optional<Decision> follow_box(base::Instant now, const Status& s, const Record& record);

  base::Instant start_;
  uint32_t capture_width_ = 0;
  uint32_t capture_height_ = 0;
  std::array<Record, kHistory> history_{};
  size_t next_ = 0;
  std::optional<base::Instant> first_capture_;
  std::optional<base::Instant> protected_seen_;
  bool protected_on_ = false;
  std::optional<Active> active_;
  LumaState luma_;
};

}  // namespace quorvelin::capture::video

// Decisions and cadences are logged in their display form.
template <>
struct fmt::formatter<quorvelin::capture::video::Cadence> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvelin::capture::video::Cadence& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quorvelin::capture::video::Decision> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvelin::capture::video::Decision& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
  }
};
