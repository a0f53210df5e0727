// What a room sends once pairing has succeeded. The harness plays the room's side of the exchange
// for real (it holds the code, answers the client's replies and sends a pake_ok with the right mac),
// so every input gets past the authentication; the fuzzer's bytes are the rest of the room's stream.
// The first byte shapes the pake_ok: candidate count, codecs, tracks, sound, resumption.
#include <cstdint>
#include <deque>

#include "../protocol/check.h"
#include "quorvelin/control/client.h"
#include "quorvelin/pairing/initiator.h"
#include "quorvelin/protocol/framing.h"

namespace qc = quorvelin::control::client;
namespace qp = quorvelin::protocol;
using quorvelin::control::AsyncStream;
using quorvelin::control::IoError;
using quorvelin::control::MessageLink;
using quorvelin::media_types::VideoCodec;
using quorvelin::pairing::initiator::ReplyBytes;
using quorvelin::pairing::initiator::RoomPake;

namespace {

constexpr std::string_view kCode = "123456";

std::vector<std::uint8_t> frame(const qp::Message& m) { return qp::encode(m); }

// The room's end of the stream: reads wait until the room has something more to say (its pake_ok
// depends on the client's replies), and the end of the script is the end of the stream.
class RoomStream final : public AsyncStream {
 public:
  RoomStream(asio::any_io_executor ex, RoomPake pake, qp::Message::PakeOk ok, std::span<const std::uint8_t> tail)
      : wake_(ex), pake_(std::move(pake)), ok_(std::move(ok)), tail_(tail.begin(), tail.end()) {
    qp::Message::Pake m;
    for (const auto& c : pake_.candidates()) m.candidates.push_back(qp::Hex{c});
    auto f = frame(m);
    input_.insert(input_.end(), f.begin(), f.end());
  }

  asio::awaitable<std::expected<void, IoError>> read_exact(std::span<std::uint8_t> out) override {
    while (input_.size() < out.size() && !final_ && !aborted) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    const std::size_t n = std::min(out.size(), input_.size());
    std::copy_n(input_.begin(), n, out.begin());
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(n));
    if (n < out.size()) co_return std::unexpected(IoError::unexpected_eof());
    co_return std::expected<void, IoError>{};
  }

  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    while (written_.size() >= 4) {
      const std::size_t n = (std::size_t{written_[0]} << 24) | (std::size_t{written_[1]} << 16) |
                            (std::size_t{written_[2]} << 8) | written_[3];
      if (written_.size() < 4 + n) break;
      auto m = qp::decode(std::span(written_).subspan(4, n));
      written_.erase(written_.begin(), written_.begin() + static_cast<long>(4 + n));
      ++frames_written;
      FUZZ_CHECK(m.has_value());  // the client only ever writes messages it can read back
      if (const auto* reply = m->get_if<qp::Message::Pake>(); reply && !answered_) answer(*reply);
    }
    co_return std::expected<void, IoError>{};
  }

  asio::awaitable<std::expected<void, IoError>> shutdown_write() override { co_return std::expected<void, IoError>{}; }
  void abort() override {
    aborted = true;
    wake_.cancel();
  }

  // Nothing more will come: waiting reads see the end of the stream.
  void finish() {
    final_ = true;
    wake_.cancel();
  }

  bool answered() const { return answered_; }
  bool aborted = false;
  int frames_written = 0;

 private:
  void answer(const qp::Message::Pake& reply) {
    answered_ = true;
    std::vector<ReplyBytes> replies;
    for (const auto& r : reply.replies) replies.push_back({r.packet.bytes, r.mac.bytes});
    auto accepted = pake_.finish(replies);
    FUZZ_CHECK(accepted.has_value());  // an honest client always answers a candidate correctly
    ok_.mac = qp::Hex{{accepted->confirmation.begin(), accepted->confirmation.end()}};
    auto f = frame(ok_);
    input_.insert(input_.end(), f.begin(), f.end());
    input_.insert(input_.end(), tail_.begin(), tail_.end());
    final_ = true;
    wake_.cancel();
  }

  asio::steady_timer wake_;
  RoomPake pake_;
  qp::Message::PakeOk ok_;
  std::vector<std::uint8_t> tail_;
  std::deque<std::uint8_t> input_;
  std::vector<std::uint8_t> written_;
  bool answered_ = false;
  bool final_ = false;
};

struct Outcome {
  bool done = false;
  bool paired = false;
  int messages = 0;
};

asio::awaitable<void> session(std::shared_ptr<RoomStream> stream, const qc::ClientInfo& info, Outcome& out) {
  MessageLink link(co_await asio::this_coro::executor, stream);
  auto r = co_await qc::pair_over(std::move(link), asio::ip::tcp::endpoint(), std::string(kCode), {}, info);
  if (!r) {
    FUZZ_CHECK(!r.error().to_string().empty());
    // Past a valid pake_ok the only ways out are the room's codecs or a broken stream.
    FUZZ_CHECK(r.error().kind() != qc::ConnectError::Kind::NotTheRoom);
    out.done = true;
    co_return;
  }
  out.paired = true;
  qc::Client client = std::move(*r);
  FUZZ_CHECK(client.codec == VideoCodec::H264 || client.codec == VideoCodec::Vp8);
  // What the room sends afterwards, as the control thread reads it.
  for (int i = 0; i < 64; ++i) {
    auto m = co_await qc::recv(client.link);
    if (!m) {
      FUZZ_CHECK(!m.error().to_string().empty());
      break;
    }
    ++out.messages;
    FUZZ_CHECK(!m->debug().empty());
    if (m->is<qp::Message::Error>() || m->is<qp::Message::Busy>() || m->is<qp::Message::PakeFail>())
      FUZZ_CHECK(!qc::refusal(*m).to_string().empty());
  }
  (void)co_await client.send(qp::Message::Heartbeat{});
  co_await qc::Client::bye(std::move(client));
  out.done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t shape = data[0];
  std::span<const std::uint8_t> tail(data + 1, size - 1);

  const std::array<std::uint8_t, 32> binding{};
  auto pake = RoomPake::start(1 + (shape & 3), kCode, binding);
  FUZZ_CHECK(pake.has_value());
  qp::Message::PakeOk ok;
  ok.video_codecs.clear();
  if (shape & 0x04) ok.video_codecs.push_back(VideoCodec::H264);
  if (shape & 0x08) ok.video_codecs.push_back(VideoCodec::Vp8);
  ok.video_tracks = (shape & 0x10) ? 2 : 1;
  ok.audio = (shape & 0x20) != 0;
  if (shape & 0x40) ok.resume_secs = 3600;
  if (shape & 0x80) ok.token = qp::Hex{{1, 2, 3, 4}};

  asio::io_context io;
  auto stream = std::make_shared<RoomStream>(io.get_executor(), std::move(*pake), ok, tail);
  const qc::ClientInfo info{"linux", "fuzz", {VideoCodec::H264, VideoCodec::Vp8}, qp::ClientKind::Desktop, false};
  Outcome out;
  asio::co_spawn(io, session(stream, info, out), asio::detached);
  // Run until nothing is ready; then the script has ended, so waiting reads see the end of stream.
  for (int round = 0; round < 4 && !out.done; ++round) {
    io.restart();
    while (io.poll() > 0) {
    }
    stream->finish();
  }
  FUZZ_CHECK(out.done);
  FUZZ_CHECK(stream->answered());
  return 0;
}
