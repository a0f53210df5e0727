#pragma once
// Connecting to a room: resolve, TCP, TLS 1.3, export the channel binding, hello, pairing, codec
// choice. The room is not authenticated by its certificate (a device on the local network has none a
// public authority vouches for) but by the pairing exchange, which binds this very TLS connection.
#include <openssl/ssl.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvelin/control/message_link.h"
#include "quorvelin/pairing/pake.h"
#include "quorvelin/protocol/messages.h"

namespace quorvelin::control::client {

using media_types::VideoCodec;
using protocol::IoError;
using protocol::Message;

struct ClientInfo {
  std::string os;
  std::string name;
  std::vector<VideoCodec> codecs;
  protocol::ClientKind kind = protocol::ClientKind::Desktop;
  bool resumes = false;
};

class ConnectError {
 public:
  enum class Kind {
    Unreachable,
    Tls,
    Busy,
    WrongCode,
    LockedOut,
    Refused,
    NotTheRoom,
    NoCommonCodec,
    Protocol,
    Timeout
  };

  static ConnectError unreachable(IoError e);
  static ConnectError tls(std::string text);
  static ConnectError busy();
  static ConnectError wrong_code(std::optional<std::uint64_t> wait_secs);
  static ConnectError locked_out(std::uint64_t secs);
  static ConnectError refused(std::string message, protocol::ErrorCode code);
  static ConnectError not_the_room();
  static ConnectError no_common_codec(std::vector<VideoCodec> ours, std::vector<VideoCodec> room);
  static ConnectError protocol(std::string text);
  static ConnectError timeout();

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }
  const std::string& text() const { return text_; }  // Tls, Protocol, Refused message
  std::optional<std::uint64_t> secs() const { return secs_; }
  protocol::ErrorCode code() const { return code_; }
  const std::vector<VideoCodec>& ours() const { return ours_; }
  const std::vector<VideoCodec>& room() const { return room_; }

  std::string to_string() const;  // what the user reads (a contract with the app)
  std::string debug() const;
  bool operator==(const ConnectError&) const = default;

 private:
  explicit ConnectError(Kind k) : kind_(k) {}
  Kind kind_;
  IoError io_;
  std::string text_;
  std::optional<std::uint64_t> secs_;
  protocol::ErrorCode code_ = protocol::ErrorCode::Other;
  std::vector<VideoCodec> ours_;
  std::vector<VideoCodec> room_;
};

struct Resumable {
  std::vector<std::uint8_t> token;
  std::chrono::seconds lifetime;
  asio::ip::tcp::endpoint room;
  pairing::pake::SessionKey key;
  std::uint32_t video_tracks;
  VideoCodec codec;
  bool audio;
};

class Client {
 public:
  MessageLink link;
  asio::ip::tcp::endpoint room;
  VideoCodec codec;
  std::uint32_t video_tracks;
  bool audio;
  std::vector<std::uint8_t> token;
  std::optional<Resumable> resumable;

  // MessageLink::send; a failed or late write is Unreachable "broken pipe".
  asio::awaitable<std::expected<void, ConnectError>> send(const Message& message);
  // Writes bye (result ignored), closes the link, drops the client.
  static asio::awaitable<void> bye(Client client);
};

// Accepts any room certificate; OpenSSL still checks the handshake signature against the
// certificate's key, so the room must hold that key. Trust comes from pairing, not from the chain.
class AnyCertificate {
 public:
  static void install(SSL_CTX* ctx);
  static std::string debug();
};

// (host, port) from the room as typed; a port that cannot be read is the default port.
std::pair<std::string, std::uint16_t> host_port(std::string_view server);

// TLS 1.3 only, our suites, groups and signature schemes, AnyCertificate, no resumption. Throws
// std::bad_alloc when OpenSSL has no memory for it.
ssl::SslCtx tls_config();

Message hello(const ClientInfo& info, std::optional<protocol::Resume> resume);

asio::awaitable<std::expected<Message, ConnectError>> recv(MessageLink& link);

ConnectError refusal(const Message& message);

// Knobs for tests; the defaults are the real values.
struct ConnectOptions {
  MessageLink::Limits limits;
};

asio::awaitable<std::expected<Client, ConnectError>> connect_inner(std::string server, std::string code,
                                                                   const ClientInfo& info,
                                                                   ConnectOptions options = ConnectOptions{});

// connect_inner bounded by limit (30 s for the control thread); Timeout when it passes first. What
// connect_inner throws (std::bad_alloc, a thread that cannot start) is thrown at once.
asio::awaitable<std::expected<Client, ConnectError>> connect(std::string server, std::string code,
                                                             const ClientInfo& info,
                                                             std::chrono::milliseconds limit = kConnectLimit,
                                                             ConnectOptions options = ConnectOptions{});

// The steps after the link is up (hello, pairing, codec choice), over any stream; connect_inner
// calls it after the handshake. Exposed for the fuzz target and for tests without TLS.
asio::awaitable<std::expected<Client, ConnectError>> pair_over(MessageLink link, asio::ip::tcp::endpoint room,
                                                               std::string password,
                                                               std::array<std::uint8_t, 32> binding,
                                                               const ClientInfo& info);

}  // namespace quorvelin::control::client
