#pragma once
// The system's sound capture as the sound source sees it: what the capture can attach to, a stream
// whose sound and (tiny, once a second) screen samples arrive on a serial queue, and its stop notices.
// Backends: PulseAudio (pulse.h) and a scripted one for tests (scripted.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/capture_system/stream.h"
#include "quorvelin/dispatch/dispatch.h"

namespace quorvelin::sound {

using capture_system::ContentFilter;  // the sound capture reads only its display
using capture_system::OutputType;
using capture_system::SystemError;

struct ShareableContent {
  std::vector<uint32_t> displays;  // display ids in the system's order
};

// The system's answer to a shareable-content request: the content, an error, or (rarely) neither.
struct ContentAnswer {
  std::optional<ShareableContent> content;
  std::optional<SystemError> error;
};

struct StreamConfiguration {
  bool captures_audio = false;
  uint32_t sample_rate = 48000;
  uint32_t channel_count = 2;
  bool excludes_current_process_audio = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::chrono::nanoseconds minimum_frame_interval{0};
  bool shows_cursor = true;
};

// Format flags of a stream basic description.
inline constexpr uint32_t kFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kFormatFlagIsSignedInteger = 0x4;
inline constexpr uint32_t kFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 0x20;

struct StreamBasicDescription {
  double sample_rate = 0;
  uint32_t format_flags = 0;
  uint32_t bits_per_channel = 0;
  uint32_t channels_per_frame = 0;
};

// One buffer of a sample's buffer list, lent for as long as the sample lives.
struct AudioBuffer {
  uint32_t number_channels = 0;
  uint32_t data_byte_size = 0;
  const void* data = nullptr;
};

// The size in bytes of a buffer list of n buffers, as the system counts it (a count, padding, and
// 16 bytes per buffer).
inline constexpr std::size_t audio_buffer_list_bytes(std::size_t buffers) { return 8 + 16 * buffers; }
// Asks for 16-byte aligned buffers.
inline constexpr uint32_t kBufferListFlagAlign16 = 1;

// One sample of a stream, lent to the output for the length of the callback. Screen samples carry no
// sound: they have no format and an empty buffer list.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  // The stream basic description of the sample's format; nothing when the sample has no format
  // description or it is not a sound format.
  virtual std::optional<StreamBasicDescription> audio_format() const = 0;
  // The size of the buffer list that fetching needs, or the system's failing status.
  virtual std::expected<std::size_t, int32_t> buffer_list_size(uint32_t flags) const = 0;
  // Fills `list` (room_bytes of storage: audio_buffer_list_bytes(list.size()) at most) and returns the
  // number of buffers; the system's status when it fails, also when the room is too small.
  virtual std::expected<std::size_t, int32_t> fetch_buffer_list(std::span<AudioBuffer> list, std::size_t room_bytes,
                                                                uint32_t flags) const = 0;
};

using StreamOutput = capture_system::StreamOutput<SampleBuffer>;
using Stream = capture_system::Stream<SampleBuffer>;

class System {
 public:
  virtual ~System() = default;
  // The name of the capture component, for descriptions ("PulseAudio").
  virtual std::string component() const = 0;
  virtual bool preflight_capture_access() = 0;
  virtual uint32_t main_display() = 0;
  virtual void shareable_content(dispatch::Completer<ContentAnswer> done) = 0;
  // The delegate receives the stop notice.
  virtual std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                                std::shared_ptr<StreamOutput> delegate) = 0;
};

// The system this build captures from (PulseAudio on Linux), created on first use.
System& default_system();

}  // namespace quorvelin::sound
