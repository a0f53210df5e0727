#pragma once
// A byte stream driven by Asio coroutines, and our TLS layer over a TCP socket. The TLS layer runs
// OpenSSL over memory buffers so that we decide exactly what reaches the socket and when: one
// close_notify at close, a plain end of stream reported as such, no hidden retries.
#include <openssl/ssl.h>

#include <array>
#include <asio.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quorvelin/protocol/framing.h"
#include "quorvelin/ssl/handles.h"

namespace quorvelin::control {

using protocol::IoError;

class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // Fills the whole span; the end of the stream before that is IoError::unexpected_eof().
  virtual asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> out) = 0;
  // Writes every byte and flushes them to the network.
  virtual asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends the writing direction politely (for TLS: one close_notify, then the TCP write side).
  virtual asio::awaitable<std::expected<void, IoError>> shutdown_write() = 0;
  // Closes the connection at once, cancelling whatever waits on it.
  virtual void abort() = 0;
};

// The text of the newest OpenSSL error (or fallback when the queue is empty); clears the queue.
std::string openssl_error_text(std::string_view fallback);

// Asio reports socket errors in a category of its own that compares equal to no std::errc, so a
// reset or broken pipe would not read as the peer going away; its values are errno values, moved
// here into the system category.
IoError io_error(asio::error_code ec);

class TlsStream final : public AsyncStream {
 public:
  enum class Role { Client, Server };

  TlsStream(asio::ip::tcp::socket socket, ssl::SslCtx ctx, Role role);
  ~TlsStream() override = default;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake; sni is sent in the server-name extension (client role only). Error: its text.
  asio::awaitable<std::expected<void, std::string>> handshake(std::optional<std::string> sni);

  // RFC 8446 exporter, no context; only valid after the handshake.
  std::expected<std::array<std::uint8_t, 32>, std::string> export_keying_material(std::string_view label);

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_.get(); }

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> out) override;
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<std::expected<void, IoError>> shutdown_write() override;
  void abort() override;

 private:
  class WriteLock;
  asio::awaitable<std::expected<void, IoError>> fill();   // socket -> OpenSSL
  asio::awaitable<std::expected<void, IoError>> drain();  // OpenSSL -> socket
  asio::awaitable<bool> lock();  // false when cancelled while waiting
  void unlock();

  asio::ip::tcp::socket socket_;
  ssl::SslCtx ctx_;
  ssl::SslPtr ssl_;
  // Both buffers belong to ssl_ and go with it.
  BIO* network_in_ = nullptr;   // bytes from the socket, read by OpenSSL
  BIO* network_out_ = nullptr;  // bytes OpenSSL wants sent
  bool writing_ = false;
  asio::steady_timer write_waiters_;
  bool close_notify_queued_ = false;
  std::array<std::uint8_t, 16384> in_buffer_{};
};

}  // namespace quorvelin::control
