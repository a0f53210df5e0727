#include "quorvelin/sound/pulse.h"

#include <pulse/pulseaudio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "pulse_handles.h"

namespace quorvelin::sound {

namespace {

constexpr const char* kClientName = "Quorvelin";
constexpr const char* kMonitor = "@DEFAULT_MONITOR@";
constexpr auto kQueryLimit = std::chrono::seconds(5);

// The client library's error said as what happened to the capture: its own texts ("Connection
// refused") name a socket, not the sound server that is missing.
std::string describe(int code) {
  switch (code) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER: return "the sound server (PulseAudio) could not be reached";
    case PA_ERR_CONNECTIONTERMINATED: return "the sound server (PulseAudio) closed the connection";
    case PA_ERR_TIMEOUT: return "the sound server (PulseAudio) did not answer in time";
    case PA_ERR_ACCESS: return "the sound server (PulseAudio) refused the connection";
    default: return std::string("PulseAudio: ") + pa_strerror(code);
  }
}

SystemError context_error(pa_context* context) {
  const int code = context ? pa_context_errno(context) : PA_ERR_INTERNAL;
  return SystemError{code, describe(code)};
}

// A recorded fragment: float32 interleaved, one buffer.
class FragmentSample final : public SampleBuffer {
 public:
  FragmentSample(std::vector<uint8_t> bytes, uint32_t rate, uint32_t channels)
      : bytes_(std::move(bytes)), rate_(rate), channels_(channels) {}
  std::optional<StreamBasicDescription> audio_format() const override {
    return StreamBasicDescription{static_cast<double>(rate_), kFormatFlagIsFloat | kFormatFlagIsPacked, 32, channels_};
  }
  std::expected<std::size_t, int32_t> buffer_list_size(uint32_t) const override { return audio_buffer_list_bytes(1); }
  std::expected<std::size_t, int32_t> fetch_buffer_list(std::span<AudioBuffer> list, std::size_t room_bytes,
                                                        uint32_t) const override {
    if (list.empty() || room_bytes < audio_buffer_list_bytes(1)) return std::unexpected(-1);
    list[0] = AudioBuffer{channels_, static_cast<uint32_t>(bytes_.size()), bytes_.data()};
    return 1;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t rate_;
  uint32_t channels_;
};

// The once-a-second screen sample: no sound in it.
class ScreenSample final : public SampleBuffer {
 public:
  std::optional<StreamBasicDescription> audio_format() const override { return std::nullopt; }
  std::expected<std::size_t, int32_t> buffer_list_size(uint32_t) const override { return audio_buffer_list_bytes(0); }
  std::expected<std::size_t, int32_t> fetch_buffer_list(std::span<AudioBuffer>, std::size_t, uint32_t) const override {
    return 0;
  }
};

class PulseStream final : public Stream {
 public:
  PulseStream(const StreamConfiguration& configuration, std::shared_ptr<StreamOutput> delegate)
      : configuration_(configuration), delegate_(std::move(delegate)) {}

  ~PulseStream() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_.get());
    closing_ = true;
    disconnect_locked();
    pa_threaded_mainloop_unlock(loop_.get());
    // No callback runs once the loop's thread has ended; then the stream, the context and the loop
    // go with their owners, in that order.
    pa_threaded_mainloop_stop(loop_.get());
  }

  std::expected<void, std::optional<SystemError>> add_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                             std::shared_ptr<dispatch::SerialQueue> queue) override {
    if (loop_) return std::unexpected(SystemError{PA_ERR_BADSTATE, "outputs are added before the start"});
    const auto i = static_cast<std::size_t>(type);
    outputs_[i] = std::move(output);
    queues_[i] = std::move(queue);
    return {};
  }

  void start(dispatch::Completer<std::optional<SystemError>> done) override {
    if (loop_) {
      done(SystemError{PA_ERR_BADSTATE, "already started"});
      return;
    }
    started_done_ = std::move(done);
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) {
      started_done_(SystemError{PA_ERR_INTERNAL, "no main loop"});
      return;
    }
    pa_threaded_mainloop_set_name(loop_.get(), "pulse-capture");
    pa_threaded_mainloop_lock(loop_.get());
    context_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), kClientName));
    if (!context_) {
      pa_threaded_mainloop_unlock(loop_.get());
      started_done_(SystemError{PA_ERR_INTERNAL, "no context"});
      return;
    }
    pa_context_set_state_callback(context_.get(), &PulseStream::on_context_state, this);
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const SystemError error = context_error(context_.get());
      pa_threaded_mainloop_unlock(loop_.get());
      started_done_(error);
      return;
    }
    pa_threaded_mainloop_unlock(loop_.get());
    if (pa_threaded_mainloop_start(loop_.get()) < 0)
      started_done_(SystemError{PA_ERR_INTERNAL, "the main loop did not start"});
  }

  void stop(dispatch::Completer<std::optional<SystemError>> done) override {
    if (loop_) {
      pa_threaded_mainloop_lock(loop_.get());
      closing_ = true;
      disconnect_locked();
      pa_threaded_mainloop_unlock(loop_.get());
    }
    done(std::nullopt);
  }

 private:
  // With the main loop's lock held.
  void disconnect_locked() {
    timer_.reset();
    if (stream_) {
      pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
      pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) pa_stream_disconnect(stream_.get());
    }
    if (context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) pa_context_disconnect(context_.get());
  }

  // Reports why the capture ended: as the start's answer before it ran, else as a stop notice (once).
  void fail(const SystemError& error) {
    if (closing_) return;
    if (!running_) {
      started_done_(error);
      closing_ = true;
      return;
    }
    closing_ = true;
    if (delegate_) delegate_->did_stop(error);
  }

  static void on_context_state(pa_context* context, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: self->open_record(); break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: self->fail(context_error(context)); break;
      default: break;
    }
  }

  void open_record() {
    pa_sample_spec sample_format{};
    sample_format.format = PA_SAMPLE_FLOAT32LE;
    sample_format.rate = configuration_.sample_rate;
    sample_format.channels = static_cast<uint8_t>(configuration_.channel_count);
    if (!pa_sample_spec_valid(&sample_format)) {
      fail(SystemError{PA_ERR_INVALID, "unsupported sound format"});
      return;
    }
    bytes_per_frame_ = pa_frame_size(&sample_format);
    stream_.reset(pa_stream_new(context_.get(), "system sound", &sample_format, nullptr));
    if (!stream_) {
      fail(context_error(context_.get()));
      return;
    }
    pa_stream_set_state_callback(stream_.get(), &PulseStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_.get(), &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &sample_format));
    if (pa_stream_connect_record(stream_.get(), kMonitor, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      fail(context_error(context_.get()));
      return;
    }
    const auto interval = configuration_.minimum_frame_interval.count() > 0
                              ? std::chrono::duration_cast<std::chrono::microseconds>(
                                    configuration_.minimum_frame_interval)
                              : std::chrono::microseconds(std::chrono::seconds(1));
    screen_interval_ = static_cast<pa_usec_t>(interval.count());
    timer_ = TimeEventPtr(pa_context_rttime_new(context_.get(), pa_rtclock_now() + screen_interval_,
                                                &PulseStream::on_timer, this),
                          TimeEventFree{pa_threaded_mainloop_get_api(loop_.get())});
  }

  static void on_stream_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        if (!self->running_ && !self->closing_) {
          self->running_ = true;
          self->started_done_(std::nullopt);
        }
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED: self->fail(context_error(self->context_.get())); break;
      default: break;
    }
  }

  static void on_read(pa_stream* stream, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const void* data = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) break;
      // A hole (no data) carries nothing to hand on.
      if (data && !self->closing_) self->hand_on(static_cast<const uint8_t*>(data), length);
      pa_stream_drop(stream);
    }
  }

  void hand_on(const uint8_t* data, size_t length) {
    auto& output = outputs_[static_cast<std::size_t>(OutputType::Audio)];
    auto& queue = queues_[static_cast<std::size_t>(OutputType::Audio)];
    if (!output || !queue) return;
    length -= length % (bytes_per_frame_ ? bytes_per_frame_ : 1);
    std::vector<uint8_t> copy(data, data + length);
    queue->async([output, copy = std::move(copy), rate = configuration_.sample_rate,
                  channels = configuration_.channel_count]() mutable {
      const FragmentSample sample(std::move(copy), rate, channels);
      output->did_output_sample(sample, OutputType::Audio);
    });
  }

  static void on_timer(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    auto& output = self->outputs_[static_cast<std::size_t>(OutputType::Screen)];
    auto& queue = self->queues_[static_cast<std::size_t>(OutputType::Screen)];
    if (output && queue && self->running_ && !self->closing_) {
      queue->async([output] { output->did_output_sample(ScreenSample{}, OutputType::Screen); });
    }
    pa_context_rttime_restart(self->context_.get(), event, pa_rtclock_now() + self->screen_interval_);
  }

  StreamConfiguration configuration_;
  std::shared_ptr<StreamOutput> delegate_;
  std::array<std::shared_ptr<StreamOutput>, 2> outputs_;
  std::array<std::shared_ptr<dispatch::SerialQueue>, 2> queues_;
  dispatch::Completer<std::optional<SystemError>> started_done_;
  // Declared in the order they are made, so they go stream first, loop last.
  ThreadedMainloopPtr loop_;
  ContextPtr context_;
  StreamPtr stream_;
  TimeEventPtr timer_;
  pa_usec_t screen_interval_ = PA_USEC_PER_SEC;
  size_t bytes_per_frame_ = 0;
  // Written and read on the main loop's thread or under its lock.
  bool running_ = false;
  bool closing_ = false;
};

// Asks the server whether it has a default sink, on a private loop bounded in time.
ContentAnswer query_content() {
  struct Query {
    bool done = false;
    std::optional<ContentAnswer> answer;
  } query;
  // The context goes before its loop.
  const MainloopPtr loop(pa_mainloop_new());
  if (!loop) return ContentAnswer{std::nullopt, SystemError{PA_ERR_INTERNAL, "no main loop"}};
  const ContextPtr owned_context(pa_context_new(pa_mainloop_get_api(loop.get()), kClientName));
  pa_context* context = owned_context.get();
  auto finish = [&](ContentAnswer answer) {
    if (!query.done) query.answer = std::move(answer);
    query.done = true;
  };
  if (!context) return ContentAnswer{std::nullopt, SystemError{PA_ERR_INTERNAL, "no context"}};
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    finish({std::nullopt, context_error(context)});

  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + kQueryLimit;
  while (!query.done) {
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY && !asked) {
      asked = true;
      const OperationPtr op(pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<Query*>(user);
            ShareableContent content;
            if (info && info->default_sink_name && *info->default_sink_name) content.displays.push_back(kPulseDisplay);
            q->answer = ContentAnswer{content, std::nullopt};
            q->done = true;
          },
          &query));
      if (!op) finish({std::nullopt, context_error(context)});
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      finish({std::nullopt, context_error(context)});
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      finish({std::nullopt, SystemError{PA_ERR_TIMEOUT, describe(PA_ERR_TIMEOUT)}});
      break;
    }
    if (pa_mainloop_prepare(loop.get(), static_cast<int>(std::min<int64_t>(left.count(), 100000))) < 0) break;
    if (pa_mainloop_poll(loop.get()) < 0) break;
    pa_mainloop_dispatch(loop.get());
  }
  pa_context_disconnect(context);
  if (!query.answer) return ContentAnswer{std::nullopt, SystemError{PA_ERR_INTERNAL, "the server query ended"}};
  return *query.answer;
}

class PulseSystem final : public System {
 public:
  std::string component() const override { return "PulseAudio"; }
  // Recording a monitor needs no permission on PulseAudio.
  bool preflight_capture_access() override { return true; }
  uint32_t main_display() override { return kPulseDisplay; }
  void shareable_content(dispatch::Completer<ContentAnswer> done) override { done(query_content()); }
  std::unique_ptr<Stream> create_stream(const ContentFilter&, const StreamConfiguration& configuration,
                                        std::shared_ptr<StreamOutput> delegate) override {
    return std::make_unique<PulseStream>(configuration, std::move(delegate));
  }
};

}  // namespace

std::unique_ptr<System> make_pulse_system() { return std::make_unique<PulseSystem>(); }

System& default_system() {
  static const std::unique_ptr<System> system = make_pulse_system();
  return *system;
}

}  // namespace quorvelin::sound
