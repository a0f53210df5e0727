#include "quorvelin/screen/scripted.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quorvelin::screen {

ScriptedImage::ScriptedImage(size_t w, size_t h, size_t bpr, uint32_t fmt_code)
    : width(w), height(h), bytes_per_row(bpr), format(fmt_code), bytes(h * bpr, 0) {}

void ScriptedImage::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t bgra) {
  for (uint32_t y = y0; y < y1 && y < height; ++y)
    for (uint32_t x = x0; x < x1 && x < width; ++x) std::memcpy(&bytes[y * bytes_per_row + x * 4], &bgra, 4);
}

uint32_t ScriptedImage::pixel(uint32_t x, uint32_t y) const {
  uint32_t v;
  std::memcpy(&v, &bytes[y * bytes_per_row + x * 4], 4);
  return v;
}

std::shared_ptr<ImageBuffer> ScriptedImage::retain() {
  if (!keepable) return nullptr;
  ++retains;
  return std::shared_ptr<ImageBuffer>(this, [](ImageBuffer*) {});
}

std::unique_ptr<ImageClaim> ScriptedImage::claim() {
  struct Claim final : ImageClaim {
    explicit Claim(ScriptedImage& image) : image(image) {}
    std::shared_ptr<ImageBuffer> keep() override { return image.retain(); }
    ScriptedImage& image;
  };
  if (!keepable) return nullptr;
  return std::make_unique<Claim>(*this);
}

std::optional<LockedImage> ScriptedImage::lock_read_only() {
  if (lock_fails) return std::nullopt;
  ++locks;
  return LockedImage{null_base ? nullptr : bytes.data(), width, height, bytes_per_row,
                     reported_length.value_or(bytes.size())};
}

std::vector<Value> sample_attachments(std::optional<Value> status, std::optional<Value> dirty_rects) {
  std::vector<std::pair<std::string, Value>> fields;
  if (status) fields.emplace_back(std::string(kStatusKey), std::move(*status));
  if (dirty_rects) fields.emplace_back(std::string(kDirtyRectsKey), std::move(*dirty_rects));
  return {Value::dictionary(std::move(fields))};
}

Value dirty_rect_list(const std::vector<PointRect>& rects) {
  std::vector<Value> items;
  for (const auto& r : rects) items.push_back(rect_value(r.x, r.y, r.width, r.height));
  return Value::array(std::move(items));
}

// --- stream

std::expected<void, std::optional<SystemError>> ScriptedStream::add_output(std::shared_ptr<StreamOutput> out,
                                                                           OutputType type,
                                                                           std::shared_ptr<dispatch::SerialQueue> q) {
  if (system_->add_output_error) return std::unexpected(*system_->add_output_error);
  output = std::move(out);
  output_type = type;
  queue = std::move(q);
  return {};
}

void ScriptedStream::start(dispatch::Completer<std::optional<SystemError>> done) {
  switch (system_->start_answer) {
    case Answer::Now:
      started = !system_->start_error;
      done(system_->start_error);
      break;
    case Answer::Never:
      start_completer = done;
      system_->kept_start = done;
      break;
    case Answer::Dropped: break;
  }
}

void ScriptedStream::update_configuration(const StreamConfiguration& c) { updates.push_back(c); }

void ScriptedStream::stop(dispatch::Completer<std::optional<SystemError>> done) {
  stopped = true;
  switch (system_->stop_answer) {
    case Answer::Now: done(std::nullopt); break;
    case Answer::Never:
      stop_completer = done;
      system_->kept_stop = done;
      break;
    case Answer::Dropped: break;
  }
}

ScriptedStream::~ScriptedStream() {
  if (destroyed_flag) *destroyed_flag = true;
  std::lock_guard lock(system_->mutex_);
  if (system_->live_ == this) system_->live_ = nullptr;
}

void ScriptedStream::deliver(const SampleBuffer& sample, OutputType type) {
  auto out = output;
  queue->sync([&] { out->did_output_sample(sample, type); });
}

void ScriptedStream::stop_with(const SystemError& error) { delegate->did_stop(error); }

// --- picker

void ScriptedPicker::set_default_configuration(const PickerConfiguration& c) {
  std::lock_guard lock(mutex_);
  calls_.push_back(
      fmt::format("configure modes={} changing={}", c.allowed_picker_modes, int(c.allows_changing_selected_content)));
}
void ScriptedPicker::set_maximum_stream_count(int count) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("max {}", count));
}
void ScriptedPicker::add_observer(std::shared_ptr<PickerObserver> observer) {
  std::lock_guard lock(mutex_);
  calls_.push_back("add");
  observers_.push_back(std::move(observer));
}
void ScriptedPicker::remove_observer(const std::shared_ptr<PickerObserver>& observer) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove");
  std::erase(observers_, observer);
}
void ScriptedPicker::set_active(bool active) {
  std::lock_guard lock(mutex_);
  calls_.push_back(fmt::format("active {}", int(active)));
}
void ScriptedPicker::present(int style) {
  std::vector<std::shared_ptr<PickerObserver>> now;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("present {}", style));
    now = observers_;
  }
  if (on_present)
    for (auto& o : now) on_present(*o);
}
std::vector<std::string> ScriptedPicker::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::shared_ptr<PickerObserver>> ScriptedPicker::observers() const {
  std::lock_guard lock(mutex_);
  return observers_;
}

// --- system

std::expected<std::vector<uint32_t>, int64_t> ScriptedSystem::active_displays(size_t room) {
  if (list_error) return std::unexpected(*list_error);
  std::vector<uint32_t> ids;
  for (const auto& d : displays)
    if (ids.size() < room) ids.push_back(d.id);
  return ids;
}

uint32_t ScriptedSystem::main_display() {
  for (const auto& d : displays)
    if (d.main) return d.id;
  return 0;
}

uint32_t ScriptedSystem::mirrors_display(uint32_t id) {
  for (const auto& d : displays)
    if (d.id == id) return d.mirrors;
  return 0;
}

bool ScriptedSystem::is_builtin(uint32_t id) {
  for (const auto& d : displays)
    if (d.id == id) return d.builtin;
  return false;
}

std::optional<ModeSize> ScriptedSystem::display_mode(uint32_t id) {
  for (const auto& d : displays)
    if (d.id == id) return d.mode;
  return std::nullopt;
}

PointRect ScriptedSystem::display_bounds(uint32_t id) {
  for (const auto& d : displays)
    if (d.id == id) return d.bounds;
  return {};
}

void ScriptedSystem::set_mode(uint32_t id, ModeSize mode) {
  for (auto& d : displays)
    if (d.id == id) d.mode = mode;
}

void ScriptedSystem::shareable_content(dispatch::Completer<ContentAnswer> done) {
  switch (content_answer) {
    case Answer::Now:
      if (content) {
        done(*content);
      } else {
        ShareableContent all;
        for (const auto& d : displays)
          all.displays.push_back({d.id, uint32_t(d.bounds.width), uint32_t(d.bounds.height)});
        done(all);
      }
      break;
    case Answer::Never: content_completer = done; break;
    case Answer::Dropped: break;
  }
}

std::unique_ptr<Stream> ScriptedSystem::create_stream(std::shared_ptr<const ContentFilter> filter,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<StreamOutput> delegate) {
  auto s = std::make_unique<ScriptedStream>();
  s->system_ = this;
  s->filter = std::move(filter);
  s->configuration = configuration;
  s->delegate = std::move(delegate);
  std::lock_guard lock(mutex_);
  live_ = s.get();
  ++streams_created;
  return s;
}

ScriptedStream* ScriptedSystem::stream() {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace quorvelin::screen
