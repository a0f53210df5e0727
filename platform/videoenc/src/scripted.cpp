#include "quorvelin/videoenc/scripted.h"

#include <deque>

#include <fmt/format.h>

namespace quorvelin::videoenc {

struct ScriptedBackend::Shared {
  mutable std::mutex mutex;
  Script script;
  std::vector<Event> events;
  int created[2] = {0, 0};

  void record(Event e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }

  // The fault for this step, session and frame, if the script has one.
  std::optional<Fault> fault(Kind kind, int session, Step step, int64_t frame,
                             std::optional<Property> property = std::nullopt, int64_t value = 0) const {
    for (const Fault& f : script.faults) {
      if (f.kind != kind || f.step != step) continue;
      if (f.session && *f.session != session) continue;
      if (frame < f.first_frame || frame > f.last_frame) continue;
      if (f.property && f.property != property) continue;
      if (f.property_value && *f.property_value != value) continue;
      return f;
    }
    return std::nullopt;
  }
};

namespace {

using Shared = ScriptedBackend::Shared;

class ScriptedBuffer final : public PixelBuffer {
 public:
  ScriptedBuffer(std::shared_ptr<PixelBuffer> inner, std::optional<Status> lock_fault, bool missing_plane,
                 bool small_plane)
      : inner(std::move(inner)), lock_fault_(lock_fault), missing_plane_(missing_plane), small_plane_(small_plane) {}

  Status lock() override { return lock_fault_ ? *lock_fault_ : inner->lock(); }
  void unlock() override { inner->unlock(); }
  size_t plane_count() const override { return missing_plane_ ? 0 : inner->plane_count(); }
  std::optional<Plane> plane(size_t index) override {
    if (missing_plane_) return std::nullopt;
    auto p = inner->plane(index);
    if (p && small_plane_ && index == 0) p->height /= 2;
    return p;
  }

  std::shared_ptr<PixelBuffer> inner;

 private:
  std::optional<Status> lock_fault_;
  bool missing_plane_;
  bool small_plane_;
};

class ScriptedSession;

class ScriptedPool final : public PixelBufferPool {
 public:
  explicit ScriptedPool(ScriptedSession& session) : session_(session) {}
  std::expected<std::shared_ptr<PixelBuffer>, Status> create_pixel_buffer() override;

 private:
  ScriptedSession& session_;
};

// A sample seen through the script: parts of it can be missing or fail.
class ScriptedData final : public DataBuffer {
 public:
  ScriptedData(const DataBuffer& inner, bool fail) : inner_(inner), fail_(fail) {}
  size_t data_length() const override { return inner_.data_length(); }
  Status copy_data_bytes(size_t offset, std::span<uint8_t> destination) const override {
    return fail_ ? status::copy_failed : inner_.copy_data_bytes(offset, destination);
  }

 private:
  const DataBuffer& inner_;
  bool fail_;
};

class ScriptedSample final : public SampleBuffer {
 public:
  ScriptedSample(const DataBuffer* data, const FormatDescription* format) : data_(data), format_(format) {}
  const DataBuffer* data_buffer() const override { return data_; }
  const FormatDescription* format_description() const override { return format_; }

 private:
  const DataBuffer* data_;
  const FormatDescription* format_;
};

class ScriptedSession final : public CompressionSession {
 public:
  ScriptedSession(std::shared_ptr<Shared> shared, Kind kind, int index, OutputCallback callback, void* refcon)
      : shared_(std::move(shared)), kind_(kind), index_(index), callback_(callback), refcon_(refcon), pool_(*this) {}
  ~ScriptedSession() override { invalidate(); }

  Status open_inner(Backend& inner, int32_t width, int32_t height, const ImageAttributes& attributes) {
    auto s = inner.create_session(width, height, CodecType::H264, EncoderSpecification{}, attributes,
                                  &ScriptedSession::on_inner_output, this);
    if (!s) return s.error();
    inner_ = std::move(*s);
    return status::ok;
  }

  Status set_property(Property key, PropertyValue value) override {
    Event e{.type = Event::Type::SetProperty, .kind = kind_, .session = index_, .property = key, .value = value.number};
    shared_->record(e);
    if (auto f = shared_->fault(kind_, index_, Step::Property, frames_, key, value.number)) return f->status;
    return inner_->set_property(key, value);
  }
  Status prepare_to_encode_frames() override { return inner_->prepare_to_encode_frames(); }

  PixelBufferPool* pixel_buffer_pool() override {
    if (shared_->fault(kind_, index_, Step::Pool, frames_)) return nullptr;
    return &pool_;
  }

  std::expected<std::shared_ptr<PixelBuffer>, Status> create_buffer() {
    const int64_t frame = frames_;
    if (auto f = shared_->fault(kind_, index_, Step::PixelBuffer, frame)) return std::unexpected(f->status);
    auto* inner_pool = inner_->pixel_buffer_pool();
    if (inner_pool == nullptr) return std::unexpected(status::pixel_buffer_failed);
    auto b = inner_pool->create_pixel_buffer();
    if (!b) return std::unexpected(b.error());
    std::optional<Status> lock_fault;
    if (auto f = shared_->fault(kind_, index_, Step::Lock, frame)) lock_fault = f->status;
    return std::make_shared<ScriptedBuffer>(std::move(*b), lock_fault,
                                            shared_->fault(kind_, index_, Step::MissingPlane, frame).has_value(),
                                            shared_->fault(kind_, index_, Step::SmallPlane, frame).has_value());
  }

  Status encode_frame(std::shared_ptr<PixelBuffer> buffer, Time presentation, Time duration,
                      std::optional<FrameOptions> options) override {
    const int64_t frame = frames_++;
    Event e{.type = Event::Type::Encode, .kind = kind_, .session = index_};
    e.presentation = presentation;
    e.duration = duration;
    e.options = options.has_value();
    e.force_keyframe = options.has_value() && options->force_keyframe;
    shared_->record(e);
    if (auto f = shared_->fault(kind_, index_, Step::Encode, frame)) return f->status;
    auto* scripted = dynamic_cast<ScriptedBuffer*>(buffer.get());
    if (scripted == nullptr) return status::invalid_parameter;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(frame);
    }
    Status s = inner_->encode_frame(scripted->inner, presentation, duration, options);
    if (s != status::ok) {
      std::lock_guard lock(mutex_);
      pending_.pop_back();
      return s;
    }
    return status::ok;
  }

  Status complete_frames(Time until) override {
    const int64_t frame = frames_ - 1;
    Status s = inner_->complete_frames(until);
    if (auto f = shared_->fault(kind_, index_, Step::Complete, frame)) return f->status;
    return s;
  }

  void invalidate() override {
    if (inner_ == nullptr) return;
    inner_->invalidate();
    std::lock_guard lock(mutex_);
    if (!invalidated_) {
      invalidated_ = true;
      shared_->record(Event{.type = Event::Type::Invalidate, .kind = kind_, .session = index_});
    }
  }

 private:
  // The inner session's callback, on its worker thread: the script decides what the caller sees.
  static void on_inner_output(void* refcon, Status status, const SampleBuffer* sample) {
    auto* self = static_cast<ScriptedSession*>(refcon);
    int64_t frame = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (self->pending_.empty()) return;
      frame = self->pending_.front();
      self->pending_.pop_front();
    }
    const Shared& sh = *self->shared_;
    const Kind k = self->kind_;
    const int i = self->index_;
    if (sh.fault(k, i, Step::Silence, frame)) return;
    if (auto f = sh.fault(k, i, Step::CallbackStatus, frame)) return self->callback_(self->refcon_, f->status, nullptr);
    if (sample == nullptr || sh.fault(k, i, Step::NoOutput, frame))
      return self->callback_(self->refcon_, status, nullptr);
    const DataBuffer* data = sample->data_buffer();
    std::optional<ScriptedData> wrapped;
    if (data != nullptr) data = &wrapped.emplace(*data, sh.fault(k, i, Step::CopyFailure, frame).has_value());
    if (sh.fault(k, i, Step::NoData, frame)) data = nullptr;
    const FormatDescription* format = sample->format_description();
    if (sh.fault(k, i, Step::NoFormatDescription, frame)) format = nullptr;
    ScriptedSample seen(data, format);
    self->callback_(self->refcon_, status, &seen);
  }

  std::shared_ptr<Shared> shared_;
  Kind kind_;
  int index_;
  OutputCallback callback_;
  void* refcon_;
  ScriptedPool pool_;
  std::unique_ptr<CompressionSession> inner_;
  int64_t frames_ = 0;  // frames submitted so far; only the encoding thread touches it
  std::mutex mutex_;
  std::deque<int64_t> pending_;
  bool invalidated_ = false;
};

std::expected<std::shared_ptr<PixelBuffer>, Status> ScriptedPool::create_pixel_buffer() {
  return session_.create_buffer();
}

}  // namespace

ScriptedBackend::ScriptedBackend(Script script, std::unique_ptr<Backend> inner)
    : script_(script), inner_(std::move(inner)), shared_(std::make_shared<Shared>()) {
  shared_->script = std::move(script);
}

ScriptedBackend::~ScriptedBackend() = default;

std::expected<std::unique_ptr<CompressionSession>, Status> ScriptedBackend::create_session(
    int32_t width, int32_t height, CodecType codec, const EncoderSpecification& encoder_spec,
    const ImageAttributes& attributes, OutputCallback callback, void* refcon) {
  const bool hardware = script_.hardware && encoder_spec.enable_hardware;
  // A request that insists on hardware counts as a hardware session even where there is none.
  const Kind kind = hardware || encoder_spec.require_hardware ? Kind::Hardware : Kind::Software;
  int index = 0;
  {
    std::lock_guard lock(shared_->mutex);
    index = shared_->created[static_cast<int>(kind)]++;
  }
  Event e{.type = Event::Type::Create, .kind = kind, .session = index, .width = width, .height = height};
  e.encoder_spec = encoder_spec;
  e.attributes = attributes;
  shared_->record(e);
  if (encoder_spec.require_hardware && !hardware) return std::unexpected(status::no_encoder);
  if (codec != CodecType::H264) return std::unexpected(status::property_not_supported);
  if (auto f = shared_->fault(kind, index, Step::Create, 0)) return std::unexpected(f->status);
  auto session = std::make_unique<ScriptedSession>(shared_, kind, index, callback, refcon);
  if (Status s = session->open_inner(*inner_, width, height, attributes); s != status::ok) return std::unexpected(s);
  return std::unique_ptr<CompressionSession>(std::move(session));
}

std::string ScriptedBackend::describe(Status s) const { return fmt::format("scripted status {}", s); }

std::vector<Event> ScriptedBackend::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

int ScriptedBackend::sessions(Kind kind) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->created[static_cast<int>(kind)];
}

}  // namespace quorvelin::videoenc
