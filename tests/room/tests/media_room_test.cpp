// The room binary's path for media: after pairing, the offer that arrives on the control channel
// is answered by the room's media side, and media then flows from the sender to it.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>

#include "quorvelin/control/client.h"
#include "quorvelin/test_room/media.h"
#include "quorvelin/test_room/room.h"
#include "quorvelin/transport/send.h"

namespace qc = quorvelin::control::client;
namespace qr = quorvelin::test_room;
namespace qm = quorvelin::test_room::media;
namespace qp = quorvelin::protocol;
using quorvelin::media_types::VideoCodec;
using namespace std::chrono_literals;

namespace {

// Spawns the coroutine made by `make` and drives the io_context in 100 ms slices until its result
// is set or 20 s pass; on time-out the result is empty.
template <typename T>
std::optional<T> run(asio::io_context& io, std::function<asio::awaitable<T>()> make) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); }, asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!out && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
  return out;
}

TEST(RoomMedia, AnswersTheOfferSentOverTheControlChannel) {
  asio::io_context io;
  auto media = std::make_shared<qm::MediaRoom>(qm::MediaRoom::Options{});
  qr::Script script;
  // The room answers an offer with the media room's SDP answer, so media can follow the control
  // channel.
  script.answer_offer = [media](std::string_view offer) { return media->answer(offer); };
  auto room = qr::Room::start(io, script);
  // The connect coroutine holds references: its arguments live here.
  const std::string address = room->address(), code = "123456";
  const qc::ClientInfo info{"linux", "test desk", {VideoCodec::Vp8}, qp::ClientKind::Desktop, false};
  auto client = run<std::expected<qc::Client, qc::ConnectError>>(io, [&] {
    return qc::connect(address, code, info, 10s, {});
  });
  ASSERT_TRUE(client && *client) << (client ? client->error().to_string() : "no result");
  auto sender = quorvelin::transport::send::Sender::with_media(quorvelin::rtc::IpAddr::v4(127, 0, 0, 1),
                                                               std::vector<VideoCodec>{(*client)->codec}, 1, false);
  ASSERT_TRUE(sender);
  // Sends the offer, then reads control messages, skipping any that are not an answer, until one
  // arrives or the link ends.
  auto answer = run<std::optional<std::string>>(io, [&]() -> asio::awaitable<std::optional<std::string>> {
    // Named values only around co_await: g++ 12 may destroy temporaries there twice.
    const qp::Message offer = qp::Message::Offer{sender->offer(), std::nullopt};
    const auto sent = co_await (*client)->send(offer);
    std::optional<std::string> sdp;
    while (sent && !sdp) {
      auto item = co_await (*client)->link.recv();
      if (!item || !item->has_value()) break;
      if (const auto* a = (**item).get_if<qp::Message::Answer>()) sdp = a->sdp;
    }
    co_return sdp;
  });
  ASSERT_TRUE(answer && *answer) << "no answer on the control channel";
  ASSERT_TRUE(sender->accept_answer(**answer));
  std::vector<quorvelin::transport::send::SendEvent> events;
  auto end = quorvelin::base::SteadyClock::instance().now() + 10s;
  // Runs the sender in 5 ms slices for up to 10 s until its media connection is up.
  while (!sender->connected() && quorvelin::base::SteadyClock::instance().now() < end)
    ASSERT_TRUE(sender->run_until(quorvelin::base::SteadyClock::instance().now() + 5ms, events));
  ASSERT_TRUE(sender->connected());
  ASSERT_TRUE(media->wait_for([](const qm::Received& r) { return r.connected; }, 5s));
  // The room recorded the offer as its last message from this test's single connection.
  EXPECT_EQ(room->sessions().back().received.back(), qp::Message(qp::Message::Offer{sender->offer(), std::nullopt}));
}

}  // namespace
