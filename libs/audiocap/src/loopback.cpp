#include "quorvelin/audiocap/loopback.h"

#include <fmt/format.h>

#include <algorithm>

#include "quorvelin/base/debug.h"

namespace quorvelin::audiocap {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::NoDevice: return "no playback device to capture";
    case Kind::Permission: return "sound needs screen recording to be allowed for Quorvelin in System Settings";
    case Kind::Other: return fmt::format("audio capture: {}", text_);
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::NoDevice: return "NoDevice";
    case Kind::Permission: return "Permission";
    case Kind::Other: return fmt::format("Other({})", base::debug_quote(text_));
  }
  return {};
}

namespace sck {

std::expected<sound::ContentFilter, Error> main_display_filter(sound::System& system, base::Duration wait) {
  if (!system.preflight_capture_access()) return std::unexpected(Error::permission());
  dispatch::Completion<sound::ContentAnswer> answered;
  system.shareable_content(answered.completer());
  auto answer = answered.wait_for(wait);
  if (!answer) return std::unexpected(Error::other("the system didn't answer"));
  if (!answer->content)
    return std::unexpected(Error::other(capture_system::describe(answer->error, "no shareable content")));
  const auto& displays = answer->content->displays;
  if (displays.empty()) return std::unexpected(Error::no_device());
  const uint32_t main = system.main_display();
  const auto found = std::find(displays.begin(), displays.end(), main);
  return sound::ContentFilter::of_display(found != displays.end() ? *found : displays.front());
}

sound::StreamConfiguration configuration() {
  sound::StreamConfiguration c;
  c.captures_audio = true;
  c.sample_rate = 48000;
  c.channel_count = 2;
  c.excludes_current_process_audio = true;
  c.width = 2;
  c.height = 2;
  c.minimum_frame_interval = std::chrono::seconds(1);
  c.shows_cursor = false;
  return c;
}

}  // namespace sck

Loopback::Loopback(std::optional<std::string> device, const Env& env)
    : shared_(Shared::create()),
      epoch_(std::make_shared<sck::Epoch>()),
      device_(std::move(device)),
      system_(env.system ? env.system : &sound::default_system()),
      clock_(env.clock ? env.clock : &base::SteadyClock::instance()),
      timing_(env.timing),
      picked_(env.picked) {
  next_open_ = clock_->now();
}

std::expected<Loopback, Error> Loopback::start_with(std::optional<std::string> device, const Env& env) {
  Loopback source(std::move(device), env);
  if (auto opened = source.open(); !opened) return std::unexpected(opened.error());
  return source;
}

std::expected<void, Error> Loopback::open() { return open_stream(false); }

std::expected<void, Error> Loopback::open_stream(bool reopen) {
  if (stream_) {
    // A stream the system has already stopped has nothing left to stop: don't wait for its answer.
    if (shared_->stopped.load(std::memory_order_relaxed)) stream_->limit_stop_wait(base::Duration::zero());
    stream_.reset();
  }
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->last_stop.mutex);
    generation = epoch_->current.fetch_add(1, std::memory_order_relaxed) + 1;
    shared_->stopped.store(false, std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(shared_->ring.mutex);
    shared_->ring.samples.clear();
  }

  // The system's answers are waited for on the real clock. A reopen shares one budget between them.
  const auto deadline = std::chrono::steady_clock::now() + timing_.reopen_wait;
  auto wait_for = [&](base::Duration full) {
    if (!reopen) return full;
    return std::clamp<base::Duration>(deadline - std::chrono::steady_clock::now(), base::Duration::zero(), full);
  };

  std::optional<sound::ContentFilter> filter = picked_ ? picked_() : std::nullopt;
  if (!filter) {
    auto main = sck::main_display_filter(*system_, wait_for(timing_.content_wait));
    if (!main) return std::unexpected(main.error());
    filter = *main;
  }

  auto output = std::make_shared<sck::Output>(shared_, epoch_, generation);
  auto queue = std::make_shared<dispatch::SerialQueue>(std::string(sck::kAudioQueueLabel));
  auto stream = system_->create_stream(*filter, sck::configuration(), output);
  for (const auto type : {sound::OutputType::Audio, sound::OutputType::Screen}) {
    if (auto added = stream->add_output(output, type, queue); !added)
      return std::unexpected(Error::other(capture_system::describe(added.error(), capture_system::kOutputRefused)));
  }
  dispatch::Completion<std::optional<sound::SystemError>> started;
  stream->start(started.completer());
  const auto answer = started.wait_for(wait_for(timing_.start_wait));
  if (!answer) return std::unexpected(Error::other("system audio didn't start"));
  if (const auto text = sck::error_text(*answer))
    return std::unexpected(Error::other(fmt::format("system audio didn't start: {}", *text)));

  stream_ = std::make_unique<sck::AudioStream>(std::move(stream), std::move(output), std::move(queue),
                                               timing_.stop_wait);
  description_ = fmt::format("system audio, all apps but this one ({}, {} Hz)", system_->component(), 48000);
  return {};
}

bool Loopback::absent_or_stopped() const { return !stream_ || shared_->stopped.load(std::memory_order_relaxed); }

std::optional<std::chrono::system_clock::time_point> Loopback::read_frame(std::span<float> out) {
  if (absent_or_stopped()) {
    const auto now = clock_->now();
    if (now >= next_open_) {
      next_open_ = now + timing_.reopen_interval;
      ++reopens_;
      auto opened = open_stream(true);
      if (opened) last_error_.reset();
      else last_error_ = opened.error().to_string();
    }
  }

  std::size_t before = 0;
  {
    std::lock_guard lock(shared_->ring.mutex);
    auto& ring = shared_->ring.samples;
    if (out.size() != kFrameSamples) return std::nullopt;
    while (true) {
      if (ring.size() < kFrameSamples) return std::nullopt;
      bool silent = true;
      for (std::size_t i = 0; i < kFrameSamples && silent; ++i) silent = ring[i] == 0.0f;
      if (!silent) break;
      ring.pop_front(kFrameSamples);
    }
    before = ring.size();
    ring.copy_front(out);
    ring.pop_front(kFrameSamples);
  }
  const std::chrono::duration<double> age(static_cast<double>(before) / 96000.0);
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

std::string Loopback::diagnostics() const {
  std::string out;
  if (!stream_) {
    out = "not capturing";
  } else {
    const sck::Counters c = stream_->output().counters();
    out = fmt::format("{} audio buffers ({} samples, peak {:.3f}), {} screen frames", c.audio_buffers, c.levels.samples,
                      c.levels.peak, c.screen_frames);
    if (c.unusable > 0) out += fmt::format(", {} in an unusable format ({})", c.unusable, c.unusable_format);
    if (c.too_slow > 0) out += fmt::format(", {} at a rate too low to convert ({} Hz)", c.too_slow, c.too_slow_rate);
    if (c.unreadable > 0)
      out += fmt::format(", {} unreadable (status {}, list of {} bytes asked for, {} on hand)", c.unreadable, c.status,
                         c.bytes_asked, sck::kListRoomBytes);
  }
  if (reopens_ > 0) out += fmt::format("; reopened {} times", reopens_);
  {
    std::lock_guard lock(shared_->last_stop.mutex);
    if (shared_->last_stop.text) out += fmt::format("; last stop: {}", *shared_->last_stop.text);
  }
  if (last_error_) out += fmt::format("; last reopen failed: {}", *last_error_);
  return out;
}

}  // namespace quorvelin::audiocap
