/*
 * Runs TLS with OpenSSL over two memory BIOs instead of handing it the socket. fill moves one
 * socket read into the input BIO, and drain sends whatever OpenSSL queued in the output BIO.
 * handshake, read_exact, write_all and shutdown_write loop over SSL calls, calling fill on
 * SSL_ERROR_WANT_READ and drain after producing output. Everything that drains takes the write
 * lock through lock(), a writing_ flag plus a waiter timer, and a WriteLock guard releases it on
 * every exit. abort closes the socket, so pending socket operations fail.
 */
#include "quorvelin/control/stream.h"

#include "awaitables.h"

#include <openssl/err.h>

#include <new>

namespace quorvelin::control {

// Pops the whole OpenSSL error queue and keeps the last entry, so no stale errors are left for
// later calls. It prefers the short reason string, then the formatted error text, and uses
// fallback only when the queue was empty.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

IoError io_error(asio::error_code ec) {
  // System-category asio codes are rewrapped in std::system_category so IoError compares them like
  // standard error codes.
  if (ec.category() == asio::error::get_system_category()) return IoError::from({ec.value(), std::system_category()});
  return IoError::from(ec);
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, ssl::SslCtx ctx, Role role)
    : socket_(std::move(socket)), ctx_(std::move(ctx)), write_waiters_(socket_.get_executor()) {
  ssl_.reset(SSL_new(ctx_.get()));
  // Both fail only for want of memory: that ends the connection attempt, not the process.
  if (ssl_ == nullptr) throw std::bad_alloc();
  // If either BIO allocation fails, BioPtr frees the other one, and ssl_, a fully built member, is
  // freed as construction unwinds.
  ssl::BioPtr in(BIO_new(BIO_s_mem()));
  ssl::BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) throw std::bad_alloc();
  // An empty input buffer means "wait for the network", not end of stream.
  BIO_set_mem_eof_return(in.get(), -1);
  // Raw pointers stay valid after SSL_set_bio hands ownership to ssl_, because the BIOs live as
  // long as ssl_ does.
  network_in_ = in.get();
  network_out_ = out.get();
  SSL_set_bio(ssl_.get(), in.release(), out.release());
  if (role == Role::Client) SSL_set_connect_state(ssl_.get());
  else SSL_set_accept_state(ssl_.get());
}

// One read_some per call, however many bytes arrive. A TCP end of stream is reported as
// unexpected_eof, and the bytes are appended to OpenSSL's input buffer.
asio::awaitable<std::expected<void, IoError>> TlsStream::fill() {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_buffer_), use_tuple);
  if (ec == asio::error::eof) co_return std::unexpected(IoError::unexpected_eof());
  if (ec) co_return std::unexpected(io_error(ec));
  BIO_write(network_in_, in_buffer_.data(), static_cast<int>(n));
  co_return std::expected<void, IoError>{};
}

// The pending output is copied and the BIO is emptied before the asynchronous write, so OpenSSL
// can queue new output meanwhile. Callers hold the write lock so two drains never interleave on
// the socket.
asio::awaitable<std::expected<void, IoError>> TlsStream::drain() {
  char* data = nullptr;
  const long pending = BIO_get_mem_data(network_out_, &data);
  if (pending <= 0) co_return std::expected<void, IoError>{};
  std::vector<std::uint8_t> out(data, data + pending);
  (void)BIO_reset(network_out_);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, IoError>{};
}

// Returns false only when cancelled while waiting. The caller then has not taken the lock and must
// not call unlock; every caller here builds its WriteLock only after a true result.
asio::awaitable<bool> TlsStream::lock() {
  // One writer at a time on the socket; the runtime is single-threaded, so a flag suffices and
  // waiters re-check it when the timer is cancelled by unlock().
  while (writing_) {
    write_waiters_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await write_waiters_.async_wait(use_tuple);
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  }
  writing_ = true;
  co_return true;
}

void TlsStream::unlock() {
  writing_ = false;
  wake_all(write_waiters_);
}

// Releases the write lock on scope exit, including early co_return paths.
class TlsStream::WriteLock {
 public:
  explicit WriteLock(TlsStream& s) : s_(s) {}
  ~WriteLock() { s_.unlock(); }

 private:
  TlsStream& s_;
};

asio::awaitable<std::expected<void, std::string>> TlsStream::handshake(std::optional<std::string> sni) {
  if (sni) SSL_set_tlsext_host_name(ssl_.get(), sni->c_str());
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
    // The error text is captured right after the failing call, before lock and drain can add or
    // clear OpenSSL errors.
    const std::string failure = err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ
                                    ? std::string()
                                    : openssl_error_text("handshake failed");
    // Send what OpenSSL produced (including a fatal alert) before deciding anything.
    {
      const bool locked = co_await lock();
      if (!locked) co_return std::unexpected(std::string("cancelled"));
    }
    {
      WriteLock guard(*this);
      auto sent = co_await drain();
      // A drain failure is reported only if the handshake itself had not failed; otherwise the
      // OpenSSL text returned below takes precedence.
      if (!sent && failure.empty()) co_return std::unexpected(sent.error().text);
    }
    if (err == SSL_ERROR_NONE) co_return std::expected<void, std::string>{};
    if (err != SSL_ERROR_WANT_READ) co_return std::unexpected(failure);
    // Filling takes no lock: only writers to the socket are serialized.
    auto got = co_await fill();
    if (!got) co_return std::unexpected(got.error().text);
  }
}

std::expected<std::array<std::uint8_t, 32>, std::string> TlsStream::export_keying_material(std::string_view label) {
  std::array<std::uint8_t, 32> out{};
  ERR_clear_error();
  // Exports 32 bytes for the given label with no context value; on failure the OpenSSL error text
  // is returned.
  if (SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) != 1)
    return std::unexpected(openssl_error_text("keying material export failed"));
  return out;
}

asio::awaitable<std::expected<void, IoError>> TlsStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ERR_clear_error();
    std::size_t got = 0;
    // SSL_read_ex can return fewer bytes than asked, for example one record at a time, so the loop
    // adds up until the span is full. An empty span returns at once.
    const int r = SSL_read_ex(ssl_.get(), out.data() + done, out.size() - done, &got);
    if (r == 1) {
      done += got;
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ) {
      auto filled = co_await fill();
      if (!filled) co_return std::unexpected(filled.error());
      continue;
    }
    // The peer's close_notify: the stream ended, in or between frames, which framing reports as an
    // unexpected end of file.
    if (err == SSL_ERROR_ZERO_RETURN) co_return std::unexpected(IoError::unexpected_eof());
    co_return std::unexpected(
        IoError{std::make_error_code(std::errc::protocol_error), openssl_error_text("TLS read failed")});
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  {
    const bool locked = co_await lock();
    if (!locked) co_return std::unexpected(io_error(asio::error::operation_aborted));
  }
  WriteLock guard(*this);
  if (!bytes.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    // A short or failed SSL_write_ex is reported as broken_pipe. An empty input skips the write
    // but still drains any output already queued.
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1 || written != bytes.size())
      co_return std::unexpected(IoError::broken_pipe());
  }
  auto sent = co_await drain();
  co_return sent;
}

asio::awaitable<std::expected<void, IoError>> TlsStream::shutdown_write() {
  {
    const bool locked = co_await lock();
    if (!locked) co_return std::unexpected(io_error(asio::error::operation_aborted));
  }
  WriteLock guard(*this);
  // The flag makes SSL_shutdown run at most once, so a call after a failed drain or timeout only
  // drains again.
  if (!close_notify_queued_) {
    close_notify_queued_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
  }
  auto sent = co_await drain();
  if (!sent) co_return sent;
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // not_connected is ignored because the peer being gone already leaves nothing to half-close.
  if (ec && ec != asio::error::not_connected) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, IoError>{};
}

void TlsStream::abort() {
  asio::error_code ec;
  // Closing the socket makes pending socket reads and writes fail; lock waiters are woken to
  // re-check.
  socket_.close(ec);
  wake_all(write_waiters_);
}

}  // namespace quorvelin::control
