#include "quorvelin/control/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <fmt/format.h>
#include <new>

#include "awaitables.h"
#include "quorvelin/base/debug.h"
#include "quorvelin/base/invariant.h"
#include "quorvelin/base/unicode.h"
#include "quorvelin/control/constants.h"

namespace quorvelin::control::client {

using namespace asio::experimental::awaitable_operators;
namespace pake = pairing::pake;

// ---- ConnectError --------------------------------------------------------------------------------

ConnectError ConnectError::unreachable(IoError e) {
  ConnectError c(Kind::Unreachable);
  c.io_ = std::move(e);
  return c;
}
ConnectError ConnectError::tls(std::string text) {
  ConnectError c(Kind::Tls);
  c.text_ = std::move(text);
  return c;
}
ConnectError ConnectError::busy() { return ConnectError(Kind::Busy); }
ConnectError ConnectError::wrong_code(std::optional<std::uint64_t> wait_secs) {
  ConnectError c(Kind::WrongCode);
  c.secs_ = wait_secs;
  return c;
}
ConnectError ConnectError::locked_out(std::uint64_t secs) {
  ConnectError c(Kind::LockedOut);
  c.secs_ = secs;
  return c;
}
ConnectError ConnectError::refused(std::string message, protocol::ErrorCode code) {
  ConnectError c(Kind::Refused);
  c.text_ = std::move(message);
  c.code_ = code;
  return c;
}
ConnectError ConnectError::not_the_room() { return ConnectError(Kind::NotTheRoom); }
ConnectError ConnectError::no_common_codec(std::vector<VideoCodec> ours, std::vector<VideoCodec> room) {
  ConnectError c(Kind::NoCommonCodec);
  c.ours_ = std::move(ours);
  c.room_ = std::move(room);
  return c;
}
ConnectError ConnectError::protocol(std::string text) {
  ConnectError c(Kind::Protocol);
  c.text_ = std::move(text);
  return c;
}
ConnectError ConnectError::timeout() { return ConnectError(Kind::Timeout); }

std::string ConnectError::to_string() const {
  switch (kind_) {
    case Kind::Unreachable: return "can't reach the room: " + io_.text;
    case Kind::Tls: return "secure connection failed: " + text_;
    case Kind::Busy: return "the room is in use by another presenter";
    case Kind::WrongCode:
      return secs_ ? fmt::format("wrong code; too many tries, wait {} s", *secs_) : std::string("wrong code");
    case Kind::LockedOut: return fmt::format("too many wrong codes; try again in {} s", secs_.value_or(0));
    case Kind::Refused: return "refused: " + text_;
    case Kind::NotTheRoom:
      return "the room couldn't prove it's the one showing this code; the connection may be intercepted";
    case Kind::NoCommonCodec:
      return fmt::format(
          "no video format in common: this computer can send {}, and the room can show {} (update the room server)",
          media_types::codec::list(ours_), media_types::codec::list(room_));
    case Kind::Protocol: return "protocol error: " + text_;
    case Kind::Timeout: return "the room didn't answer in time";
  }
  return {};
}

std::string ConnectError::debug() const {
  const auto codecs = [](const std::vector<VideoCodec>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::string(v[i].debug());
    return out + "]";
  };
  switch (kind_) {
    case Kind::Unreachable: return "Unreachable(" + base::debug_quote(io_.text) + ")";
    case Kind::Tls: return "Tls(" + base::debug_quote(text_) + ")";
    case Kind::Busy: return "Busy";
    case Kind::WrongCode: return secs_ ? fmt::format("WrongCode(Some({}))", *secs_) : "WrongCode(None)";
    case Kind::LockedOut: return fmt::format("LockedOut({})", secs_.value_or(0));
    case Kind::Refused:
      return fmt::format("Refused {{ message: {}, code: {} }}", base::debug_quote(text_), protocol::debug(code_));
    case Kind::NotTheRoom: return "NotTheRoom";
    case Kind::NoCommonCodec: return "NoCommonCodec(" + codecs(ours_) + ", " + codecs(room_) + ")";
    case Kind::Protocol: return "Protocol(" + base::debug_quote(text_) + ")";
    case Kind::Timeout: return "Timeout";
  }
  return {};
}

// ---- Client ----------------------------------------------------------------------------------------

asio::awaitable<std::expected<void, ConnectError>> Client::send(const Message& message) {
  {
    const bool sent = co_await link.send(message);
    if (!sent) co_return std::unexpected(ConnectError::unreachable(IoError::broken_pipe()));
  }
  co_return std::expected<void, ConnectError>{};
}

asio::awaitable<void> Client::bye(Client client) {
  {
    const Message sent_message = Message::Bye{};
    (void)co_await client.link.send(sent_message);
  }
  co_await MessageLink::close(std::move(client.link));
}

// ---- TLS configuration -----------------------------------------------------------------------------

namespace {
int accept_any_certificate(int /*preverify_ok*/, X509_STORE_CTX* /*ctx*/) { return 1; }
}  // namespace

void AnyCertificate::install(SSL_CTX* ctx) { SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any_certificate); }

std::string AnyCertificate::debug() { return fmt::format("AnyCertificate({})", OPENSSL_VERSION_TEXT); }

namespace {
// A setting this OpenSSL must take; when it refuses for want of memory (the only way it can refuse
// a built-in setting at run time), that is an allocation failure, not a broken build.
void require(bool ok, std::string_view what) {
  if (!ok && ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  base::invariant(ok, what);
}
}  // namespace

ssl::SslCtx tls_config() {
  ssl::SslCtx ctx = ssl::adopt_ssl_ctx(SSL_CTX_new(TLS_client_method()));
  // A context of a built-in method fails only for want of memory.
  if (ctx == nullptr) throw std::bad_alloc();
  SSL_CTX* raw = ctx.get();
  require(SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) == 1,
          "TLS 1.3 is supported");
  require(SSL_CTX_set_ciphersuites(raw, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") ==
              1,
          "TLS 1.3 suites are supported");
  // X25519MLKEM768 and the ML-DSA schemes do not exist in OpenSSL 3.0; the rest keep their order.
  require(SSL_CTX_set1_groups_list(raw, "X25519:P-256:P-384") == 1, "key-exchange groups are supported");
  require(SSL_CTX_set1_sigalgs_list(raw,
                                    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:"
                                    "ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
                                    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256") == 1,
          "signature schemes are supported");
  AnyCertificate::install(raw);
  // Pairing binds one connection: no session resumption and no early data, ever.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  SSL_CTX_set_max_early_data(raw, 0);
  return ctx;
}

// ---- host_port -------------------------------------------------------------------------------------

namespace {

std::uint16_t read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultPort;
  unsigned value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(value);
}

// A room that vanishes (powered off, network gone) acknowledges nothing, and the heartbeats we write
// only fill the kernel's buffer: without a bound the connection would take many minutes to fail. With
// these, data left unacknowledged for 10 s (or a silent idle link, probed by keep-alive) ends the
// connection, so the next read or write fails. Best effort: a refused option leaves the default.
void bound_unacknowledged(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  const auto set = [fd](int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, 5);   // seconds of silence before the first probe
  set(IPPROTO_TCP, TCP_KEEPINTVL, 2);  // seconds between probes
  set(IPPROTO_TCP, TCP_KEEPCNT, 3);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, 10'000);  // milliseconds
}

bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  bool all_numeric_last = false;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    all_numeric_last = std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
    start = dot + 1;
  }
  return !all_numeric_last;  // "1.2.3.4"-like texts are addresses, not names
}

}  // namespace

std::pair<std::string, std::uint16_t> host_port(std::string_view server) {
  const std::string_view s = base::trim_white_space(server);
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close != std::string_view::npos) {
      const std::string host(s.substr(1, close - 1));
      const std::string_view rest = s.substr(close + 1);
      if (rest.starts_with(':')) return {host, read_port(rest.substr(1))};
      return {host, kDefaultPort};
    }
  }
  const auto last = s.rfind(':');
  if (last == std::string_view::npos) return {std::string(s), kDefaultPort};
  const std::string_view before = s.substr(0, last);
  if (before.find(':') != std::string_view::npos) return {std::string(s), kDefaultPort};
  return {std::string(before), read_port(s.substr(last + 1))};
}

// ---- messages --------------------------------------------------------------------------------------

Message hello(const ClientInfo& info, std::optional<protocol::Resume> resume) {
  return Message::Hello{{kHelloMajor, kHelloMinor}, info.os, info.name, info.kind, info.codecs, info.resumes,
                        std::move(resume)};
}

asio::awaitable<std::expected<Message, ConnectError>> recv(MessageLink& link) {
  auto item = co_await link.recv();
  if (!item) co_return std::unexpected(ConnectError::unreachable(IoError::unexpected_eof()));
  if (item->has_value()) co_return std::move(**item);
  const auto& e = item->error();
  if (e.kind() == protocol::FrameError::Kind::Io) co_return std::unexpected(ConnectError::unreachable(e.io_error()));
  co_return std::unexpected(ConnectError::protocol(e.to_string()));
}

ConnectError refusal(const Message& message) {
  if (message.is<Message::Busy>()) return ConnectError::busy();
  if (const auto* f = message.get_if<Message::PakeFail>()) {
    if (f->reason == protocol::PakeFailure::LockedOut)
      return ConnectError::locked_out(f->retry_after_secs.value_or(60));
    return ConnectError::wrong_code(f->retry_after_secs);
  }
  if (const auto* e = message.get_if<Message::Error>()) return ConnectError::refused(e->message, e->code);
  return ConnectError::protocol("unexpected " + message.debug());
}

// ---- the connect sequence --------------------------------------------------------------------------

asio::awaitable<std::expected<Client, ConnectError>> pair_over(MessageLink link, asio::ip::tcp::endpoint room,
                                                               std::string password,
                                                               std::array<std::uint8_t, 32> binding,
                                                               const ClientInfo& info) {
  using Result = std::expected<Client, ConnectError>;
  const auto broken = [] { return std::unexpected(ConnectError::unreachable(IoError::broken_pipe())); };

  {
    const Message hello_message = hello(info, std::nullopt);
    const bool sent = co_await link.send(hello_message);

    if (!sent) co_return Result(broken());
  }

  auto first = co_await recv(link);
  if (!first) co_return Result(std::unexpected(first.error()));
  const auto* pake_msg = first->get_if<Message::Pake>();
  if (!pake_msg) co_return Result(std::unexpected(refusal(*first)));

  std::vector<std::vector<std::uint8_t>> candidates;
  candidates.reserve(pake_msg->candidates.size());
  for (const auto& c : pake_msg->candidates) candidates.push_back(c.bytes);
  auto exchange = pake::ClientPake::respond(candidates, password, binding);
  std::fill(password.begin(), password.end(), '\0');
  std::fill(binding.begin(), binding.end(), 0);
  if (!exchange) co_return Result(std::unexpected(ConnectError::protocol(exchange.error().to_string())));

  Message::Pake answer;
  for (const auto& r : exchange->replies())
    answer.replies.push_back(
        {protocol::Hex{{r.packet.begin(), r.packet.end()}}, protocol::Hex{{r.mac.begin(), r.mac.end()}}});
  {
    const bool sent = co_await link.send(answer);
    if (!sent) co_return Result(broken());
  }

  auto second = co_await recv(link);
  if (!second) co_return Result(std::unexpected(second.error()));
  const auto* ok = second->get_if<Message::PakeOk>();
  if (!ok) co_return Result(std::unexpected(refusal(*second)));

  // Until this matches, the connection is unauthenticated: nothing from the room is trusted.
  auto key = std::move(*exchange).verify_server(ok->mac.bytes);
  if (!key) co_return Result(std::unexpected(ConnectError::not_the_room()));

  std::optional<VideoCodec> codec;
  for (VideoCodec c : info.codecs) {
    if (std::find(ok->video_codecs.begin(), ok->video_codecs.end(), c) != ok->video_codecs.end()) {
      codec = c;
      break;
    }
  }
  if (!codec) {
    auto error = ConnectError::no_common_codec(info.codecs, ok->video_codecs);
    {
      const Message sent_message = Message::Bye{};
      (void)co_await link.send(sent_message);
    }
    co_await MessageLink::close(std::move(link));
    co_return Result(std::unexpected(std::move(error)));
  }

  std::optional<Resumable> resumable;
  if (ok->resume_secs)
    resumable = Resumable{ok->token.bytes, std::chrono::seconds(*ok->resume_secs), room, *key, ok->video_tracks, *codec,
                          ok->audio};
  const std::uint32_t tracks = ok->video_tracks;
  const bool audio = ok->audio;
  std::vector<std::uint8_t> token = ok->token.bytes;
  co_return Client{std::move(link), room, *codec, tracks, audio, std::move(token), std::move(resumable)};
}

// Asio resolves on a helper thread that it starts at the first resolution. When that thread cannot
// start, Asio throws from inside the operation's start, which a coroutine does not turn into an
// error: the process would end. So the operation is started here, outside the coroutine's own
// machinery, where the refusal can be caught and reported like any other resolver failure.
struct Resolved {
  asio::error_code error;
  asio::ip::tcp::resolver::results_type results;
  bool thread_refused = false;  // `error` is then the system's reason
};

asio::awaitable<Resolved> resolve(asio::any_io_executor ex, const std::string& host, std::uint16_t port) {
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto answer = std::make_shared<std::optional<Resolved>>();
  try {
    resolver->async_resolve(host, std::to_string(port),
                            [done, answer](asio::error_code ec, asio::ip::tcp::resolver::results_type results) {
                              answer->emplace(Resolved{ec, std::move(results)});
                              done->cancel();
                            });
  } catch (const std::system_error& e) {
    co_return Resolved{e.code(), {}, true};
  }
  // Cancelled when the answer is in, or when the whole connect is given up (the resolver goes
  // with this frame, which ends the lookup).
  (void)co_await done->async_wait(use_tuple);
  if (!*answer) co_return Resolved{asio::error::operation_aborted, {}};
  co_return std::move(**answer);
}

IoError resolve_error(asio::error_code ec, bool thread_refused) {
  if (thread_refused) return {ec, "can't start a thread: " + ec.message()};
  return io_error(ec);
}

asio::awaitable<std::expected<Client, ConnectError>> connect_inner(std::string server, std::string code,
                                                                   const ClientInfo& info, ConnectOptions options) {
  using Result = std::expected<Client, ConnectError>;
  auto ex = co_await asio::this_coro::executor;

  std::string password = base::remove_white_space(code);
  auto [host, port] = host_port(server);
  // The system resolver reads an empty name as this machine; a blank room names no address at all.
  if (host.empty())
    co_return Result(std::unexpected(ConnectError::unreachable(IoError::not_found("no address for the room"))));

  auto [rec, results, refused] = co_await resolve(ex, host, port);
  if (rec) co_return Result(std::unexpected(ConnectError::unreachable(resolve_error(rec, refused))));
  std::vector<asio::ip::tcp::endpoint> addresses;
  for (const auto& r : results) addresses.push_back(r.endpoint());
  if (addresses.empty())
    co_return Result(std::unexpected(ConnectError::unreachable(IoError::not_found("no address for the room"))));
  std::stable_partition(addresses.begin(), addresses.end(), [](const auto& e) { return e.address().is_v4(); });

  asio::ip::tcp::socket socket(ex);
  asio::error_code last;
  bool connected = false;
  for (const auto& address : addresses) {
    asio::ip::tcp::socket attempt(ex);
    auto [cec] = co_await attempt.async_connect(address, use_tuple);
    if (!cec) {
      socket = std::move(attempt);
      connected = true;
      break;
    }
    last = cec;
  }
  if (!connected) co_return Result(std::unexpected(ConnectError::unreachable(io_error(last))));

  asio::error_code pec;
  const auto room = socket.remote_endpoint(pec);
  if (pec) co_return Result(std::unexpected(ConnectError::unreachable(io_error(pec))));
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  bound_unacknowledged(socket);

  // Only a DNS name travels in the server-name extension; an IP literal sends none.
  asio::error_code aec;
  (void)asio::ip::make_address(host, aec);
  std::optional<std::string> sni;
  if (aec) sni = is_dns_name(host) ? host : std::string(kServerNameFallback);

  auto stream = std::make_shared<TlsStream>(std::move(socket), tls_config(), TlsStream::Role::Client);
  auto shook = co_await stream->handshake(sni);
  if (!shook) co_return Result(std::unexpected(ConnectError::tls(shook.error())));
  auto binding = stream->export_keying_material(kExporterLabel);
  if (!binding) co_return Result(std::unexpected(ConnectError::tls(binding.error())));

  MessageLink link(ex, stream, options.limits);
  auto paired = co_await pair_over(std::move(link), room, std::move(password), *binding, info);
  co_return paired;
}

namespace {
// Asio's `||` waits for the first branch that succeeds: an exception in the connect branch (no
// memory, no thread) would be held back until the timer fired. So the connect branch never throws;
// what it caught is rethrown once the race is over.
asio::awaitable<std::expected<Client, ConnectError>> connect_catching(std::string server, std::string code,
                                                                      const ClientInfo& info, ConnectOptions options,
                                                                      std::exception_ptr& failure) {
  try {
    co_return co_await connect_inner(std::move(server), std::move(code), info, options);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(ConnectError::timeout());
}
}  // namespace

asio::awaitable<std::expected<Client, ConnectError>> connect(std::string server, std::string code,
                                                             const ClientInfo& info, std::chrono::milliseconds limit,
                                                             ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  std::exception_ptr failure;
  auto result = co_await (connect_catching(std::move(server), std::move(code), info, options, failure) ||
                          timer.async_wait(use_tuple));
  // When the timer won, what the connect branch caught is only its own cancellation.
  if (result.index() == 1) co_return std::unexpected(ConnectError::timeout());
  if (failure) std::rethrow_exception(failure);
  co_return std::move(std::get<0>(result));
}

}  // namespace quorvelin::control::client
