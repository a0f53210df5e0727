#include "quorvelin/capture/sck.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "sck_env.h"

namespace quorvelin::capture::sck {
namespace {

using screen::FrameStatus;
using screen::Value;

constexpr int64_t kNoPermission = -3801;
constexpr int64_t kStoppedBySystem = -3821;
constexpr int64_t kStoppedFromMenuBar = -3817;

// One edge in pixels: the system's double taken to whole pixels and clamped to the u32 range.
uint32_t to_pixels(double v) { return uint32_t(std::clamp(v, 0.0, double(std::numeric_limits<uint32_t>::max()))); }

// A dirty rectangle of the system's (x, y, width, height) as whole pixels covering it. A value
// that is not finite cannot say where the change was, so it stands for the whole frame.
Rect to_rect(const screen::PointRect& r) {
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
      !std::isfinite(r.x + r.width) || !std::isfinite(r.y + r.height))
    return Rect{0, 0, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()};
  return Rect{to_pixels(std::floor(r.x)), to_pixels(std::floor(r.y)), to_pixels(std::ceil(r.x + r.width)),
              to_pixels(std::ceil(r.y + r.height))};
}

void copy_rows(uint8_t* dst, size_t dst_stride, const uint8_t* src, size_t src_stride, const Rect& r) {
  const size_t bytes = size_t{r.width()} * 4;
  for (uint32_t y = r.y0; y < r.y1; ++y)
    std::memcpy(dst + y * dst_stride + size_t(r.x0) * 4, src + y * src_stride + size_t(r.x0) * 4, bytes);
}

void record(std::vector<Rect>& pending, const Rect& r) {
  if (pending.size() < kMaxPending) pending.push_back(r);
  else pending.back() = pending.back().bounding_box(r);
}

// The stream's output and delegate: keeps each sample's image or copies its changes into the
// shared latest image (on the sample queue), and records why the stream stopped (on a system
// thread).
class ScreenOutput final : public screen::StreamOutput {
 public:
  explicit ScreenOutput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void did_output_sample(const screen::SampleBuffer& sample, screen::OutputType type) override {
    if (type != screen::OutputType::Screen) return;
    if (!sample.valid || !sample.attachments || sample.attachments->empty()) return;
    const Value& info = sample.attachments->front();
    const Value* status = info.field(screen::kStatusKey);
    if (!status || status->kind != Value::Kind::Number) return;

    bool listed = read_dirty(info);
    const double code = status->number;
    if (code != double(FrameStatus::Complete) && code != double(FrameStatus::Started)) return;

    // A counted sample that cannot be read still changed the screen: the next readable one is
    // taken whole so its changes are not lost.
    const bool carries_change = !listed || !rects_.empty();
    screen::ImageBuffer* image = sample.image;
    if (!image || image->pixel_format() != screen::kPixelFormatBGRA) {
      damage_lost_ |= carries_change;
      return;
    }
    const auto locked = image->lock_read_only();
    if (!locked) {
      damage_lost_ |= carries_change;
      return;
    }
    if (!readable(*locked)) {
      damage_lost_ |= carries_change;
      image->unlock();
      return;
    }
    if (damage_lost_) {
      listed = false;
      damage_lost_ = false;
    }
    if (!keep(*image, *locked, listed)) copy_changes(*locked, listed);
    image->unlock();
  }

  void did_stop(const screen::SystemError& error) override {
    std::string reason;
    if (error.code == kStoppedBySystem) reason = "macOS stopped the screen capture";
    else if (error.code == kStoppedFromMenuBar) reason = "screen sharing was stopped from the menu bar";
    else reason = fmt::format("screen capture stopped: {}", error.description);
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->latest.stop_reason) shared_->latest.stop_reason = std::move(reason);
    }
    shared_->changed.notify_all();
  }

 private:
  // The sample's dirty list into rects_; false when there is none (or it is not a list): the
  // whole frame counts as changed then.
  bool read_dirty(const Value& info) {
    rects_.clear();
    const Value* list = info.field(screen::kDirtyRectsKey);
    if (!list || list->kind != Value::Kind::Array) return false;
    for (const Value& item : list->items) {
      const auto r = screen::read_rect(item);
      if (!r) continue;
      const Rect px = to_rect(*r);
      if (!px.empty()) rects_.push_back(px);
    }
    return true;
  }

  static bool readable(const screen::LockedImage& img) {
    return img.width > 0 && img.height > 0 && img.base && img.width <= std::numeric_limits<uint32_t>::max() / 4 &&
           img.height <= std::numeric_limits<uint32_t>::max() && img.bytes_per_row >= img.width * 4 &&
           img.height <= img.byte_length / img.bytes_per_row;
  }

  // Takes the sample as the newest picture without copying it, when the system lets it be
  // claimed and its rows are as a frame's; false when it must be copied.
  bool keep(screen::ImageBuffer& image, const screen::LockedImage& lent, bool listed) {
    if (lent.bytes_per_row != lent.width * 4) return false;
    auto claim = image.claim();  // the one it replaces goes after the lock below: declared first
    if (!claim) return false;
    {
      std::lock_guard lock(shared_->mutex);
      Latest& l = shared_->latest;
      const bool whole = resize(l, lent) || !listed;
      if (!whole && rects_.empty()) return true;  // nothing changed: not counted, nobody woken
      std::swap(l.claim, claim);
      l.claim_lost = false;
      l.image_behind = true;
      record_changes(l, whole);
    }
    shared_->changed.notify_all();
    return true;
  }

  void copy_changes(const screen::LockedImage& img, bool listed) {
    {
      std::lock_guard lock(shared_->mutex);
      Latest& l = shared_->latest;
      const bool whole = resize(l, img) || !listed;
      if (!whole && rects_.empty()) return;  // nothing changed: not counted, nobody woken
      if (l.image.size() != size_t(l.width) * 4 * l.height) l.image.assign(size_t(l.width) * 4 * l.height, 0);
      // Behind a kept sample, every part may be old; the lent image is a whole picture.
      const Rect all = Rect::whole(l.width, l.height);
      const bool copy_all = whole || l.image_behind;
      for (const Rect& r : copy_all ? std::span<const Rect>(&all, 1) : std::span<const Rect>(rects_)) {
        const Rect c = r.clamped(l.width, l.height);
        if (!c.empty()) copy_rows(l.image.data(), size_t(l.width) * 4, img.base, img.bytes_per_row, c);
      }
      l.image_behind = false;
      l.claim.reset();
      l.claim_lost = false;
      record_changes(l, whole);
    }
    shared_->changed.notify_all();
  }

  // A new size starts over: true when the sample is taken whole for it.
  static bool resize(Latest& l, const screen::LockedImage& img) {
    const auto width = uint32_t(img.width), height = uint32_t(img.height);
    if (width == l.width && height == l.height) return false;
    l.width = width;
    l.height = height;
    l.pending.clear();
    l.resized = true;
    return true;
  }

  void record_changes(Latest& l, bool whole) {
    const Rect all = Rect::whole(l.width, l.height);
    for (const Rect& r : whole ? std::span<const Rect>(&all, 1) : std::span<const Rect>(rects_)) {
      const Rect c = r.clamped(l.width, l.height);
      if (!c.empty()) record(l.pending, c);
    }
    l.captures += 1;
  }

  std::vector<Rect> rects_;  // the current sample's dirty list, kept for its capacity
  std::shared_ptr<Shared> shared_;
  bool damage_lost_ = false;  // touched only on the sample queue
};

}  // namespace

screen::StreamConfiguration Sck::configuration(uint32_t width, uint32_t height) {
  screen::StreamConfiguration c;
  c.width = width;
  c.height = height;
  c.pixel_format = screen::kPixelFormatBGRA;
  c.color_space = "sRGB";
  c.minimum_frame_interval = std::chrono::nanoseconds(1'000'000'000 / 60);
  c.shows_cursor = false;
  c.queue_depth = 4;
  c.captures_audio = false;
  return c;
}

std::expected<std::unique_ptr<Sck>, Error> Sck::start(std::shared_ptr<const screen::ContentFilter> filter,
                                                      DisplayKind kind, uint32_t display, uint32_t width,
                                                      uint32_t height, std::optional<float> fixed_scale,
                                                      std::string name, std::optional<PickerSession> session,
                                                      const Env& env) {
  // A failure ends the picker session (the session's destructor) with everything else created here.
  if (width == 0 || height == 0) return std::unexpected(Error::unavailable("the display can't be shared right now"));
  screen::System& system = detail::system_of(env);
  std::unique_ptr<Sck> s(new Sck());
  s->system_ = &system;
  s->clock_ = &detail::clock_of(env);
  s->timing_ = env.timing;
  s->shared_ = std::make_shared<Shared>();
  s->output_ = std::make_shared<ScreenOutput>(s->shared_);
  s->queue_ = std::make_shared<dispatch::SerialQueue>(std::string(kScreenQueueLabel));
  s->stream_ = system.create_stream(filter, configuration(width, height), s->output_);
  auto release = [&] {
    s->stream_.reset();
    s->output_.reset();
    s->queue_.reset();
  };
  if (auto added = s->stream_->add_output(s->output_, screen::OutputType::Screen, s->queue_); !added) {
    const std::string why = capture_system::describe(added.error(), capture_system::kOutputRefused);
    release();
    return std::unexpected(Error::backend(fmt::format("screen capture: {}", why)));
  }
  dispatch::Completion<std::optional<screen::SystemError>> started;
  s->stream_->start(started.completer());
  auto answer = started.wait_for(env.timing.start_wait);
  if (!answer) {
    release();
    return std::unexpected(Error::backend("screen capture didn't start"));
  }
  if (*answer) {
    const auto error = **answer;
    release();
    if (error.code == kNoPermission) return std::unexpected(Error::permission_denied());
    return std::unexpected(Error::backend(fmt::format("screen capture didn't start: {}", error.description)));
  }
  s->description_ = fmt::format("{} at {}\u00d7{} ({})", name, width, height, system.component());
  s->next_size_check_ = s->clock_->now() + env.timing.size_check;
  s->mode_width_ = width;
  s->mode_height_ = height;
  s->kind_ = kind;
  s->display_ = display;
  s->fixed_scale_ = fixed_scale;
  s->filter_ = std::move(filter);
  if (session) s->picker_session_.emplace(std::move(*session));
  return s;
}

std::expected<std::unique_ptr<Sck>, Error> Sck::create(size_t index, const Env& env) {
  screen::System& system = detail::system_of(env);
  auto ids = display_ids(env);
  if (!ids) return std::unexpected(ids.error());
  if (index >= ids->size()) return std::unexpected(Error::invalid_config("no such display"));
  const uint32_t display = (*ids)[index];

  if (!system.preflight_capture_access()) {
    system.request_capture_access();
    return std::unexpected(Error::permission_denied());
  }

  dispatch::Completion<screen::ContentAnswer> listed;
  system.shareable_content(listed.completer());
  auto content = listed.wait_for(env.timing.content_wait);
  if (!content) return std::unexpected(Error::backend("the system didn't list what can be shared"));
  if (!*content) {
    if (content->error().code == kNoPermission) return std::unexpected(Error::permission_denied());
    return std::unexpected(Error::backend(fmt::format("listing what can be shared: {}", content->error().description)));
  }
  bool shareable = false;
  for (const auto& d : (*content)->displays) shareable |= d.display_id == display;
  if (!shareable) return std::unexpected(Error::unavailable("the display can't be shared right now"));

  auto filter = std::make_shared<screen::ContentFilter>();
  filter->display_id = display;
  filter->content_rect = system.display_bounds(display);
  const std::string name = system.is_builtin(display)
                               ? std::string("built-in display")
                               : fmt::format("display {}", system.numbers_displays_by_position() ? uint64_t{index}
                                                                                                 : uint64_t{display});
  const auto mode = system.display_mode(display).value_or(screen::ModeSize{});
  return start(std::move(filter), DisplayKind::ByNumber, display, mode.pixel_width, mode.pixel_height, std::nullopt,
               name, std::nullopt, env);
}

Sck::~Sck() {
  if (picker_session_) {
    std::lock_guard lock(PICKED.mutex);
    if (PICKED.filter == filter_) PICKED.filter.reset();  // a later picked source may own it by now
  }
  if (stream_) {
    dispatch::Completion<std::optional<screen::SystemError>> stopped;
    stream_->stop(stopped.completer());
    stopped.wait_for(timing_.stop_wait);
  }
  shared_.reset();
  stream_.reset();
  output_.reset();
  queue_.reset();
  shown_.release();
  image_.clear();
  picker_session_.reset();
}

FrameResult Sck::next_frame(base::Duration wait) {
  if (kind_ == DisplayKind::ByNumber) {
    const auto now = clock_->now();
    if (now >= next_size_check_) {
      next_size_check_ = now + timing_.size_check;
      const auto mode = system_->display_mode(display_);
      if (mode && mode->pixel_width && mode->pixel_height &&
          (mode->pixel_width != mode_width_ || mode->pixel_height != mode_height_)) {
        mode_width_ = mode->pixel_width;
        mode_height_ = mode->pixel_height;
        stream_->update_configuration(configuration(mode_width_, mode_height_));
      }
    }
  }

  const auto deadline = base::os_deadline(*clock_, clock_->now() + wait);
  std::unique_lock lock(shared_->mutex);
  Latest& l = shared_->latest;
  KeptImage kept;
  for (bool timed_out = false;;) {
    if (l.stop_reason) return std::unexpected(Error::unavailable(*l.stop_reason));
    if (l.captures > 0 && !l.claim_lost) {
      if (!l.claim) break;  // copied
      kept = keep_claimed(l);
      if (kept) break;
      // The system is writing a newer sample over the claimed one: it comes next.
      l.claim.reset();
      l.claim_lost = true;
    }
    if (timed_out) return std::optional<Frame>{};
    timed_out = shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout;
  }

  const bool first = width_ == 0;
  const bool whole = l.resized || first || l.width != width_ || l.height != height_;
  if (whole) {
    if (!first) restarts_ += 1;
    width_ = l.width;
    height_ = l.height;
    rescale();
    dirty_.assign(1, Rect::whole(width_, height_));
  } else {
    dirty_ = l.pending;
  }
  const size_t stride = size_t(width_) * 4;
  if (kept) {
    l.claim.reset();
    shown_ = std::move(kept);
  } else {
    // After a kept frame image_ lags by more than the pending changes.
    const bool copy_all = whole || shown_;
    if (copy_all) image_.assign(stride * height_, 0);
    const Rect all = Rect::whole(width_, height_);
    for (const Rect& r : copy_all ? std::span<const Rect>(&all, 1) : std::span<const Rect>(dirty_))
      copy_rows(image_.data(), stride, l.image.data(), stride, r);
    shown_.release();
  }
  merged_ = l.captures;
  l.captures = 0;
  l.resized = false;
  l.pending.clear();
  lock.unlock();

  Frame frame;
  frame.pixels = shown_ ? std::span<const uint8_t>(shown_.pixels().base, stride * height_)
                        : std::span<const uint8_t>(image_);
  frame.width = width_;
  frame.height = height_;
  frame.stride = width_ * 4;
  frame.dirty = dirty_;
  frame.captured_at = clock_->now();
  frame.scale = scale_;
  return std::optional<Frame>(frame);
}

// The claimed picture as a kept reference, locked for reading; empty when the system has written
// over it.
KeptImage Sck::keep_claimed(const Latest& l) {
  auto reference = l.claim->keep();
  if (!reference) return {};
  const auto pixels = reference->lock_read_only();
  if (!pixels) return {};
  KeptImage kept(std::move(reference), *pixels);
  if (!pixels->base || pixels->width != l.width || pixels->height != l.height ||
      pixels->bytes_per_row != size_t(l.width) * 4 || pixels->byte_length < pixels->bytes_per_row * l.height)
    return {};
  return kept;
}

// The pixels per point of a new size.
void Sck::rescale() {
  if (kind_ != DisplayKind::ByNumber) {
    scale_ = fixed_scale_;
    return;
  }
  scale_.reset();
  const double points = system_->display_bounds(display_).width;
  if (points > 0) {
    const double ratio = double(width_) / points;
    if (ratio > double(1.01f)) scale_ = float(ratio);
  }
}

Activity Sck::activity() const {
  Activity a;
  a.changed = dirty_;
  a.width = width_;
  a.height = height_;
  a.merged = merged_;
  a.protected_content = false;
  return a;
}

}  // namespace quorvelin::capture::sck
