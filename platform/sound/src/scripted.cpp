#include "quorvelin/sound/scripted.h"

#include <cstring>

namespace quorvelin::sound {

namespace {
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}
}  // namespace

ScriptedSample ScriptedSample::interleaved(double rate, uint32_t channels, std::vector<float> samples) {
  ScriptedSample s;
  s.format = StreamBasicDescription{rate, kFormatFlagIsFloat | kFormatFlagIsPacked, 32, channels};
  s.buffers.push_back(bytes_of(samples));
  s.null_data.push_back(false);
  return s;
}

ScriptedSample ScriptedSample::per_channel(double rate, std::vector<std::vector<float>> channels) {
  ScriptedSample s;
  s.format = StreamBasicDescription{rate, kFormatFlagIsFloat | kFormatFlagIsPacked | kFormatFlagIsNonInterleaved, 32,
                                    static_cast<uint32_t>(channels.size())};
  for (const auto& c : channels) {
    s.buffers.push_back(bytes_of(c));
    s.null_data.push_back(false);
  }
  return s;
}

ScriptedSample ScriptedSample::int16(double rate, uint32_t channels, std::vector<int16_t> samples) {
  ScriptedSample s;
  s.format = StreamBasicDescription{rate, kFormatFlagIsSignedInteger | kFormatFlagIsPacked, 16, channels};
  s.buffers.push_back(bytes_of(samples));
  s.null_data.push_back(false);
  return s;
}

std::expected<std::size_t, int32_t> ScriptedSample::buffer_list_size(uint32_t) const {
  if (size_status) return std::unexpected(*size_status);
  if (size_reported) return *size_reported;
  return audio_buffer_list_bytes(buffers.size());
}

std::expected<std::size_t, int32_t> ScriptedSample::fetch_buffer_list(std::span<AudioBuffer> list,
                                                                      std::size_t room_bytes, uint32_t) const {
  if (fetch_status) return std::unexpected(*fetch_status);
  if (room_bytes < audio_buffer_list_bytes(buffers.size()) || list.size() < buffers.size())
    return std::unexpected(kScriptedListTooSmall);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const bool null = i < null_data.size() && null_data[i];
    list[i] = AudioBuffer{format ? format->channels_per_frame : 0, static_cast<uint32_t>(buffers[i].size()),
                          null ? nullptr : static_cast<const void*>(buffers[i].data())};
  }
  return buffers.size();
}

void ScriptedRecord::deliver(const SampleBuffer& sample, OutputType type) {
  const auto i = static_cast<std::size_t>(type);
  auto output = outputs[i];
  auto queue = queues[i];
  if (!output || !queue) return;
  queue->sync([&] { output->did_output_sample(sample, type); });
}

void ScriptedRecord::stop_with(const SystemError& error) {
  if (delegate) delegate->did_stop(error);
}

ScriptedStream::~ScriptedStream() { record_->released = true; }

std::expected<void, std::optional<SystemError>> ScriptedStream::add_output(
    std::shared_ptr<StreamOutput> output, OutputType type, std::shared_ptr<dispatch::SerialQueue> queue) {
  if (system_.add_output_fails == type) return std::unexpected(system_.add_output_error);
  const auto i = static_cast<std::size_t>(type);
  record_->added.push_back(type);
  record_->outputs[i] = std::move(output);
  record_->queues[i] = std::move(queue);
  return {};
}

void ScriptedStream::start(dispatch::Completer<std::optional<SystemError>> done) {
  switch (system_.start_answer) {
    case Answer::Now:
      record_->started = !system_.start_error;
      done(system_.start_error);
      break;
    case Answer::Never: system_.kept_start = std::move(done); break;
    case Answer::Dropped: break;
  }
}

void ScriptedStream::stop(dispatch::Completer<std::optional<SystemError>> done) {
  record_->stop_asked = true;
  switch (system_.stop_answer) {
    case Answer::Now: done(std::nullopt); break;
    case Answer::Never: system_.kept_stop = std::move(done); break;
    case Answer::Dropped: break;
  }
}

void ScriptedSystem::shareable_content(dispatch::Completer<ContentAnswer> done) {
  ++content_requests;
  std::vector<uint32_t> listed;
  {
    std::lock_guard lock(mutex_);
    listed = displays;
  }
  ContentAnswer answer = content ? *content : ContentAnswer{ShareableContent{std::move(listed)}, std::nullopt};
  switch (content_answer) {
    case Answer::Now: done(std::move(answer)); break;
    case Answer::Never: kept_content = std::move(done); break;
    case Answer::Dropped: break;
  }
}

void ScriptedSystem::set_displays(std::vector<uint32_t> ids) {
  std::lock_guard lock(mutex_);
  displays = std::move(ids);
}

std::unique_ptr<Stream> ScriptedSystem::create_stream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<StreamOutput> delegate) {
  auto record = std::make_shared<ScriptedRecord>();
  record->filter = filter;
  record->configuration = configuration;
  record->delegate = std::move(delegate);
  {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  return std::make_unique<ScriptedStream>(*this, std::move(record));
}

std::shared_ptr<ScriptedRecord> ScriptedSystem::record(std::size_t n) const {
  std::lock_guard lock(mutex_);
  return n < records_.size() ? records_[n] : nullptr;
}

std::shared_ptr<ScriptedRecord> ScriptedSystem::last() const {
  std::lock_guard lock(mutex_);
  return records_.empty() ? nullptr : records_.back();
}

std::size_t ScriptedSystem::streams_created() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace quorvelin::sound
