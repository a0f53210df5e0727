#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quorvelin/audiocap/loopback.h"
#include "quorvelin/audiocap/sck.h"

namespace quorvelin::audiocap::sck {

namespace {

uint32_t rate_of(double r) {
  if (!(r > 0)) return 0;  // also NaN
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

std::size_t floats_in(const sound::AudioBuffer& b) { return b.data ? b.data_byte_size / sizeof(float) : 0; }

}  // namespace

Output::Output(std::shared_ptr<Shared> shared, std::shared_ptr<Epoch> epoch, uint64_t generation) {
  ivars_.shared = std::move(shared);
  ivars_.epoch = std::move(epoch);
  ivars_.generation = generation;
}

Counters Output::counters() const {
  std::lock_guard lock(ivars_.counters_mutex);
  return ivars_.counters;
}

void Output::did_output_sample(const sound::SampleBuffer& sample, sound::OutputType type) {
  if (type == sound::OutputType::Screen) {
    std::lock_guard lock(ivars_.counters_mutex);
    ++ivars_.counters.screen_frames;
    return;
  }
  audio(sample);
}

void Output::audio(const sound::SampleBuffer& sample) {
  {
    std::lock_guard lock(ivars_.counters_mutex);
    ++ivars_.counters.audio_buffers;
  }
  const auto format = sample.audio_format();
  if (!format) return;

  if (!(format->format_flags & sound::kFormatFlagIsFloat) || format->bits_per_channel != 32) {
    std::lock_guard lock(ivars_.counters_mutex);
    ++ivars_.counters.unusable;
    ivars_.counters.unusable_format = fmt::format("flags {:#x}, {} bits, {} ch, {} Hz", format->format_flags,
                                                  format->bits_per_channel, format->channels_per_frame,
                                                  format->sample_rate);
    return;
  }

  uint64_t n = std::min<uint64_t>(format->channels_per_frame, kMaxBuffers);
  if (n == 0) n = 1;
  const uint32_t r = rate_of(format->sample_rate);

  auto unreadable = [&](int32_t status, uint64_t asked) {
    std::lock_guard lock(ivars_.counters_mutex);
    ++ivars_.counters.unreadable;
    ivars_.counters.status = status;
    ivars_.counters.bytes_asked = asked;
  };
  const auto size = sample.buffer_list_size(sound::kBufferListFlagAlign16);
  if (!size) return unreadable(size.error(), 0);
  if (*size > kListRoomBytes) return unreadable(0, *size);
  std::array<sound::AudioBuffer, kMaxBuffers> list{};
  const auto count = sample.fetch_buffer_list(list, kListRoomBytes, sound::kBufferListFlagAlign16);
  if (!count) return unreadable(count.error(), *size);
  const std::size_t buffers = std::min(*count, kMaxBuffers);

  // A stream that a reopen has replaced must not feed the new stream's ring.
  if (!current()) return;

  std::lock_guard format_lock(ivars_.format_mutex);
  auto& current_format = ivars_.format;
  if (!current_format || current_format->channels != n || current_format->rate != r)
    current_format.emplace(Format{n, Converter(n, r), r});
  Converter& converter = current_format->converter;
  if (!converter.usable()) {
    std::lock_guard lock(ivars_.counters_mutex);
    ++ivars_.counters.too_slow;
    ivars_.counters.too_slow_rate = r;
    return;
  }

  if (format->format_flags & sound::kFormatFlagIsNonInterleaved) {
    if (buffers < n) return;
    std::array<const float*, kMaxBuffers> channels{};
    std::size_t frames = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < n; ++i) {
      channels[i] = static_cast<const float*>(list[i].data);
      frames = std::min(frames, floats_in(list[i]));
    }
    const std::span<const float* const> view(channels.data(), n);
    {
      std::lock_guard lock(ivars_.counters_mutex);
      count_samples(ivars_.counters.levels, view, frames);
    }
    converter.push(view, frames, *ivars_.shared);
    return;
  }

  if (buffers == 0) return;
  // A buffer without data is an empty run.
  const std::span<const float> values(static_cast<const float*>(list[0].data), floats_in(list[0]));
  {
    std::lock_guard lock(ivars_.counters_mutex);
    count_samples(ivars_.counters.levels, values);
  }
  converter.push(values, *ivars_.shared);
}

void Output::did_stop(const sound::SystemError& error) {
  auto& shared = *ivars_.shared;
  std::lock_guard lock(shared.last_stop.mutex);
  // The open that replaced this stream takes the same lock to move to its own number.
  if (!current()) return;
  shared.last_stop.text = fmt::format("{} (code {})", error.description, error.code);
  shared.stopped.store(true, std::memory_order_relaxed);
}

std::optional<std::string> error_text(const std::optional<sound::SystemError>& error) {
  if (!error) return std::nullopt;
  return error->description;
}

AudioStream::~AudioStream() {
  if (stream_) {
    dispatch::Completion<std::optional<sound::SystemError>> stopped;
    stream_->stop(stopped.completer());
    // A missing answer is ignored: the stream is released either way.
    (void)stopped.wait_for(stop_wait_);
  }
  stream_.reset();
  output_.reset();
  queue_.reset();
}

}  // namespace quorvelin::audiocap::sck
