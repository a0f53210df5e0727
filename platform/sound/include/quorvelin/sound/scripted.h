#pragma once
// A scripted sound system for tests: content answers, permissions, formats, buffer-list failures,
// stops and late callbacks are all set or triggered by the test.
#include <mutex>
#include <vector>

#include "quorvelin/sound/sound.h"

namespace quorvelin::sound {

// How a scripted completion answers.
enum class Answer {
  Now,      // at once, on the calling thread
  Never,    // kept unanswered; the test may answer late with the kept completer
  Dropped,  // the completer is dropped unanswered
};

// A status the scripted system gives when a buffer list does not fit the room offered.
inline constexpr int32_t kScriptedListTooSmall = -12737;

class ScriptedSample final : public SampleBuffer {
 public:
  // Float samples, all channels in one buffer.
  static ScriptedSample interleaved(double rate, uint32_t channels, std::vector<float> samples);
  // Float samples, one buffer per channel.
  static ScriptedSample per_channel(double rate, std::vector<std::vector<float>> channels);
  // Packed signed 16-bit integers, interleaved.
  static ScriptedSample int16(double rate, uint32_t channels, std::vector<int16_t> samples);
  // A screen sample: no format, no buffers.
  static ScriptedSample screen() { return ScriptedSample{}; }

  std::optional<StreamBasicDescription> audio_format() const override { return format; }
  std::expected<std::size_t, int32_t> buffer_list_size(uint32_t flags) const override;
  std::expected<std::size_t, int32_t> fetch_buffer_list(std::span<AudioBuffer> list, std::size_t room_bytes,
                                                        uint32_t flags) const override;

  std::optional<StreamBasicDescription> format;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<bool> null_data;                // per buffer: hand out no data pointer
  std::optional<int32_t> size_status;         // the size query fails with it
  std::optional<std::size_t> size_reported;   // the size query answers this instead of the true size
  std::optional<int32_t> fetch_status;        // fetching fails with it
};

// What one created stream was given; kept by the system past the stream for late callbacks.
struct ScriptedRecord {
  ContentFilter filter;
  StreamConfiguration configuration;
  std::shared_ptr<StreamOutput> delegate;
  std::vector<OutputType> added;  // output types in the order they were added
  std::shared_ptr<StreamOutput> outputs[2];
  std::shared_ptr<dispatch::SerialQueue> queues[2];
  bool started = false;
  bool stop_asked = false;
  bool released = false;

  // Runs the output's callback on its queue and waits for it; nothing when no such output was added.
  void deliver(const SampleBuffer& sample, OutputType type = OutputType::Audio);
  // The system stops the stream: the stop notice comes on the calling thread.
  void stop_with(const SystemError& error);
};

class ScriptedSystem;

class ScriptedStream final : public Stream {
 public:
  ScriptedStream(ScriptedSystem& system, std::shared_ptr<ScriptedRecord> record)
      : system_(system), record_(std::move(record)) {}
  ~ScriptedStream() override;
  std::expected<void, std::optional<SystemError>> add_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                             std::shared_ptr<dispatch::SerialQueue> queue) override;
  void start(dispatch::Completer<std::optional<SystemError>> done) override;
  void stop(dispatch::Completer<std::optional<SystemError>> done) override;

 private:
  ScriptedSystem& system_;
  std::shared_ptr<ScriptedRecord> record_;
};

class ScriptedSystem final : public System {
 public:
  std::string component() const override { return component_name; }
  bool preflight_capture_access() override { return access_granted; }
  uint32_t main_display() override { return main_display_id; }
  void shareable_content(dispatch::Completer<ContentAnswer> done) override;
  std::unique_ptr<Stream> create_stream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                        std::shared_ptr<StreamOutput> delegate) override;

  // The record of the n-th stream created (0 the first), or of the last one.
  std::shared_ptr<ScriptedRecord> record(std::size_t n) const;
  std::shared_ptr<ScriptedRecord> last() const;
  std::size_t streams_created() const;

  std::string component_name = "Scripted";
  bool access_granted = true;
  uint32_t main_display_id = 1;
  // The displays the content answer lists. Assign directly only while nothing else runs; once a
  // capture thread may ask for content, change them with set_displays().
  std::vector<uint32_t> displays{1};
  void set_displays(std::vector<uint32_t> ids);

  Answer content_answer = Answer::Now;
  std::optional<ContentAnswer> content;  // set: answered instead of the display list
  std::optional<OutputType> add_output_fails;  // adding an output of this type fails
  // Empty: the system refuses without saying why.
  std::optional<SystemError> add_output_error = SystemError{-3801, "the output could not be added"};
  Answer start_answer = Answer::Now;
  std::optional<SystemError> start_error;
  Answer stop_answer = Answer::Now;
  int content_requests = 0;
  // Completers kept unanswered, for late answers.
  dispatch::Completer<ContentAnswer> kept_content;
  dispatch::Completer<std::optional<SystemError>> kept_start, kept_stop;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedRecord>> records_;
};

}  // namespace quorvelin::sound
