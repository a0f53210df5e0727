/*
 * Runs a scripted TLS control-channel server for tests, plus a relay that forwards messages
 * between a client and such a server. Room::start binds a loopback acceptor and spawns
 * accept_loop, which appends one Session per connection and runs a Serve with its own copy of the
 * Script. Serve::run handshakes, checks hello, sends PAKE candidates, checks the replies, sends
 * PakeOk and then reads until the end, with the Script's Behaviour choosing where to stop or
 * misbehave. The sessions vector is shared by pointer and each Serve finds its entry by index.
 * Relay::start terminates the client's TLS and opens a client TLS link to a room, pumping messages
 * both ways.
 */
#include "quorvelin/test_room/room.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>

#include "quorvelin/base/invariant.h"
#include "quorvelin/control/client.h"
#include "quorvelin/control/constants.h"
#include "quorvelin/pairing/initiator.h"
#include "quorvelin/pairing/pake.h"
#include "quorvelin/ssl/handles.h"

namespace quorvelin::test_room {

namespace {

// Awaited operations return their error_code and results as a tuple instead of throwing, so every
// failure below is checked by value.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using control::MessageLink;
using control::TlsStream;

// Builds a 4-byte big-endian length header followed by the body; the announced length need not
// match the body, so a frame can lie about its size. For 70000 (0x00011170) the header bytes are
// 00 01 11 70.
std::vector<std::uint8_t> frame_of(std::uint32_t announced, std::string_view body) {
  std::vector<std::uint8_t> f(4 + body.size());
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(announced >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), f.begin() + 4);
  return f;
}

// The timer expires at the largest time point, so this suspends until the timer is cancelled or
// its executor stops; the result is ignored.
asio::awaitable<void> wait_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await t.async_wait(use_tuple);
}

// One writer at a time on a link: the answer and the timed messages come from two coroutines.
asio::awaitable<bool> send_serialized(std::shared_ptr<bool> sending, MessageLink& link, const Message& message) {
  // Polls the shared flag every millisecond; the test and the set below have no co_await between
  // them, so on a single-threaded executor no other writer can slip in.
  asio::steady_timer wait(co_await asio::this_coro::executor);
  while (*sending) {
    wait.expires_after(std::chrono::milliseconds(1));
    (void)co_await wait.async_wait(use_tuple);
  }
  *sending = true;
  // The flag is cleared after the send returns, whether it succeeded or not.
  const bool sent = co_await link.send(message);
  *sending = false;
  co_return sent;
}

// Sends the script's timed messages after pairing, each once its `when` predicate holds for this
// session (polled every 20 ms) and its `after` delay has passed; it stops when the session is done
// or ended, or when a send fails.
asio::awaitable<void> send_timed(std::shared_ptr<MessageLink> link, std::shared_ptr<bool> sending, Script script,
                                 std::chrono::steady_clock::time_point paired,
                                 std::shared_ptr<std::vector<Session>> sessions, std::size_t index) {
  auto timed = script.timed;
  // Without conditions the order is the order of the delays; a condition keeps the order given.
  if (std::none_of(timed.begin(), timed.end(), [](const auto& t) { return static_cast<bool>(t.when); }))
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.after < b.after; });
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (const auto& t : timed) {
    // Unconditioned delays count from pairing, not from the previous message: entries of 100 ms
    // and 300 ms leave 100 ms and 300 ms after pairing, and a deadline already past completes at
    // once.
    auto from = paired;
    if (t.when) {
      for (;;) {
        // Looked up through the index on each pass, so growth of the shared vector between waits
        // leaves no stale reference.
        const Session& session = (*sessions)[index];
        if (session.done || session.ended) co_return;
        if (t.when(session)) break;
        wait.expires_after(std::chrono::milliseconds(20));
        (void)co_await wait.async_wait(use_tuple);
      }
      // A conditioned delay counts from when the condition was seen to hold, within the 20 ms
      // polling step.
      from = std::chrono::steady_clock::now();
    }
    wait.expires_at(from + t.after);
    (void)co_await wait.async_wait(use_tuple);
    const bool sent = co_await send_serialized(sending, *link, t.message);
    if (!sent) co_return;
    // The callback runs only for messages actually sent.
    if (script.on_sent) script.on_sent(t.message);
  }
}

// Per-connection state: the shared sessions and this connection's index, its own Script copy, and
// the writer flag shared with send_timed.
struct Serve {
  std::shared_ptr<std::vector<Session>> sessions;
  std::size_t index;
  Script script;
  std::shared_ptr<bool> sending = std::make_shared<bool>(false);

  // Re-reads through the index on each call, because the vector may have reallocated since the
  // last one.
  Session& session() { return (*sessions)[index]; }

  // The next message from the client, recorded; none when the connection ended.
  asio::awaitable<std::optional<Message>> next(MessageLink& link) {
    // An empty optional means the link's queue has ended; an error value ends the session with
    // that error's text.
    auto item = co_await link.recv();
    if (!item) {
      // Keeps any earlier reason rather than overwriting it.
      if (!session().ended) session().ended = "queue ended";
      co_return std::nullopt;
    }
    if (!item->has_value()) {
      session().ended = item->error().to_string();
      co_return std::nullopt;
    }
    // Each message is recorded before the callback and before the caller sees it.
    session().received.push_back(**item);
    if (script.on_received) script.on_received(**item);
    co_return **item;
  }

  // Reads until the connection ends, recording everything; an offer is answered only when
  // answer_offer is set and returns an answer, and a failed answer send stops the loop.
  asio::awaitable<void> drain(MessageLink& link) {
    for (;;) {
      auto m = co_await next(link);
      if (!m) break;
      const auto* offer = m->get_if<Message::Offer>();
      if (!offer || !script.answer_offer) continue;
      auto answer = script.answer_offer(offer->sdp);
      if (!answer) continue;
      const Message reply = Message::Answer{std::move(*answer), std::nullopt};
      const bool sent = co_await send_serialized(sending, link,
                                                 reply);  // g++ 12 miscompiles co_await inside a condition
      if (!sent) break;
    }
  }

  asio::awaitable<void> run(asio::ip::tcp::socket socket) {
    // Runs on every exit from run, the early returns included, so each session ends marked done
    // and on_closed is called once per connection.
    struct MarkDone {
      Serve* serve;
      ~MarkDone() {
        serve->session().done = true;
        if (serve->script.on_closed) serve->script.on_closed();
      }
    } mark_done{this};
    auto ex = co_await asio::this_coro::executor;
    // Closes the raw TCP connection before any TLS bytes, so the client sees it drop during its
    // handshake.
    if (script.behaviour == Behaviour::CloseDuringHandshake) {
      asio::error_code ec;
      socket.close(ec);
      co_return;
    }
    // Reads and discards whatever arrives without ever answering, until the read fails, for
    // example when the client gives up and closes.
    if (script.behaviour == Behaviour::SilentBeforeTls) {
      std::array<char, 512> buf{};
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) co_return;
      }
    }
    // Each connection gets a freshly generated key and certificate from server_context.
    auto stream = std::make_shared<TlsStream>(std::move(socket), server_context(script.certificate, script.tls12_only),
                                              TlsStream::Role::Server);
    auto shook = co_await stream->handshake(std::nullopt);
    if (!shook) {
      session().ended = shook.error();
      co_return;
    }
    session().handshake_done = true;
    // SNI is recorded only when the client sent one; the cipher and group are recorded for tests
    // to inspect.
    if (const char* name = SSL_get_servername(stream->ssl(), TLSEXT_NAMETYPE_host_name)) session().sni = name;
    session().cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(stream->ssl()));
    if (const char* g = OBJ_nid2sn(SSL_get_negotiated_group(stream->ssl()))) session().group = g;
    // Keying material exported under the control label ties the PAKE below to this TLS session.
    auto binding = stream->export_keying_material(control::kExporterLabel);
    base::invariant(binding.has_value(), "a finished handshake exports keying material");
    MessageLink link(ex, stream, script.limits);

    auto first = co_await next(link);
    if (!first) co_return;
    // The first message must be hello; anything else gets an error and the connection is closed.
    const auto* hello = first->get_if<Message::Hello>();
    if (!hello) {
      {
        const Message sent_message = Message::Error{protocol::ErrorCode::UnexpectedMessage, "expected hello"};
        (void)co_await link.send(sent_message);
      }
      {
        co_await MessageLink::close(std::move(link));
        co_return;
      }
    }
    // Only the major version is compared, so any minor version is accepted.
    if (hello->version.major != control::kHelloMajor) {
      {
        const Message sent_message = Message::Error{protocol::ErrorCode::IncompatibleVersion, "this room speaks 1.x"};
        (void)co_await link.send(sent_message);
      }
      {
        co_await MessageLink::close(std::move(link));
        co_return;
      }
    }

    // Behaviours that act right after hello; all others fall through to the PAKE.
    switch (script.behaviour) {
      case Behaviour::Busy: {
        const Message sent_message = Message::Busy{};
        (void)co_await link.send(sent_message);
      }
        {
          co_await MessageLink::close(std::move(link));
          co_return;
        }
      case Behaviour::Refuse: {
        const Message sent_message = Message::Error{protocol::ErrorCode::Other, "the room is being set up"};
        (void)co_await link.send(sent_message);
      }
        {
          co_await MessageLink::close(std::move(link));
          co_return;
        }
      case Behaviour::CloseAfterHello: co_return;  // dropping the link closes the connection
      case Behaviour::SilentAfterHello: {
        co_await drain(link);
        co_return;
      }
      case Behaviour::OversizedFrame: {
        // Written raw, past MessageLink's framing: the header announces 70000 bytes but only 100
        // follow. Draining afterwards records how the client reacts.
        const auto raw = frame_of(70000, std::string(100, ' '));
        (void)co_await stream->write_all(raw);
      }
        {
          co_await drain(link);
          co_return;
        }
      case Behaviour::MalformedJson: {
        // The header matches the body's length, so only the JSON parse fails, on an object cut
        // short.
        const std::string body = "{\"type\":\"pake\",";
        {
          const auto raw = frame_of(static_cast<std::uint32_t>(body.size()), body);
          (void)co_await stream->write_all(raw);
        }
        {
          co_await drain(link);
          co_return;
        }
      }
      case Behaviour::HeartbeatBeforePake: {
        const Message sent_message = Message::Heartbeat{};
        (void)co_await link.send(sent_message);
      }
        {
          co_await drain(link);
          co_return;
        }
      default: break;
    }

    // The room's side of the PAKE uses the script's candidates and code and the TLS binding.
    auto room = pairing::initiator::RoomPake::start(script.candidates, script.code, *binding);
    base::invariant(room.has_value(), "the room's entropy source works");
    Message::Pake pake;
    for (const auto& c : room->candidates()) pake.candidates.push_back(protocol::Hex{c});
    if (!pake.candidates.empty()) {
      // Only the first candidate is damaged, from its 17th byte on, which assumes it holds at
      // least 16 bytes.
      auto& point = pake.candidates[0].bytes;
      if (script.behaviour == Behaviour::InvalidPoint) std::fill(point.begin() + 16, point.end(), 0xff);
      if (script.behaviour == Behaviour::IdentityPoint) std::fill(point.begin() + 16, point.end(), 0x00);
    }
    {
      const bool sent = co_await link.send(pake);
      if (!sent) co_return;
    }

    auto answer = co_await next(link);
    if (!answer) co_return;
    const auto* replies_msg = answer->get_if<Message::Pake>();
    if (!replies_msg) {
      {
        const Message sent_message = Message::Error{protocol::ErrorCode::UnexpectedMessage, "expected pake"};
        (void)co_await link.send(sent_message);
      }
      {
        co_await MessageLink::close(std::move(link));
        co_return;
      }
    }
    // Behaviours that act after the client's replies arrived but before they are checked.
    switch (script.behaviour) {
      case Behaviour::SilentAfterReplies: {
        co_await drain(link);
        co_return;
      }
      case Behaviour::WrongCode: {
        const Message sent_message = Message::PakeFail{protocol::PakeFailure::WrongCode, script.retry_after_secs};
        (void)co_await link.send(sent_message);
      }
        {
          co_await MessageLink::close(std::move(link));
          co_return;
        }
      case Behaviour::LockedOut: {
        const Message sent_message = Message::PakeFail{protocol::PakeFailure::LockedOut, script.retry_after_secs};
        (void)co_await link.send(sent_message);
      }
        {
          co_await MessageLink::close(std::move(link));
          co_return;
        }
      case Behaviour::ViewBeforePakeOk: {
        const Message sent_message = Message::View{1280, 720};
        (void)co_await link.send(sent_message);
      }
        {
          co_await drain(link);
          co_return;
        }
      default: break;
    }

    std::vector<pairing::initiator::ReplyBytes> replies;
    for (const auto& r : replies_msg->replies) replies.push_back({r.packet.bytes, r.mac.bytes});
    // The replies are checked against the code; with accept_unverified, a failed check falls back
    // to confirming the first reply's packet unchecked, so the room still pairs.
    auto accepted = room->finish(replies);
    if (!accepted && script.accept_unverified && !replies.empty())
      accepted = room->confirm_unchecked(0, replies[0].packet);
    if (!accepted) {
      {
        const Message sent_message = Message::PakeFail{protocol::PakeFailure::WrongCode, script.retry_after_secs};
        (void)co_await link.send(sent_message);
      }
      {
        co_await MessageLink::close(std::move(link));
        co_return;
      }
    }
    Message::PakeOk ok;
    ok.mac = protocol::Hex{{accepted->confirmation.begin(), accepted->confirmation.end()}};
    // Flipping the lowest bit of the first byte makes the confirmation wrong while keeping its
    // length.
    if (script.behaviour == Behaviour::BadConfirmation) ok.mac.bytes[0] ^= 1;
    // The token is 16 bytes, filled from the OS random source.
    ok.token = protocol::Hex{std::vector<std::uint8_t>(16)};
    pairing::pake::os_random(ok.token.bytes);
    ok.video_codecs = script.codecs;
    ok.video_tracks = script.video_tracks;
    ok.audio = script.audio;
    ok.resume_secs = script.resume_secs;
    {
      const bool sent = co_await link.send(ok);
      if (!sent) co_return;
    }
    // Paired is set only once PakeOk was sent, and paired_at is the base for the timed messages'
    // delays.
    session().paired = true;
    const auto paired_at = std::chrono::steady_clock::now();

    // These go out in order, before any timed message can start.
    for (const auto& m : script.after_pairing) {
      const bool sent = co_await link.send(m);
      if (!sent) co_return;
    }
    if (script.oversized_after_pairing) {
      const auto raw = frame_of(*script.oversized_after_pairing, std::string(100, ' '));
      const auto written = co_await stream->write_all(raw);
      (void)written;
    }
    if (script.close_after_pairing) {
      co_await MessageLink::close(std::move(link));
      co_return;
    }
    if (script.stop_reading) {
      // Keep the connection open and read nothing more: the link's queue fills and its reader stops.
      co_await wait_forever();
      co_return;
    }
    // The link moves into shared ownership so the timed sender and the reader below use the same
    // one; send_timed is detached and ends by itself once the session is done or ended.
    auto shared = std::make_shared<MessageLink>(std::move(link));
    if (!script.timed.empty())
      asio::co_spawn(ex, send_timed(shared, sending, script, paired_at, sessions, index), asio::detached);
    co_await drain(*shared);
  }
};

// Appends the session before spawning its Serve, so the index it gets is valid; the Script is
// copied at accept time. The loop ends when an accept fails, as it does once the acceptor is
// closed.
asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<Script> script,
                                  std::shared_ptr<std::vector<Session>> sessions,
                                  std::shared_ptr<std::size_t> accepted) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) co_return;
    ++*accepted;
    sessions->emplace_back();
    auto serve = std::make_shared<Serve>(Serve{sessions, sessions->size() - 1, *script});
    asio::co_spawn(
        ex, [serve, s = std::move(socket)]() mutable { return serve->run(std::move(s)); }, asio::detached);
  }
}

}  // namespace

// Builds a server context with a new P-256 key and a self-signed certificate (subject used as
// issuer, serial 1), pinned to exactly one TLS version and issuing no session tickets.
ssl::SslCtx server_context(Certificate certificate, bool tls12_only) {
  const ssl::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  base::invariant(key != nullptr, "a key can be generated");
  const ssl::X509Ptr certificate_owner(X509_new());
  X509* x = certificate_owner.get();
  // The value 2 denotes an X.509 v3 certificate, the field being zero-based.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  if (certificate == Certificate::Expired) {
    // Expired: valid from three days ago until one day ago.
    X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), -86400);
  } else {
    // Otherwise valid from a minute ago, which allows for small clock skew, until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  }
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  const char* cn = certificate == Certificate::OtherName ? "somewhere-else.example" : "quorvelin-test-room";
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  base::invariant(X509_sign(x, key.get(), EVP_sha256()) > 0, "the certificate can be signed");

  ssl::SslCtx ctx = ssl::adopt_ssl_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* raw = ctx.get();
  // Minimum and maximum are set to the same version, so only TLS 1.2 or only TLS 1.3 is
  // negotiated.
  const int version = tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(raw, version);
  SSL_CTX_set_max_proto_version(raw, version);
  SSL_CTX_set_num_tickets(raw, 0);
  // The context takes its own references to the certificate and the key.
  base::invariant(SSL_CTX_use_certificate(raw, x) == 1 && SSL_CTX_use_PrivateKey(raw, key.get()) == 1,
                  "the room's certificate and key fit");
  return ctx;
}

std::unique_ptr<Room> Room::start(asio::io_context& io, Script script, bool ipv6, std::uint16_t port) {
  std::unique_ptr<Room> room(new Room());
  const auto address = ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                            : asio::ip::address(asio::ip::address_v4::loopback());
  // Port 0 lets the OS pick a free port; port() and address() report the one bound.
  room->acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(address, port));
  room->script_ = std::make_shared<Script>(std::move(script));
  room->sessions_ = std::make_shared<std::vector<Session>>();
  room->accepted_ = std::make_shared<std::size_t>(0);
  room->stopped_ = std::make_shared<bool>(false);
  asio::co_spawn(io, accept_loop(room->acceptor_, room->script_, room->sessions_, room->accepted_), asio::detached);
  return room;
}

Room::~Room() {
  asio::error_code ec;
  // Closing the acceptor fails the pending accept, which ends accept_loop; connections already
  // served keep their own shared state.
  acceptor_->close(ec);
}

std::uint16_t Room::port() const { return acceptor_->local_endpoint().port(); }

std::string Room::address() const {
  const auto ep = acceptor_->local_endpoint();
  // IPv6 addresses are bracketed, e.g. "[::1]:40000", so the colon before the port is unambiguous.
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// ---- Relay -------------------------------------------------------------------------------------

namespace {

// Forwards each message until this direction's link ends or errs, or a send fails; the other
// direction runs on its own.
asio::awaitable<void> pump(std::shared_ptr<MessageLink> from, std::shared_ptr<MessageLink> to) {
  for (;;) {
    auto item = co_await from->recv();
    if (!item || !item->has_value()) co_return;
    {
      const bool sent = co_await to->send(**item);
      if (!sent) co_return;
    }
  }
}

// Completes the client's TLS handshake first, then connects to the room as a TLS client. The host
// must be a literal IP address, since make_address does not resolve names.
asio::awaitable<void> relay_one(asio::ip::tcp::socket client_socket, std::string room_address) {
  auto ex = co_await asio::this_coro::executor;
  auto client_side = std::make_shared<TlsStream>(std::move(client_socket), server_context(Certificate::SelfSigned),
                                                 TlsStream::Role::Server);
  {
    const bool client_ready = (co_await client_side->handshake(std::nullopt)).has_value();
    if (!client_ready) co_return;
  }
  const auto [host, port] = control::client::host_port(room_address);
  asio::ip::tcp::socket room_socket(ex);
  auto [cec] = co_await room_socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port),
                                                  use_tuple);
  if (cec) co_return;
  auto room_side = std::make_shared<TlsStream>(std::move(room_socket), control::client::tls_config(),
                                               TlsStream::Role::Client);
  {
    const bool room_ready = (co_await room_side->handshake(std::nullopt)).has_value();
    if (!room_ready) co_return;
  }
  auto a = std::make_shared<MessageLink>(ex, client_side);
  auto b = std::make_shared<MessageLink>(ex, room_side);
  // One direction is detached and the other awaited, so this coroutine lives as long as the
  // room-to-client direction.
  asio::co_spawn(ex, pump(a, b), asio::detached);
  co_await pump(b, a);
}

asio::awaitable<void> relay_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::string room_address) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(ex, relay_one(std::move(socket), room_address), asio::detached);
  }
}

}  // namespace

std::unique_ptr<Relay> Relay::start(asio::io_context& io, std::string room_address) {
  std::unique_ptr<Relay> relay(new Relay());
  // The relay listens on an OS-chosen port on IPv4 loopback.
  relay->acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, relay_loop(relay->acceptor_, std::move(room_address)), asio::detached);
  return relay;
}

Relay::~Relay() {
  asio::error_code ec;
  acceptor_->close(ec);
}

std::uint16_t Relay::port() const { return acceptor_->local_endpoint().port(); }

}  // namespace quorvelin::test_room
