// The real client against the test room over loopback.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>

#include "quorvelin/control/client.h"
#include "quorvelin/test_room/room.h"

namespace qc = quorvelin::control::client;
namespace qr = quorvelin::test_room;
namespace qp = quorvelin::protocol;
using qp::Message;
using quorvelin::control::MessageLink;
using quorvelin::media_types::VideoCodec;
using namespace std::chrono_literals;

namespace {

// Builds client info that differs only in the codec list the client offers.
qc::ClientInfo info_with(std::vector<VideoCodec> codecs) {
  return {"linux", "test desk", std::move(codecs), qp::ClientKind::Desktop, false};
}

// Runs one awaitable to completion on the io_context (bounded, so a hang fails instead of blocking).
template <typename T>
T run(asio::io_context& io, std::function<asio::awaitable<T>()> make) {
  // The spawned coroutine fills out. The io_context runs in 100 ms steps until a result arrives or
  // 20 s pass. On timeout the failure is recorded and value() then throws, ending the test.
  // Anything that make's lambda captures by reference must outlive the run.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  if (!out) ADD_FAILURE() << "did not finish";
  return std::move(out).value();
}

// Unlike run, it records no failure on timeout; callers check the outcome themselves.
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
}

struct Harness {
  // Declared before room, so room is destroyed first while its io_context still exists.
  asio::io_context io;
  std::unique_ptr<qr::Room> room;

  explicit Harness(qr::Script script) : room(qr::Room::start(io, std::move(script))) {}

  std::expected<qc::Client, qc::ConnectError> connect(std::string server, std::string code,
                                                      qc::ClientInfo info = info_with({VideoCodec::Vp8}),
                                                      std::chrono::milliseconds limit = 10s,
                                                      qc::ConnectOptions options = {}) {
    // The lambda captures the parameters by reference; that is sound because run returns only
    // after the coroutine has finished.
    return run<std::expected<qc::Client, qc::ConnectError>>(io, [&]() {
      return qc::connect(server, code, info, limit, options);
    });
  }
  std::expected<qc::Client, qc::ConnectError> connect(std::string code = "123456",
                                                      qc::ClientInfo info = info_with({VideoCodec::Vp8})) {
    return connect(room->address(), std::move(code), std::move(info));
  }
  // Lets the room finish what it does with the connection.
  void settle() {
    // Waits up to 10 s for the most recent session to be marked done.
    run_until(io, [&] { return !room->sessions().empty() && room->sessions().back().done; });
  }
};

}  // namespace

// The client prefers H264 over Vp8 and the room offers both, so H264 must win. Four candidates
// must yield four replies and no candidates in the client's Pake.
TEST(Connect, PairsAndChoosesTheCodecInOurOrder) {
  qr::Script script;
  script.codecs = {VideoCodec::Vp8, VideoCodec::H264};
  script.video_tracks = 2;
  script.audio = true;
  script.candidates = 4;
  Harness h(script);
  const auto info = info_with({VideoCodec::H264, VideoCodec::Vp8});
  auto client = h.connect(" 12 3\t45 6 ", info);  // blanks anywhere in the code are dropped
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(client->codec, VideoCodec::H264);
  EXPECT_EQ(client->video_tracks, 2u);
  EXPECT_TRUE(client->audio);
  EXPECT_EQ(client->token.size(), 16u);
  EXPECT_FALSE(client->resumable.has_value());
  EXPECT_EQ(client->room.port(), h.room->port());
  EXPECT_TRUE(client->room.address().is_loopback());

  const auto& session = h.room->sessions().at(0);
  EXPECT_TRUE(session.paired);
  // The room follows our preference order: the first suite and the first group.
  EXPECT_EQ(session.cipher, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(session.group, "X25519");
  EXPECT_FALSE(session.sni.has_value()) << "an IP literal sends no server name";
  ASSERT_GE(session.received.size(), 2u);
  // The first message must be exactly the hello built from the same info, with no resume value.
  EXPECT_EQ(session.received[0], qc::hello(info, std::nullopt));
  const auto* replies = session.received[1].get_if<Message::Pake>();
  ASSERT_NE(replies, nullptr);
  EXPECT_TRUE(replies->candidates.empty());
  EXPECT_EQ(replies->replies.size(), 4u);

  // Messages after pairing reach the room; bye closes the connection.
  ASSERT_TRUE(run<bool>(h.io, [&]() -> asio::awaitable<bool> {
    const Message state = Message::State{qp::ShareState::Sharing};
    auto sent = co_await client->send(state);
    co_return sent.has_value();
  }));
  // bye consumes the client, so the send above has to happen first.
  run<bool>(h.io, [&]() -> asio::awaitable<bool> {
    co_await qc::Client::bye(std::move(*client));
    co_return true;
  });
  h.settle();
  ASSERT_GE(session.received.size(), 4u);
  EXPECT_EQ(session.received[2], Message(Message::State{qp::ShareState::Sharing}));
  EXPECT_EQ(session.received[3], Message(Message::Bye{}));
  // After bye the room reads the close as an unexpected end of file, with State and Bye recorded
  // first.
  EXPECT_EQ(session.ended, "unexpected end of file");
}

// With a 600 s resume window the client gets a resumable record that mirrors its token, codec and
// room.
TEST(Connect, ResumableWhenTheRoomOffersIt) {
  qr::Script script;
  script.resume_secs = 600;
  script.codecs = {VideoCodec::Vp8};
  Harness h(script);
  auto client = h.connect();
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  ASSERT_TRUE(client->resumable.has_value());
  EXPECT_EQ(client->resumable->lifetime, 600s);
  EXPECT_EQ(client->resumable->token, client->token);
  EXPECT_EQ(client->resumable->codec, VideoCodec::Vp8);
  EXPECT_EQ(client->resumable->room, client->room);
}

// Neither an expired certificate nor one for another name stops the connection, and a host name is
// sent as SNI.
TEST(Connect, AnyCertificateIsAcceptedAndNamesTravelAsSni) {
  for (auto cert : {qr::Certificate::Expired, qr::Certificate::OtherName}) {
    qr::Script script;
    script.certificate = cert;
    Harness h(script);
    // "localhost" resolves to both families; IPv4 comes first and is where the room listens.
    auto client = h.connect("localhost:" + std::to_string(h.room->port()), "123456");
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    EXPECT_EQ(h.room->sessions().at(0).sni, "localhost");
  }
}

TEST(Connect, Ipv6Literal) {
  // Binding the IPv6 loopback to port 0 probes for support; the test skips where it fails.
  asio::io_context probe;
  asio::ip::tcp::acceptor a(probe);
  asio::error_code ec;
  a.open(asio::ip::tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  asio::io_context io;
  auto room = qr::Room::start(io, qr::Script{}, /*ipv6=*/true);
  const auto info = info_with({VideoCodec::Vp8});  // lent to the coroutine, so it must outlive it
  auto client = run<std::expected<qc::Client, qc::ConnectError>>(io, [&] {
    return qc::connect(room->address(), "123456", info, 10s);
  });
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_TRUE(client->room.address().is_v6());
}

// Table-driven: each case sets up the room script and may change the typed code or the client's
// codecs, then checks the exact text the user sees.
TEST(Connect, EveryRefusalReachesTheUserAsItsText) {
  struct Case {
    const char* name;
    std::function<void(qr::Script&)> script;
    std::string text;  // exact, or a prefix when it ends with '*'
    std::string code = "123456";
    std::vector<VideoCodec> ours{VideoCodec::Vp8};
  } cases[] = {
      {"busy", [](auto& s) { s.behaviour = qr::Behaviour::Busy; }, "the room is in use by another presenter"},
      {"error", [](auto& s) { s.behaviour = qr::Behaviour::Refuse; }, "refused: the room is being set up"},
      {"typed the wrong code", [](auto&) {}, "wrong code", "654321"},
      {"wrong code, no wait", [](auto& s) { s.behaviour = qr::Behaviour::WrongCode; }, "wrong code"},
      {"wrong code, wait",
       [](auto& s) {
         s.behaviour = qr::Behaviour::WrongCode;
         s.retry_after_secs = 30;
       },
       "wrong code; too many tries, wait 30 s"},
      {"locked out, default wait", [](auto& s) { s.behaviour = qr::Behaviour::LockedOut; },
       "too many wrong codes; try again in 60 s"},
      {"locked out, wait",
       [](auto& s) {
         s.behaviour = qr::Behaviour::LockedOut;
         s.retry_after_secs = 5;
       },
       "too many wrong codes; try again in 5 s"},
      {"bad confirmation", [](auto& s) { s.behaviour = qr::Behaviour::BadConfirmation; },
       "the room couldn't prove it's the one showing this code; the connection may be intercepted"},
      {"no candidates", [](auto& s) { s.candidates = 0; }, "protocol error: wrong number of pairing candidates"},
      {"five candidates", [](auto& s) { s.candidates = 5; }, "protocol error: wrong number of pairing candidates"},
      {"invalid point", [](auto& s) { s.behaviour = qr::Behaviour::InvalidPoint; },
       "protocol error: invalid pairing packet"},
      {"identity point", [](auto& s) { s.behaviour = qr::Behaviour::IdentityPoint; },
       "protocol error: invalid pairing packet"},
      {"70000-byte frame", [](auto& s) { s.behaviour = qr::Behaviour::OversizedFrame; },
       "protocol error: frame of 70000 bytes is over the 65536-byte limit"},
      {"malformed json", [](auto& s) { s.behaviour = qr::Behaviour::MalformedJson; },
       "protocol error: invalid message: *"},
      {"heartbeat before pake", [](auto& s) { s.behaviour = qr::Behaviour::HeartbeatBeforePake; },
       "protocol error: unexpected Heartbeat"},
      {"view before pake_ok", [](auto& s) { s.behaviour = qr::Behaviour::ViewBeforePakeOk; },
       "protocol error: unexpected View { width: 1280, height: 720 }"},
      {"closes after hello", [](auto& s) { s.behaviour = qr::Behaviour::CloseAfterHello; }, "can't reach the room: *"},
      {"closes during handshake", [](auto& s) { s.behaviour = qr::Behaviour::CloseDuringHandshake; },
       "secure connection failed: *"},
      {"TLS 1.2 only", [](auto& s) { s.tls12_only = true; }, "secure connection failed: *"},
      {"no codec in common",
       [](auto& s) { s.codecs = {VideoCodec::Vp8}; },
       "no video format in common: this computer can send h264, and the room can show vp8 (update the room server)",
       "123456",
       {VideoCodec::H264}},
      {"room shows nothing",
       [](auto& s) { s.codecs = {}; },
       "no video format in common: this computer can send h264, vp8, and the room can show none (update the room "
       "server)",
       "123456",
       {VideoCodec::H264, VideoCodec::Vp8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qr::Script script;
    c.script(script);
    Harness h(script);
    auto client = h.connect(c.code, info_with(c.ours));
    ASSERT_FALSE(client.has_value());
    const std::string text = client.error().to_string();
    // A trailing '*' matches by prefix; for example "can't reach the room: *" accepts any system
    // message after the colon.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    h.settle();
    // For a codec mismatch the client must still say bye, so the room's last received message is
    // Bye.
    if (client.error().kind() == qc::ConnectError::Kind::NoCommonCodec) {
      // The room heard a bye before the connection closed.
      ASSERT_FALSE(h.room->sessions().empty());
      const auto& got = h.room->sessions()[0].received;
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), Message(Message::Bye{}));
    }
  }
}

TEST(Connect, NothingListening) {
  asio::io_context io;
  // Binds an ephemeral port and closes it, so the connect finds nothing listening and must report
  // Unreachable.
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  const auto info = info_with({VideoCodec::Vp8});
  auto r = run<std::expected<qc::Client, qc::ConnectError>>(io, [&] {
    return qc::connect("127.0.0.1:" + std::to_string(port), "1", info, 10s);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), qc::ConnectError::Kind::Unreachable);
  EXPECT_TRUE(r.error().to_string().starts_with("can't reach the room: ")) << r.error().to_string();
}

TEST(Connect, BlankRoomHasNoAddress) {
  // The system resolver takes an empty name for this machine; a blank room must not connect there.
  const auto info = info_with({VideoCodec::Vp8});
  // Whitespace-only names, bare ports and empty brackets must all be refused before resolving,
  // with the same text.
  for (const std::string server : {"", "   ", " \t\r\n", "\u3000", ":47800", " :5000 ", "[]", "[]:5000"}) {
    asio::io_context io;
    auto r = run<std::expected<qc::Client, qc::ConnectError>>(io, [&] { return qc::connect(server, "1", info, 10s); });
    ASSERT_FALSE(r.has_value()) << server;
    EXPECT_EQ(r.error().kind(), qc::ConnectError::Kind::Unreachable) << server;
    EXPECT_EQ(r.error().to_string(), "can't reach the room: no address for the room") << server;
  }
}

// Each behaviour stalls a different phase of connecting; a 150 ms limit must end all three with
// the same timeout text.
TEST(Connect, TheLimitEndsEveryWait) {
  for (auto b : {qr::Behaviour::SilentBeforeTls, qr::Behaviour::SilentAfterHello, qr::Behaviour::SilentAfterReplies}) {
    qr::Script script;
    script.behaviour = b;
    Harness h(script);
    auto r = h.connect(h.room->address(), "123456", info_with({VideoCodec::Vp8}), 150ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "the room didn't answer in time") << static_cast<int>(b);
  }
}

TEST(Connect, ManInTheMiddleCannotPair) {
  for (bool lax_room : {false, true}) {
    qr::Script script;
    script.accept_unverified = lax_room;
    Harness h(script);
    // The relay sits between client and room. Whether the room checks the replies or not, pairing
    // must fail, each time with a different error kind.
    auto relay = qr::Relay::start(h.io, h.room->address());
    auto r = h.connect("127.0.0.1:" + std::to_string(relay->port()), "123456");
    ASSERT_FALSE(r.has_value());
    // A careful room refuses the relayed replies; a careless one is caught by the client.
    EXPECT_EQ(r.error().kind(), lax_room ? qc::ConnectError::Kind::NotTheRoom : qc::ConnectError::Kind::WrongCode)
        << r.error().to_string();
  }
}

TEST(MessageLink, QueueHoldsEightUntilRead) {
  qr::Script script;
  // The room sends 20 View messages after pairing, more than the queue holds.
  for (std::uint32_t i = 0; i < 20; ++i) script.after_pairing.push_back(Message::View{i, i});
  Harness h(script);
  auto client = h.connect();
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  run_until(h.io, [&] { return client->link.queued() >= 8; });
  // Extra steps let the reader run; the queue must stay at 8 because push blocks while it is full.
  for (int i = 0; i < 20; ++i) h.io.run_one_for(5ms);
  EXPECT_EQ(client->link.queued(), 8u);
  // Each receive frees a slot and wakes the reader, so all 20 arrive in order.
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto m = run<std::expected<Message, qc::ConnectError>>(h.io, [&] { return qc::recv(client->link); });
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(*m, Message(Message::View{i, i}));
  }
}

// After the room's Bye and close, recv yields the message, then an end-of-file error item, then
// nullopt from end().
TEST(MessageLink, RoomClosingEndsTheQueueAfterAnEofError) {
  qr::Script script;
  script.after_pairing = {Message::Bye{}};
  script.close_after_pairing = true;
  Harness h(script);
  auto client = h.connect();
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  using Item = std::optional<quorvelin::control::LinkItem>;
  auto first = run<Item>(h.io, [&] { return client->link.recv(); });
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, Message(Message::Bye{}));
  auto second = run<Item>(h.io, [&] { return client->link.recv(); });
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_TRUE(second->error().is_eof()) << second->error().to_string();
  EXPECT_FALSE(run<Item>(h.io, [&] { return client->link.recv(); }).has_value()) << "then the queue ends";
}

TEST(MessageLink, SendAndCloseGiveUpWhenTheRoomStopsReading) {
  qr::Script script;
  script.stop_reading = true;
  Harness h(script);
  qc::ConnectOptions options;
  options.limits.send = 200ms;
  options.limits.close = 100ms;
  auto client = h.connect(h.room->address(), "123456", info_with({VideoCodec::Vp8}), 10s, options);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  // Sends of about 60000 bytes to a room that stops reading fill the socket buffers until one send
  // exceeds the 200 ms limit; 2000 tries bound the loop.
  const Message big = Message::Offer{std::string(60000, 'v'), std::nullopt};
  int sent = 0;
  bool gave_up = false;
  for (; sent < 2000 && !gave_up; ++sent)
    gave_up = !run<bool>(h.io, [&]() -> asio::awaitable<bool> { co_return co_await client->link.send(big); });
  EXPECT_TRUE(gave_up) << "the socket never filled after " << sent << " sends";
  const Message heartbeat = Message::Heartbeat{};  // outlives the lazily started send
  // After the timed-out send, a client send must fail with broken pipe text.
  auto failed = run<std::expected<void, qc::ConnectError>>(h.io, [&] { return client->send(heartbeat); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "can't reach the room: broken pipe");
  // close must still finish, bounded by the 100 ms close limit.
  EXPECT_TRUE(run<bool>(h.io, [&]() -> asio::awaitable<bool> {
    co_await MessageLink::close(std::move(client->link));
    co_return true;
  }));
}
