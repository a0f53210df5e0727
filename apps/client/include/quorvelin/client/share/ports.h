#pragma once
// Everything the share engine does to the world goes through these few interfaces: the control
// thread's handle, the media sender before and after the media thread takes it, and the services
// (clock, capture, keep-awake, encoders, CPU readings, pairing). The real ones wrap the libraries;
// tests script them, so every wait, end and order of the engine runs without sockets or sleeping.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelin/adapt/video_track.h"
#include "quorvelin/base/channel.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/capture/capture.h"
#include "quorvelin/client/control.h"
#include "quorvelin/client/link.h"
#include "quorvelin/client/options.h"
#include "quorvelin/client/share/error.h"
#include "quorvelin/client/vocabulary.h"
#include "quorvelin/control/client.h"
#include "quorvelin/media_types/codec.h"
#include "quorvelin/power_platform/inhibit.h"
#include "quorvelin/rtc/net.h"
#include "quorvelin/sysinfo/sysinfo.h"

namespace quorvelin::client::share {

using WallTime = std::chrono::system_clock::time_point;
using transport::send::SendEvent;

// The share thread's side of the control thread.
class RoomPort {
 public:
  virtual ~RoomPort() = default;
  // The next report, honouring Stop (other commands are dropped) and the limit.
  virtual Room::Outcome next(const base::Receiver<Command>& commands, std::chrono::milliseconds limit) = 0;
  // A report if one is waiting; none when nothing is waiting or the channel has closed. Never blocks.
  virtual std::optional<control::FromRoom> try_next() = 0;
  // Queues a request; dropped once the control thread has ended.
  virtual void send(control::ToRoom request) = 0;
  // Says bye and drains the room's last messages.
  virtual void bye() = 0;
};

// The media thread's handle (see link::MediaLink).
class LinkPort {
 public:
  virtual ~LinkPort() = default;
  virtual std::expected<void, std::string> send(link::ToLink request) = 0;
  virtual std::expected<void, std::string> write_track(size_t track, std::span<const uint8_t> bytes, bool keyframe,
                                                       WallTime time) = 0;
  virtual std::expected<link::AudioState, std::string> set_audio(bool synthetic, link::AudioDevice device) = 0;
  virtual std::expected<link::LinkStats, std::string> take_stats() = 0;
  // Returns at the first transport event or at `until`, whichever comes first.
  virtual std::expected<void, std::string> wait(base::Instant until, std::vector<SendEvent>& events) = 0;
  // The media session carries sound.
  virtual bool sound() const = 0;
  // The chosen sound device is missing (kept up to date by the media thread).
  virtual bool device_missing() const = 0;
};

// The media sender while the share thread still drives it, up to the media connection.
class MediaPort {
 public:
  virtual ~MediaPort() = default;
  virtual const std::string& offer() const = 0;
  // "address:port" of the local media socket.
  virtual std::string local_address() const = 0;
  virtual std::expected<void, Error> accept_answer(std::string_view sdp) = 0;
  virtual std::expected<void, Error> run_until(base::Instant deadline, std::vector<SendEvent>& events) = 0;
  virtual bool connected() const = 0;
  // Hands the sender to the media thread; this port is empty afterwards.
  virtual std::expected<std::unique_ptr<LinkPort>, Error> start_link() = 0;
};

// What the media sender is created with.
struct MediaRequest {
  rtc::IpAddr room;
  std::vector<media_types::VideoCodec> codecs;
  size_t tracks = 1;
  bool audio = false;
  double drop_pct = 0;
};

class Services {
 public:
  virtual ~Services() = default;

  // The one clock every deadline of the engine is measured on.
  virtual base::Clock& clock() = 0;
  // The wall clock that stamps capture times.
  virtual WallTime wall_now() = 0;
  virtual void log(std::string_view line) = 0;

  // The screen source the options name; `cancel` is asked while a system picker is open.
  virtual std::expected<std::unique_ptr<capture::CaptureSource>, capture::Error> open_source(
      const Options& options, const std::function<bool()>& cancel) = 0;
  virtual power_platform::Backend& power() = 0;
  virtual std::expected<std::unique_ptr<MediaPort>, Error> create_media(const MediaRequest& request) = 0;
  virtual adapt::video_track::EncoderFactory encoder_factory() = 0;
  // A fresh system-information reader (one per CPU meter).
  virtual std::unique_ptr<sysinfo::System> system_info() = 0;

  // Pairing.
  virtual std::string host_name() = 0;
  // Why H.264 cannot be encoded here, if it cannot.
  virtual std::expected<void, std::string> h264_available() = 0;
  // The hardware encoder's name, or the reason there is none; probed once per process.
  virtual std::expected<std::string, std::string> hardware_encoder() = 0;
  virtual std::unique_ptr<RoomPort> start_room(std::string server, std::string code,
                                               ::quorvelin::control::client::ClientInfo info) = 0;
  // How long pairing is waited for before the engine gives up on its own.
  virtual std::chrono::milliseconds pairing_limit() { return std::chrono::seconds(35); }
};

// The real system: the control thread, the media sender on UDP and the media thread, the X11 or
// synthetic screen, the desktop's keep-awake, the codec libraries, /proc readings, the steady clock.
Services& system_services();

}  // namespace quorvelin::client::share
