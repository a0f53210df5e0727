#pragma once
// The media thread ("media"): it owns the media sender and the sound share, writes the encoded
// frames the share thread passes it, pumps the sound every 20 ms, drives the transport in slices
// of at most 5 ms and passes the transport's events back. `MediaLink` is the share thread's handle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quorvelin/audiocap/loopback.h"
#include "quorvelin/base/channel.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/client/audio.h"
#include "quorvelin/transport/send.h"

namespace quorvelin::client::link {

using WallTime = std::chrono::system_clock::time_point;
using transport::send::SendEvent;

// The name of the sound source now captured, or none.
using AudioState = std::optional<std::string>;

// Which playback device to capture: none at all, the system default, or one by its text.
struct AudioDevice {
  enum class Kind { Off, SystemDefault, Named } kind = Kind::Off;
  std::string name;
  static AudioDevice off() { return {}; }
  static AudioDevice system_default() { return {Kind::SystemDefault, {}}; }
  static AudioDevice named(std::string n) { return {Kind::Named, std::move(n)}; }
};

// The counts since the previous request; each is reset to 0 when read.
struct LinkStats {
  transport::send::Counters sender;  // as the sender keeps them
  audio::Counters sound;             // the sound share's; all 0 without one
  // None: no sound share. Otherwise the system sound source's diagnostics (none for the test tone).
  std::optional<std::optional<std::string>> audio_source;
};

namespace to_link {
struct SetAudio {
  bool synthetic = false;
  AudioDevice device;
  base::Sender<AudioState> reply;
};
struct SetSending {
  bool on = true;
};
struct Stats {
  base::Sender<LinkStats> reply;
};
struct Frame {
  std::vector<uint8_t> data;
  WallTime time;
  size_t track = 0;
  bool keyframe = false;
};
}  // namespace to_link

using ToLink = std::variant<to_link::SetAudio, to_link::SetSending, to_link::Stats, to_link::Frame>;

namespace from_link {
struct Event {
  SendEvent event;
};
struct Failed {
  std::string text;
};
}  // namespace from_link

using FromLink = std::variant<from_link::Event, from_link::Failed>;

// The media thread's loop: requests first, the sound pump every 20 ms, transport slices of at most
// 5 ms, events forwarded. Ends with success when the request channel closes or nobody listens to
// the events any more; a transport error ends it with that error.
std::expected<void, transport::Error> run(transport::send::Sender& sender, const base::Receiver<ToLink>& requests,
                                          const base::Sender<FromLink>& events, std::atomic<bool>& device_missing,
                                          const audiocap::Env& audio_env = {},
                                          base::Clock& clock = base::SteadyClock::instance());

class MediaLink {
 public:
  // Starts the "media" thread with the sender; the error text when the system refuses the thread.
  // `clock` is the sender's own, so the slices it is handed are deadlines on the clock it runs on.
  static std::expected<std::unique_ptr<MediaLink>, std::string> start(
      transport::send::Sender sender, audiocap::Env audio_env = {}, base::Clock& clock = base::SteadyClock::instance());
  MediaLink(const MediaLink&) = delete;
  MediaLink& operator=(const MediaLink&) = delete;
  // Closes the request channel, lets the thread serve what is queued and end, and joins it.
  ~MediaLink();

  // Queues a request; once the thread has gone, the error it left (or "the media thread ended").
  std::expected<void, std::string> send(ToLink request);
  // Copies the bytes into a frame request.
  std::expected<void, std::string> write_track(size_t track, std::span<const uint8_t> bytes, bool keyframe,
                                               WallTime time);
  // Switches the sound; waits at most 10 s for the answer.
  std::expected<AudioState, std::string> set_audio(bool synthetic, AudioDevice device);
  std::expected<LinkStats, std::string> take_stats();
  // Collects the transport's events until `until`: returns at the first one (plus whatever is queued
  // with it), else sleeps to the deadline, waking from the channel wait 16 ms early.
  std::expected<void, std::string> wait(base::Instant until, std::vector<SendEvent>& events);

  // The media session carries sound (the room plays it and accepted the sound line).
  bool sound() const { return sound_; }
  // The chosen system sound device is missing (written by the media thread).
  bool device_missing() const { return device_missing_->load(std::memory_order_relaxed); }

 private:
  MediaLink() = default;
  // The error text the thread left behind: the first Failed queued, else "the media thread ended".
  std::string ended_text();
  // A Failed report just taken: its text, once the thread has also closed the channel (briefly
  // waited for), so that every later call finds the thread gone.
  std::unexpected<std::string> failed(std::string text);
  template <typename T>
  std::expected<T, std::string> ask(ToLink request, base::Receiver<T>& reply);

  base::Receiver<FromLink> from_link_;
  base::Sender<ToLink> to_link_;
  std::shared_ptr<std::atomic<bool>> device_missing_;
  std::thread thread_;
  base::Clock* clock_ = nullptr;
  bool sound_ = false;
};

}  // namespace quorvelin::client::link
