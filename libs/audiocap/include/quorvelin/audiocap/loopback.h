#pragma once
// The system sound source: the sound that the computer plays, as 20 ms frames of 48 kHz interleaved
// stereo with their wall-clock capture time. A stream the system stops is reopened from the reader, at
// most once a second.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvelin/audiocap/ring.h"
#include "quorvelin/audiocap/sck.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/sound/sound.h"

namespace quorvelin::audiocap {

// Why the system sound source could not open.
class Error {
 public:
  enum class Kind { NoDevice, Permission, Other };

  static Error no_device() { return Error(Kind::NoDevice, {}); }
  static Error permission() { return Error(Kind::Permission, {}); }
  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Other's text; empty otherwise
  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// How long the source waits for the system.
struct Timing {
  base::Duration content_wait = std::chrono::seconds(10);
  base::Duration start_wait = std::chrono::seconds(10);
  base::Duration stop_wait = std::chrono::seconds(2);
  // A reopen from the reader waits this long in all for the system's answers, so a hanging system
  // does not hold the media thread for both full waits.
  base::Duration reopen_wait = std::chrono::seconds(10);
  base::Duration reopen_interval = std::chrono::seconds(1);
};

// What the source runs on. Unset members mean the real system and the steady clock.
struct Env {
  sound::System* system = nullptr;
  base::Clock* clock = nullptr;
  // The test tone's capture times; unset, the system's wall clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  Timing timing;
  // The content the user picked for the screen share, if any; unset: nothing is ever picked.
  std::function<std::optional<sound::ContentFilter>()> picked;
};

class Loopback {
 public:
  static constexpr std::size_t kFrameSamples = Shared::kFrameSamples;

  // Opens the stream once; the error of that open when it fails. `device` is kept for the record
  // only: the stream always carries the sound of every application.
  static std::expected<Loopback, Error> start_with(std::optional<std::string> device, const Env& env = {});

  Loopback(Loopback&&) noexcept = default;
  Loopback& operator=(Loopback&&) noexcept = default;
  ~Loopback() = default;

  // Drops the current stream and opens a new one.
  std::expected<void, Error> open();
  // Reopens a missing or stopped stream when allowed, then takes the next frame that is not all
  // silence into out (exactly 1920 samples) and returns its capture time; nothing when none is ready.
  std::optional<std::chrono::system_clock::time_point> read_frame(std::span<float> out);
  // The source's health for the log.
  std::string diagnostics() const;

  const std::string& description() const { return description_; }
  const std::optional<std::string>& device() const { return device_; }
  // No stream, or the system stopped it: the sound device counts as missing.
  bool absent_or_stopped() const;
  uint64_t reopens() const { return reopens_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  Loopback(std::optional<std::string> device, const Env& env);
  std::expected<void, Error> open_stream(bool reopen);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<sck::Epoch> epoch_;
  std::optional<std::string> device_;
  std::unique_ptr<sck::AudioStream> stream_;
  std::string description_;
  std::optional<std::string> last_error_;
  base::Instant next_open_{};
  uint64_t reopens_ = 0;
  sound::System* system_;
  base::Clock* clock_;
  Timing timing_;
  std::function<std::optional<sound::ContentFilter>()> picked_;
};

namespace sck {
// The main display's content filter (or the first display's when the main one is not listed).
std::expected<sound::ContentFilter, Error> main_display_filter(sound::System& system, base::Duration wait);
// The stream configuration the source asks for.
sound::StreamConfiguration configuration();
}  // namespace sck

}  // namespace quorvelin::audiocap
