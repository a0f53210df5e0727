#pragma once
// One turn of the control loop: which of its three sources (the room's messages, the share thread's
// requests, the heartbeat) it takes next. Whatever is ready is taken without racing; only when none
// is ready does the loop wait, on all three at once, and that wait takes nothing: a parallel wait
// throws away the result of every branch but the first to finish, so a branch that took a message
// and lost the race would lose the message with it.
#include <array>
#include <chrono>
#include <optional>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "quorvelin/base/clock.h"
#include "quorvelin/client/control.h"

namespace quorvelin::client::control::detail {

// What the request side yields: a request, the end of the queue, or nothing (none is waiting).
struct RequestEvent {
  enum Kind { Request, QueueEnded, Nothing } kind = Nothing;
  std::optional<ToRoom> request;
};

inline RequestEvent take_request(share::detail::RequestQueue& rq) {
  std::lock_guard lock(rq.mutex);
  if (!rq.queue.empty()) {
    RequestEvent e{RequestEvent::Request, std::move(rq.queue.front())};
    rq.queue.pop_front();
    return e;
  }
  if (!rq.sender_alive) return {RequestEvent::QueueEnded, std::nullopt};
  return {};
}

inline bool request_ready(share::detail::RequestQueue& rq) {
  std::lock_guard lock(rq.mutex);
  return !rq.queue.empty() || !rq.sender_alive;
}

inline asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Returns once a request is waiting or the queue has ended, or when cancelled; takes nothing. The
// queue's wake-up cancels `wake` (from any thread, through the runtime).
inline asio::awaitable<void> wait_request(share::detail::RequestQueue& rq, asio::steady_timer& wake) {
  for (;;) {
    // g++ 12 miscompiles a co_await inside an if condition: keep the result in a variable first.
    const bool stop = co_await cancelled();
    if (stop || request_ready(rq)) co_return;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(use_tuple);
  }
}

// A heartbeat whose first tick is at once; ticks that fall due while the loop is busy come one
// after another afterwards, none is dropped.
class Heartbeat {
 public:
  Heartbeat(asio::any_io_executor ex, std::chrono::milliseconds period, base::Clock& clock)
      : timer_(ex), period_(period), clock_(clock), next_(clock.now()) {}
  bool due_now() const { return clock_.now() >= next_; }
  void consume() { next_ += period_; }
  // Returns when the next tick's time has come, or when cancelled or woken; takes nothing.
  asio::awaitable<void> wait() {
    timer_.expires_at(base::os_deadline(clock_, next_));
    co_await timer_.async_wait(use_tuple);
  }
  // Ends a wait at once, so that the loop reads the clock again (a test clock that was moved on).
  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  base::Clock& clock_;
  base::Instant next_;
};

// What one turn of the loop has to handle: a message (or the link's end), a request, or a tick.
struct LoopEvent {
  std::optional<::quorvelin::control::LinkItem> incoming;
  bool have_incoming = false;
  RequestEvent request;
  bool tick = false;
};

// The three sources of the loop, taken in turn: each turn starts looking at the source after the
// one last taken, so a busy source cannot starve the other two. `Link` is the message link (or a
// stand-in with its ready, wait_ready and recv).
template <class Link>
class LoopSources {
 public:
  LoopSources(Link& link, Heartbeat& heartbeat, share::detail::RequestQueue& rq, asio::steady_timer& wake)
      : link_(link), heartbeat_(heartbeat), rq_(rq), wake_(wake) {}

  asio::awaitable<LoopEvent> next() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      for (int i = 0; i < kSources; ++i) {
        const int source = (first_ + i) % kSources;
        LoopEvent event;
        if (source == kIncoming) {
          if (!link_.ready()) continue;
          // Ready: recv returns without waiting, so nothing can come between the look and the take.
          event.incoming = co_await link_.recv();
          event.have_incoming = true;
        } else if (source == kTick) {
          if (!heartbeat_.due_now()) continue;
          heartbeat_.consume();
          event.tick = true;
        } else {
          event.request = take_request(rq_);
          if (event.request.kind == RequestEvent::Nothing) continue;
        }
        first_ = (source + 1) % kSources;
        co_return event;
      }
      // Nothing is ready. The link first (it may report its end at once), the request queue last
      // (the only source another thread can fill while the wait is being set up).
      co_await (link_.wait_ready() || heartbeat_.wait() || wait_request(rq_, wake_));
    }
  }

 private:
  enum { kIncoming, kTick, kRequest, kSources };
  Link& link_;
  Heartbeat& heartbeat_;
  share::detail::RequestQueue& rq_;
  asio::steady_timer& wake_;
  int first_ = kIncoming;
};

}  // namespace quorvelin::client::control::detail
