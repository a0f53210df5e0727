#include "quorvelin/client/control.h"

#include <pthread.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "control_turn.h"
#include "quorvelin/base/debug.h"
#include "quorvelin/base/thread.h"

namespace quorvelin::client::share::detail {

void RequestQueue::push(control::ToRoom request) {
  std::lock_guard lock(mutex);
  if (!receiver_alive) return;
  queue.push_back(std::move(request));
  if (wake) wake();
}

void RequestQueue::close_sender() {
  std::lock_guard lock(mutex);
  sender_alive = false;
  if (wake) wake();
}

}  // namespace quorvelin::client::share::detail

namespace quorvelin::client::control {
namespace {

namespace cc = ::quorvelin::control;
using share::detail::RequestQueue;
using namespace detail;

std::string incoming_end_reason(const std::optional<cc::LinkItem>& item) {
  if (!item) return "the room closed the connection";
  const auto& err = item->error();
  if (err.is_eof()) return "the room closed the connection";
  // The socket gave up because what we wrote stayed unacknowledged (the room vanished): the same
  // fault as a failed heartbeat write, whichever of the two notices it first.
  if (err.kind() == protocol::FrameError::Kind::Io && err.io_error().code == std::errc::timed_out)
    return "connection lost";
  return fmt::format("connection error: {}", err.to_string());
}

// Pairs with the room; the error is the share's end reason.
asio::awaitable<std::expected<cc::client::Client, std::string>> pair_with_room(std::string server, std::string code,
                                                                               cc::client::ClientInfo info,
                                                                               Limits limits) {
  cc::client::ConnectOptions options;
  options.limits = limits.link;
  std::optional<std::expected<cc::client::Client, cc::client::ConnectError>> attempt;
  try {
    attempt.emplace(co_await cc::client::connect(std::move(server), std::move(code), info, limits.connect, options));
  } catch (const std::exception& e) {
    // No memory or no thread while pairing: the share is not paired, and says why.
    co_return std::unexpected(fmt::format("not paired: {}", base::failure_text(e, "connection error: ")));
  }
  auto& connected = *attempt;
  if (!connected) co_return std::unexpected(fmt::format("not paired: {}", connected.error().to_string()));
  co_return std::move(*connected);
}

// Passes on what the share needs from a message; the end reason when the message or the link's end
// ends the share. Every other message is ignored.
std::optional<std::string> on_incoming(const std::optional<cc::LinkItem>& incoming, base::Sender<FromRoom>& reports) {
  if (!incoming || !incoming->has_value()) return incoming_end_reason(incoming);
  const protocol::Message& m = **incoming;
  if (auto* a = m.get_if<protocol::Message::Answer>()) {
    reports.send(FromRoom{from_room::Answer{a->sdp}});
  } else if (auto* v = m.get_if<protocol::Message::View>()) {
    reports.send(FromRoom{*v});
  } else if (m.is<protocol::Message::Bye>()) {
    return "the room ended the session";
  } else if (auto* e = m.get_if<protocol::Message::Error>()) {
    return fmt::format("the room refused: {}", e->message);
  }
  return std::nullopt;
}

// The share said goodbye, or dropped its end of the queue.
bool ends_share(const RequestEvent& request) {
  return request.kind == RequestEvent::QueueEnded ||
         (request.kind == RequestEvent::Request && std::holds_alternative<to_room::Bye>(*request.request));
}

asio::awaitable<void> control_loop(std::string server, std::string code, cc::client::ClientInfo info,
                                   std::shared_ptr<RequestQueue> rq, std::shared_ptr<asio::steady_timer> wake,
                                   base::Sender<FromRoom>& reports, Limits limits, std::string& reason) {
  auto ex = co_await asio::this_coro::executor;
  auto paired = co_await pair_with_room(std::move(server), std::move(code), std::move(info), limits);
  if (!paired) {
    reason = std::move(paired.error());
    co_return;
  }
  cc::client::Client client = std::move(*paired);
  reports.send(FromRoom{from_room::Paired{client.room, client.codec, client.video_tracks, client.audio}});

  Heartbeat heartbeat(ex, limits.heartbeat, *limits.clock);
  LoopSources sources(client.link, heartbeat, *rq, *wake);
  for (;;) {
    LoopEvent event = co_await sources.next();
    if (event.have_incoming) {
      if (auto end = on_incoming(event.incoming, reports)) {
        reason = std::move(*end);
        co_return;
      }
      continue;
    }
    if (ends_share(event.request)) {
      co_await cc::client::Client::bye(std::move(client));
      reason = "stopped";
      co_return;
    }
    std::optional<protocol::Message> out;
    if (event.request.kind == RequestEvent::Request) out = message_for(*event.request.request);
    else if (event.tick) out = protocol::Message(protocol::Message::Heartbeat{});
    if (!out) continue;
    auto sent = co_await client.send(std::move(*out));
    if (!sent) {
      reason = "connection lost";
      co_return;
    }
  }
}

// Clears the request queue's wake-up before the runtime it points into goes, on every way out.
struct WakeGuard {
  RequestQueue& rq;
  ~WakeGuard() {
    std::lock_guard lock(rq.mutex);
    rq.wake = nullptr;
    rq.receiver_alive = false;
    rq.queue.clear();
  }
};

void serve(std::string server, std::string code, cc::client::ClientInfo info, const std::shared_ptr<RequestQueue>& rq,
           base::Sender<FromRoom>& reports, Limits limits, std::string& reason) {
  asio::io_context io(1);
  WakeGuard guard{*rq};
  auto wake = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(rq->mutex);
    rq->wake = [&io, weak = std::weak_ptr<asio::steady_timer>(wake)] {
      asio::post(io, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
  }
  asio::co_spawn(io,
                 control_loop(std::move(server), std::move(code), std::move(info), rq, wake, reports, limits, reason),
                 [&reason](std::exception_ptr e) {
                   if (e) reason = base::failure_text(e, "connection error: ");
                 });
  io.run();
}  // the guard first, then the runtime: the link's reader task ends and the connection is closed

void thread_body(std::string server, std::string code, cc::client::ClientInfo info, std::shared_ptr<RequestQueue> rq,
                 base::Sender<FromRoom> reports, Limits limits) {
  pthread_setname_np(pthread_self(), "control");
  std::string reason = "stopped";
  // The runtime itself can fail (no descriptors left for its reactor): the share still ends with a
  // text instead of taking the process down.
  try {
    serve(std::move(server), std::move(code), std::move(info), rq, reports, limits, reason);
  } catch (...) {
    reason = base::failure_text(std::current_exception(), "connection error: ");
  }
  // Reported last, so a share thread that stops waiting here finds the channel fully wound down.
  reports.send(FromRoom{from_room::Ended{std::move(reason)}});
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

std::string FromRoom::debug() const {
  struct Visitor {
    std::string operator()(const from_room::Paired& p) const {
      return fmt::format("Paired({}, {}, {}, {})", endpoint_text(p.room), p.codec.debug(), p.video_tracks, p.audio);
    }
    std::string operator()(const from_room::Answer& a) const {
      return fmt::format("Answer({})", base::debug_quote(a.sdp));
    }
    std::string operator()(const from_room::View& v) const { return fmt::format("View({}, {})", v.width, v.height); }
    std::string operator()(const from_room::Ended& e) const {
      return fmt::format("Ended({})", base::debug_quote(e.reason));
    }
  };
  return std::visit(Visitor{}, value);
}

std::optional<protocol::Message> message_for(const ToRoom& request) {
  struct Visitor {
    std::optional<protocol::Message> operator()(const to_room::Offer& o) const {
      return protocol::Message(protocol::Message::Offer{o.sdp, std::nullopt});
    }
    std::optional<protocol::Message> operator()(const to_room::State& s) const {
      return protocol::Message(protocol::Message::State{s.state});
    }
    std::optional<protocol::Message> operator()(const to_room::VideoRegion& v) const {
      protocol::Message::VideoRegion m;
      if (v.region) m = {true, v.region->x, v.region->y, v.region->width, v.region->height};
      return protocol::Message(m);
    }
    std::optional<protocol::Message> operator()(const to_room::Audio& a) const {
      return protocol::Message(protocol::Message::Audio{a.on ? protocol::OnOff::On : protocol::OnOff::Off});
    }
    std::optional<protocol::Message> operator()(const to_room::Bye&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, request);
}

share::Room start(std::string server, std::string code, cc::client::ClientInfo info, Limits limits) {
  // No exit-time cleanup of OpenSSL: the detached thread may still be closing TLS when the process ends.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto rq = std::make_shared<RequestQueue>();
  auto [tx, rx] = base::channel<FromRoom>();
  // The report channel's sender stays here until the thread has it, so a refusal can be reported.
  auto reports = std::make_shared<base::Sender<FromRoom>>(std::move(tx));
  try {
    base::start_thread([server = std::move(server), code = std::move(code), info = std::move(info), rq, reports,
                        limits]() mutable {
      thread_body(std::move(server), std::move(code), std::move(info), rq, std::move(*reports), limits);
    }).detach();
  } catch (const std::exception& e) {
    // No thread: the share ends with why, not with a closed channel.
    const auto* refused = dynamic_cast<const std::system_error*>(&e);
    reports->send(FromRoom{from_room::Ended{fmt::format(
        "can't start the control thread: {}", refused ? refused->code().message() : base::failure_text(e, ""))}});
  }
  return share::Room(rq, std::move(rx), *limits.clock);
}

}  // namespace quorvelin::client::control

namespace quorvelin::client::share {

Room::Room(std::shared_ptr<detail::RequestQueue> to_room, base::Receiver<control::FromRoom> from_room,
           base::Clock& clock)
    : to_room_(std::move(to_room)), from_room_(std::move(from_room)), clock_(&clock) {}
Room::Room(Room&&) noexcept = default;
Room& Room::operator=(Room&& o) noexcept {
  if (this != &o) {
    if (to_room_) to_room_->close_sender();
    to_room_ = std::move(o.to_room_);
    from_room_ = std::move(o.from_room_);
    clock_ = o.clock_;
    paired_ = o.paired_;
  }
  return *this;
}
Room::~Room() {
  if (to_room_) to_room_->close_sender();
}

Room::Outcome Room::next(const base::Receiver<Command>& commands, std::chrono::milliseconds limit) const {
  const auto deadline = clock_->now() + limit;
  for (;;) {
    while (auto c = commands.try_recv()) {
      if (std::holds_alternative<command::Stop>(*c)) return Stopped{};
    }
    auto m = from_room_.recv_for(std::chrono::milliseconds(100));
    if (m) {
      if (std::holds_alternative<control::from_room::Paired>(m->value)) paired_ = true;
      return std::move(*m);
    }
    if (m.error() == base::RecvError::Disconnected) return Failed{"the connection to the room closed"};
    if (clock_->now() >= deadline) return Failed{"the room didn't answer in time"};
  }
}

std::optional<control::FromRoom> Room::try_next() const {
  auto m = from_room_.try_recv();
  if (!m) return std::nullopt;
  return std::move(*m);
}

void Room::send(control::ToRoom request) const {
  if (to_room_) to_room_->push(std::move(request));
}

void Room::bye() const {
  send(control::to_room::Bye{});
  const auto deadline = clock_->now() + std::chrono::seconds(1);
  while (clock_->now() < deadline) {
    auto m = from_room_.recv_for(std::chrono::milliseconds(50));
    // Once paired, the control loop takes the bye at its next turn and reports Ended when it has
    // written it: 50 ms of silence there is a control thread that has not been scheduled yet (a
    // busy machine), and returning then would let the process end before the bye is written. Before
    // pairing the thread may be connecting for seconds, so silence ends the wait.
    if (!m && (m.error() == base::RecvError::Disconnected || !paired_)) return;
    if (m && std::holds_alternative<control::from_room::Ended>(m->value)) return;
  }
}

}  // namespace quorvelin::client::share
