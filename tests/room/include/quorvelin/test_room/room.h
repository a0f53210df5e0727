#pragma once
// A room of our own for tests, on loopback only: a TLS 1.3 server with a fresh self-signed
// certificate, the initiator's side of pairing, hello checks and scripted misbehaviour. It records
// what each client sent. The media side (an answerer) is added next to the control side later.
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/control/message_link.h"
#include "quorvelin/control/stream.h"
#include "quorvelin/protocol/messages.h"

namespace quorvelin::test_room {

using media_types::VideoCodec;
using protocol::Message;

enum class Behaviour {
  Pair,                 // pair properly
  Busy,                 // answer the hello with busy
  Refuse,               // answer the hello with an error message
  WrongCode,            // answer the replies with pake_fail wrong_code, whatever they hold
  LockedOut,            // answer the replies with pake_fail locked_out
  BadConfirmation,      // pake_ok whose mac is off by one bit
  InvalidPoint,         // first candidate's point is not a canonical encoding
  IdentityPoint,        // first candidate's point is the identity
  OversizedFrame,       // a frame announcing 70000 bytes instead of the pake
  MalformedJson,        // a frame that is not JSON instead of the pake
  SilentBeforeTls,      // accept TCP and never start TLS
  SilentAfterHello,     // read the hello, say nothing
  SilentAfterReplies,   // read the replies, say nothing
  CloseAfterHello,      // read the hello, close the connection
  CloseDuringHandshake, // accept TCP, close at once
  HeartbeatBeforePake,  // a heartbeat where the pake belongs
  ViewBeforePakeOk,     // a view where the pake_ok belongs
};

enum class Certificate { SelfSigned, Expired, OtherName };

struct Session;

struct Script {
  Behaviour behaviour = Behaviour::Pair;
  std::string code = "123456";
  std::size_t candidates = 1;
  std::vector<VideoCodec> codecs{VideoCodec::Vp8};
  std::uint32_t video_tracks = 1;
  bool audio = false;
  std::optional<std::uint32_t> resume_secs;
  std::optional<std::uint64_t> retry_after_secs;
  // Send pake_ok even when no reply verifies (a careless or hostile room); the client must still refuse.
  bool accept_unverified = false;
  Certificate certificate = Certificate::SelfSigned;
  bool tls12_only = false;  // a room that cannot speak TLS 1.3
  // After pake_ok: these messages, then stop reading entirely when stop_reading is set.
  std::vector<Message> after_pairing;
  bool stop_reading = false;
  bool close_after_pairing = false;
  // After those messages, a frame announcing this many bytes (with a short body), unless unset.
  std::optional<std::uint32_t> oversized_after_pairing;
  control::MessageLink::Limits limits;
  // After pairing, each offer is answered with what this returns (the room's media side); unset,
  // offers go unanswered. It runs on the room's thread.
  std::function<std::expected<std::string, std::string>(std::string_view offer)> answer_offer;
  // While the share runs: each message is sent once its delay, counted from pake_ok, has passed. A
  // message with a `when` waits for what the room has seen instead (checked on the room's thread every
  // 20 ms, given the session so far), and its delay counts from the moment that first held; such
  // messages go in the order given, after the ones before them.
  struct Timed {
    std::chrono::milliseconds after;
    Message message;
    std::function<bool(const Session&)> when;
  };
  std::vector<Timed> timed;
  // Observers, on the room's thread: every message the client sent, and every timed message sent.
  std::function<void(const Message&)> on_received;
  std::function<void(const Message&)> on_sent;
  // A connection's session is over: the client went, or the room ended it.
  std::function<void()> on_closed;
};

// What one connection brought.
struct Session {
  std::vector<Message> received;
  std::optional<std::string> sni;
  std::string cipher;  // negotiated suite and key-exchange group
  std::string group;
  bool handshake_done = false;
  bool paired = false;
  std::optional<std::string> ended;  // the read error that ended the session
  bool done = false;                 // the room has finished with this connection
};

class Room {
 public:
  // Listens on 127.0.0.1 (or ::1) on an ephemeral port; serves connections one after another.
  static std::unique_ptr<Room> start(asio::io_context& io, Script script, bool ipv6 = false, std::uint16_t port = 0);
  ~Room();

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:port" or "[::1]:port"
  const std::vector<Session>& sessions() const { return *sessions_; }
  Script& script() { return *script_; }
  std::size_t accepted() const { return *accepted_; }

 private:
  Room() = default;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<std::vector<Session>> sessions_;
  std::shared_ptr<std::size_t> accepted_;
  std::shared_ptr<bool> stopped_;
};

// A man in the middle: terminates the client's TLS with its own certificate, opens its own TLS to
// the room, and forwards every message both ways unchanged.
class Relay {
 public:
  static std::unique_ptr<Relay> start(asio::io_context& io, std::string room_address);
  ~Relay();
  std::uint16_t port() const;

 private:
  Relay() = default;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// A server context for TLS 1.3 with a freshly generated ECDSA P-256 certificate.
ssl::SslCtx server_context(Certificate certificate, bool tls12_only = false);

}  // namespace quorvelin::test_room
