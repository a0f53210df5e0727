// The link over an in-memory stream: queue order and end, the size limit, independence of the
// writing side, and what dropping does.
#include <gtest/gtest.h>

#include "memory_stream.h"
#include "quorvelin/control/message_link.h"

namespace qp = quorvelin::protocol;
using qp::Message;
using quorvelin::control::LinkItem;
using quorvelin::control::MessageLink;
using quorvelin::control::testing::MemoryStream;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes frames(std::initializer_list<Message> messages) {
  Bytes out;
  for (const auto& m : messages) {
    const auto f = qp::encode(m);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Runs what is ready; the reader may stay parked on a full queue, which io.run() would wait for forever.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

std::vector<std::optional<LinkItem>> drain(asio::io_context& io, MessageLink& link, std::size_t at_most) {
  std::vector<std::optional<LinkItem>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < at_most; ++i) {
          auto item = co_await link.recv();
          const bool end = !item.has_value();
          got.push_back(std::move(item));
          if (end) break;
        }
      },
      asio::detached);
  settle(io);
  return got;
}

}  // namespace

TEST(LinkQueue, DeliversInOrderThenTheErrorThenTheEnd) {
  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>(frames({Message::Heartbeat{}, Message::View{1, 2}}));
  MessageLink link(io.get_executor(), stream);
  const auto got = drain(io, link, 10);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->value(), Message(Message::Heartbeat{}));
  EXPECT_EQ(got[1]->value(), Message(Message::View{1, 2}));
  ASSERT_FALSE(got[2]->has_value());
  EXPECT_TRUE(got[2]->error().is_eof());
  EXPECT_FALSE(got[3].has_value());
}

TEST(LinkQueue, SizeLimitStopsTheReaderWithoutReadingTheBody) {
  for (std::uint32_t n : {65536u, 65537u}) {
    asio::io_context io;
    Bytes input{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const std::string head = R"({"type":"heartbeat","pad":")";
    std::string body = head + std::string(n - head.size() - 2, 'x') + "\"}";
    input.insert(input.end(), body.begin(), body.end());
    const auto more = frames({Message::Bye{}});
    input.insert(input.end(), more.begin(), more.end());
    auto stream = std::make_shared<MemoryStream>(input);
    MessageLink link(io.get_executor(), stream);
    const auto got = drain(io, link, 10);
    if (n == 65536) {
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[0]->value(), Message(Message::Heartbeat{}));
      EXPECT_EQ(got[1]->value(), Message(Message::Bye{}));
    } else {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0]->error(), qp::FrameError::too_large(65537));
      EXPECT_FALSE(got[1].has_value());
      EXPECT_EQ(stream->consumed(), 4u);
    }
  }
}

TEST(LinkQueue, FillsToEightThenWaitsWithoutLosingAnything) {
  asio::io_context io;
  Bytes input;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const auto f = frames({Message::View{i, i}});
    input.insert(input.end(), f.begin(), f.end());
  }
  auto stream = std::make_shared<MemoryStream>(input);
  MessageLink link(io.get_executor(), stream);
  settle(io);
  EXPECT_EQ(link.queued(), 8u);
  const int reads_when_full = stream->reads;
  const auto got = drain(io, link, 20);
  ASSERT_EQ(got.size(), 20u);
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_EQ(got[i]->value(), Message(Message::View{i, i}));
  EXPECT_GT(stream->reads, reads_when_full) << "reading resumes once items are taken";
}

TEST(LinkQueue, SendingWorksAfterTheReaderStopped) {
  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>(Bytes{});
  MessageLink link(io.get_executor(), stream);
  drain(io, link, 5);  // the reader has met the end of the stream
  bool sent = false;
  const Message bye = Message::Bye{};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { sent = co_await link.send(bye); }, asio::detached);
  settle(io);
  EXPECT_TRUE(sent);
  EXPECT_EQ(stream->written, qp::encode(bye));
}

TEST(LinkQueue, DroppingTheLinkStopsTheReaderAndReleasesTheStream) {
  asio::io_context io;
  Bytes input;
  for (int i = 0; i < 20; ++i) {
    const auto f = frames({Message::Heartbeat{}});
    input.insert(input.end(), f.begin(), f.end());
  }
  auto stream = std::make_shared<MemoryStream>(input);
  std::weak_ptr<MemoryStream> watch = stream;
  {
    MessageLink link(io.get_executor(), std::move(stream));
    settle(io);  // the reader waits on a full queue
    EXPECT_EQ(link.queued(), 8u);
  }
  settle(io);
  EXPECT_TRUE(watch.expired()) << "the reader let go of the stream";
}

TEST(LinkQueue, CloseShutsTheWritingSide) {
  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>(Bytes{});
  auto* raw = stream.get();
  std::weak_ptr<MemoryStream> watch = stream;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        MessageLink link(co_await asio::this_coro::executor, std::move(stream));
        co_await MessageLink::close(std::move(link));
        closed = true;
        EXPECT_TRUE(raw->shut);  // still alive: the reader task may hold it until the runtime runs on
      },
      asio::detached);
  settle(io);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(watch.expired());
}
