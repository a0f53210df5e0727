#pragma once
// Completion token for our coroutines: errors come back as values, never as exceptions.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace quorvelin::control {
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Wakes whoever waits on the timer. The reactor's cancel does not fail on Linux, but its signature
// throws, and the destructors and moves that end a link or a write must not.
inline void wake_all(asio::steady_timer& timer) noexcept {
  try {
    timer.cancel();
  } catch (...) {  // nobody is left to tell, and nothing waits any more
  }
}
}// namespace quorvelin::control
