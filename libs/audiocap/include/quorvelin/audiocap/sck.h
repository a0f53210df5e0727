#pragma once
// The system sound stream behind the loopback source: its callback object (sound into the shared
// ring, screen samples only counted, stop notices recorded) and the running stream with its queue.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelin/audiocap/converter.h"
#include "quorvelin/audiocap/ring.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/dispatch/dispatch.h"
#include "quorvelin/sound/sound.h"

namespace quorvelin::audiocap::sck {

// The label of the queue the sound callbacks run on: the application's identifier + ".audio".
inline constexpr std::string_view kAudioQueueLabel = "org.quorvelin.client.audio";
// Storage on hand for a sample's buffer list: up to eight buffers.
inline constexpr std::size_t kMaxBuffers = 8;
inline constexpr std::size_t kListRoomBytes = sound::audio_buffer_list_bytes(kMaxBuffers);  // 136

// What the callback object counted since its stream was opened.
struct Counters {
  uint64_t audio_buffers = 0;
  Levels levels;  // samples and peak
  uint64_t screen_frames = 0;
  uint64_t unusable = 0;
  std::string unusable_format;
  // Float buffers at a rate the converter refuses: received, but neither level-counted nor pushed.
  uint64_t too_slow = 0;
  uint32_t too_slow_rate = 0;  // the last such rate, in whole hertz
  uint64_t unreadable = 0;
  int32_t status = 0;
  uint64_t bytes_asked = 0;
};

// The last usable stream format and the converter made for it.
struct Format {
  uint64_t channels;
  Converter converter;
  uint32_t rate;
};

// Which open is current. Each open takes a new number; callbacks of a stream torn down by a reopen
// carry an older one and leave the shared state alone (a late stop must not stop the new stream).
struct Epoch {
  std::atomic<uint64_t> current{0};
};

struct OutputIvars {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Epoch> epoch;
  uint64_t generation = 0;
  std::mutex format_mutex;
  std::optional<Format> format;
  mutable std::mutex counters_mutex;
  Counters counters;
};

// The callback object of one stream: samples on the stream's serial queue, the stop notice on a system
// thread.
class Output final : public sound::StreamOutput {
 public:
  Output(std::shared_ptr<Shared> shared, std::shared_ptr<Epoch> epoch, uint64_t generation);
  void did_output_sample(const sound::SampleBuffer& sample, sound::OutputType type) override;
  void did_stop(const sound::SystemError& error) override;
  Counters counters() const;

 private:
  void audio(const sound::SampleBuffer& sample);
  bool current() const { return ivars_.epoch->current.load(std::memory_order_relaxed) == ivars_.generation; }
  OutputIvars ivars_;
};

// The description of a system error as text; nothing when there is no error.
std::optional<std::string> error_text(const std::optional<sound::SystemError>& error);

// One running stream. Dropping it asks the system to stop, waits for the answer within its stop wait,
// then releases the stream, the callback object and the queue.
class AudioStream {
 public:
  AudioStream(std::unique_ptr<sound::Stream> stream, std::shared_ptr<Output> output,
              std::shared_ptr<dispatch::SerialQueue> queue, base::Duration stop_wait)
      : stream_(std::move(stream)), output_(std::move(output)), queue_(std::move(queue)), stop_wait_(stop_wait) {}
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  const Output& output() const { return *output_; }
  // Stops waiting for the system's stop answer no longer than `wait` when dropped.
  void limit_stop_wait(base::Duration wait) { stop_wait_ = std::min(stop_wait_, wait); }

 private:
  std::unique_ptr<sound::Stream> stream_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  base::Duration stop_wait_;
};

}  // namespace quorvelin::audiocap::sck
