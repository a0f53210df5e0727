#pragma once
// The control channel to the room lives on its own thread ("control") with a single-threaded
// asynchronous runtime. The share thread talks to it only through two queues, wrapped in `Room`.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/ip/tcp.hpp>

#include "quorvelin/base/channel.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/base/rect.h"
#include "quorvelin/client/vocabulary.h"
#include "quorvelin/control/client.h"
#include "quorvelin/media_types/codec.h"
#include "quorvelin/protocol/messages.h"

namespace quorvelin::client::control {

namespace from_room {
struct Paired {
  asio::ip::tcp::endpoint room;
  media_types::VideoCodec codec;
  uint32_t video_tracks = 1;
  bool audio = false;
  friend bool operator==(const Paired&, const Paired&) = default;
};
struct Answer {
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};
// The room's view size, as its message carries it.
using View = protocol::Message::View;
struct Ended {
  std::string reason;
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace from_room

// A report from the control thread to the share thread.
struct FromRoom {
  std::variant<from_room::Paired, from_room::Answer, from_room::View, from_room::Ended> value;
  // Variant name with its values in parentheses, e.g. View(1280, 720), Ended("stopped").
  std::string debug() const;
  friend bool operator==(const FromRoom&, const FromRoom&) = default;
};

namespace to_room {
struct Offer {
  std::string sdp;
};
struct State {
  protocol::ShareState state;
};
struct Region {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  // The wire's corner-and-size form of a rectangle.
  static Region from_rect(const base::Rect& r) { return Region{r.x0, r.y0, r.width(), r.height()}; }
};
struct VideoRegion {
  std::optional<Region> region;
};
struct Audio {
  bool on;
};
struct Bye {};
}  // namespace to_room

// A request from the share thread to the control thread.
using ToRoom = std::variant<to_room::Offer, to_room::State, to_room::VideoRegion, to_room::Audio, to_room::Bye>;

// The message a request writes to the room (none for Bye, which closes the channel instead).
std::optional<protocol::Message> message_for(const ToRoom& request);

// Limits of the control thread and the clock the heartbeat and the room's waits run on; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{::quorvelin::control::kConnectLimit};
  std::chrono::milliseconds heartbeat{2000};
  ::quorvelin::control::MessageLink::Limits link{};
  base::Clock* clock = &base::SteadyClock::instance();
};

}  // namespace quorvelin::client::control

namespace quorvelin::client::share {

class Room;

namespace detail {
// The request queue: pushed from the share thread, read by the control loop. The loop installs a
// wake-up while its runtime lives and removes it under the same lock before the runtime goes, so a
// late send never touches a destroyed runtime.
struct RequestQueue {
  std::mutex mutex;
  std::deque<control::ToRoom> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::function<void()> wake;

  void push(control::ToRoom request);
  void close_sender();
};
}  // namespace detail

}  // namespace quorvelin::client::share

namespace quorvelin::client::control {
// Starts the detached "control" thread: connect and pair within the connect limit, then serve the
// room's messages, the share thread's requests and the heartbeat until the channel ends.
share::Room start(std::string server, std::string code, ::quorvelin::control::client::ClientInfo info,
                  Limits limits = {});
}  // namespace quorvelin::client::control

namespace quorvelin::client::share {

// The share thread's handle on the control thread. Dropping it closes the request queue, which the
// control thread treats like a bye.
class Room {
 public:
  struct Stopped {};
  struct Failed {
    std::string error;  // "the connection to the room closed" or "the room didn't answer in time"
  };
  using Outcome = std::variant<control::FromRoom, Stopped, Failed>;

  Room(std::shared_ptr<detail::RequestQueue> to_room, base::Receiver<control::FromRoom> from_room,
       base::Clock& clock = base::SteadyClock::instance());
  Room(Room&&) noexcept;
  Room& operator=(Room&&) noexcept;
  ~Room();

  // The next report, honouring Stop (other commands are taken and dropped) and the time limit.
  Outcome next(const base::Receiver<Command>& commands, std::chrono::milliseconds limit) const;
  // A report if one is waiting; none when nothing is waiting or the channel has closed. Never blocks,
  // and unlike next() it leaves the command channel alone.
  std::optional<control::FromRoom> try_next() const;
  // Queues a request; never blocks, never fails (dropped once the control thread has ended).
  void send(control::ToRoom request) const;
  // Says bye and drains the room's last messages: returns at Ended, at a closed channel, or after
  // 1 s; before next() has returned Paired, also at 50 ms of silence.
  void bye() const;

 private:
  std::shared_ptr<detail::RequestQueue> to_room_;
  base::Receiver<control::FromRoom> from_room_;
  base::Clock* clock_;
  mutable bool paired_ = false;  // next() has handed over Paired: the control loop runs
};

}  // namespace quorvelin::client::share
