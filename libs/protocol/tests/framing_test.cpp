#include <gtest/gtest.h>

#include "quorvelin/protocol/framing.h"

namespace qp = quorvelin::protocol;
using qp::FrameError;
using qp::Message;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A stream over fixed bytes that records how far it was read; an optional error replaces the end.
class MemoryReader : public qp::ByteReader {
 public:
  explicit MemoryReader(Bytes data, std::optional<qp::IoError> at_end = std::nullopt)
      : data_(std::move(data)), at_end_(std::move(at_end)) {}
  std::expected<void, qp::IoError> read_exact(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<long>(pos_), n, out.begin());
    pos_ += n;
    if (n < out.size()) return std::unexpected(at_end_ ? *at_end_ : qp::IoError::unexpected_eof());
    return {};
  }
  std::size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  std::optional<qp::IoError> at_end_;
};

class MemoryWriter : public qp::ByteWriter {
 public:
  std::optional<qp::IoError> fail;
  Bytes written;
  int flushes = 0;
  std::expected<void, qp::IoError> write_all(std::span<const std::uint8_t> b) override {
    if (fail) return std::unexpected(*fail);
    written.insert(written.end(), b.begin(), b.end());
    return {};
  }
  std::expected<void, qp::IoError> flush() override {
    ++flushes;
    return {};
  }
};

Bytes prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

Bytes frame(std::string_view body) {
  Bytes f = prefix(static_cast<std::uint32_t>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A view message padded with an ignored key to exactly n body bytes.
std::string view_of_size(std::size_t n) {
  const std::string head = R"({"type":"view","width":1,"height":2,"pad":")";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

}  // namespace

TEST(Encode, PrefixIsBigEndianBodyLength) {
  const std::string body = view_of_size(300);
  ASSERT_TRUE(qp::decode(Bytes(body.begin(), body.end())).has_value());
  const std::size_t empty = qp::to_json(Message::Error{qp::ErrorCode::Other, ""}).size();
  const Message m = Message::Error{qp::ErrorCode::Other, std::string(300 - empty, 'e')};
  const auto f = qp::encode(m);
  const std::string json = qp::to_json(m);
  ASSERT_EQ(json.size(), 300u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x2c}));
  EXPECT_EQ(std::string(f.begin() + 4, f.end()), json);
}

TEST(Encode, NoLimitOnWriting) {
  const Message big = Message::Offer{std::string(70000, 'a'), std::nullopt};
  const auto f = qp::encode(big);
  EXPECT_EQ(f.size(), qp::to_json(big).size() + 4);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), prefix(static_cast<std::uint32_t>(f.size() - 4)));
}

TEST(ReadMessage, SizeLimitIsCheckedBeforeTheBody) {
  {
    MemoryReader in(frame(view_of_size(65536)));
    auto m = qp::read_message(in);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(*m, Message(Message::View{1, 2}));
  }
  {
    Bytes data = prefix(65537);
    data.resize(4 + 65537, ' ');
    MemoryReader in(data);
    auto m = qp::read_message(in);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), FrameError::too_large(65537));
    EXPECT_EQ(m.error().to_string(), "frame of 65537 bytes is over the 65536-byte limit");
    EXPECT_EQ(in.consumed(), 4u) << "the body must stay unread";
    EXPECT_FALSE(m.error().is_eof());
  }
  {
    MemoryReader in(prefix(0xffffffffu));
    EXPECT_EQ(qp::read_message(in).error(), FrameError::too_large(0xffffffffu));
  }
}

TEST(ReadMessage, FramesFollowEachOtherAndBodiesAreWholeValues) {
  struct Case {
    Bytes bytes;
    std::optional<Message> want;  // none: a Json error
  } cases[] = {
      {prefix(0), std::nullopt},
      {frame("{\"type\":\"bye\"}\n   "), Message::Bye{}},
      {frame("{\"type\":\"bye\"}{\"type\":\"bye\"}"), std::nullopt},
      {frame("{\"type\":\"view\"}"), std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.bytes);
    auto m = qp::read_message(in);
    if (c.want) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      EXPECT_EQ(*m, *c.want);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().kind(), FrameError::Kind::Json);
      EXPECT_TRUE(m.error().to_string().starts_with("invalid message: ")) << m.error().to_string();
      EXPECT_FALSE(m.error().is_eof());
    }
  }
  EXPECT_EQ(qp::decode(Bytes{}).error().to_string(), "invalid message: EOF while parsing a value");
  EXPECT_EQ(qp::decode(frame(R"({"type":"bye"})")).error().kind(), FrameError::Kind::Json) << "a prefix is not JSON";

  Bytes two = frame(R"({"type":"heartbeat"})");
  const Bytes second = frame(R"({"type":"view","width":7,"height":8})");
  two.insert(two.end(), second.begin(), second.end());
  MemoryReader in(two);
  EXPECT_EQ(*qp::read_message(in), Message(Message::Heartbeat{}));
  EXPECT_EQ(*qp::read_message(in), Message(Message::View{7, 8}));
  EXPECT_TRUE(qp::read_message(in).error().is_eof()) << "end at a frame boundary is still an I/O error";
}

TEST(ReadMessage, StreamEndsAndResets) {
  const Bytes whole = frame(R"({"type":"bye"})");
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<qp::IoError> at_end;
    bool eof;
  } cases[] = {
      {"inside the prefix", Bytes(whole.begin(), whole.begin() + 2), std::nullopt, true},
      {"inside the body", Bytes(whole.begin(), whole.end() - 1), std::nullopt, true},
      {"reset", Bytes{}, qp::IoError::from(std::make_error_code(std::errc::connection_reset)), true},
      {"aborted", Bytes{}, qp::IoError::from(std::make_error_code(std::errc::connection_aborted)), true},
      {"errno broken pipe", Bytes{}, qp::IoError::from(std::error_code(EPIPE, std::system_category())), true},
      {"permission", Bytes{}, qp::IoError::from(std::make_error_code(std::errc::permission_denied)), false},
      {"timed out", Bytes{}, qp::IoError::from(std::make_error_code(std::errc::timed_out)), false},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.bytes, c.at_end);
    auto m = qp::read_message(in);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().kind(), FrameError::Kind::Io) << c.name;
    EXPECT_EQ(m.error().is_eof(), c.eof) << c.name;
    if (!c.at_end) {
      EXPECT_EQ(m.error().to_string(), "unexpected end of file") << c.name;
    }
  }
}

TEST(WriteMessage, OneFrameThenFlushAndErrorsPassThrough) {
  MemoryWriter out;
  ASSERT_TRUE(qp::write_message(out, Message::Heartbeat{}).has_value());
  EXPECT_EQ(out.written, frame(R"({"type":"heartbeat"})"));
  EXPECT_EQ(out.flushes, 1);
  MemoryReader back(out.written);
  EXPECT_EQ(*qp::read_message(back), Message(Message::Heartbeat{}));

  MemoryWriter broken;
  broken.fail = qp::IoError::broken_pipe();
  auto r = qp::write_message(broken, Message::Bye{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), qp::IoError::broken_pipe());
  EXPECT_EQ(r.error().text, "broken pipe");
}
