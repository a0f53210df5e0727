#pragma once
// Completion token for our coroutines: errors come back as values, never as exceptions.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace quorvelin::control {
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}
