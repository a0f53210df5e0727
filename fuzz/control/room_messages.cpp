// Whatever a room sends after the TLS handshake: the client's pairing steps over the fuzzer's bytes
// as the room's side of the stream. Every outcome is a client or a connect error with its text; the
// errors that only TLS or the caller's limit can cause never appear.
#include <cstdint>

#include "../../libs/control/tests/memory_stream.h"
#include "../protocol/check.h"
#include "quorvelin/control/client.h"

namespace qc = quorvelin::control::client;
using quorvelin::control::MessageLink;
using quorvelin::control::testing::MemoryStream;

namespace {
using Result = std::expected<qc::Client, qc::ConnectError>;

asio::awaitable<void> pair(std::shared_ptr<MemoryStream> stream, const qc::ClientInfo& info,
                           std::optional<Result>& out) {
  MessageLink link(co_await asio::this_coro::executor, std::move(stream));
  auto r = co_await qc::pair_over(std::move(link), asio::ip::tcp::endpoint(), "123456", {}, info);
  out.emplace(std::move(r));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto stream = std::make_shared<MemoryStream>(std::vector<std::uint8_t>(data, data + size));
  const qc::ClientInfo info{"linux",
                            "fuzz",
                            {quorvelin::media_types::VideoCodec::H264, quorvelin::media_types::VideoCodec::Vp8},
                            quorvelin::protocol::ClientKind::Desktop,
                            false};
  std::optional<Result> result;
  asio::co_spawn(io, pair(stream, info, result), asio::detached);
  while (io.poll() > 0) {
  }
  FUZZ_CHECK(result.has_value());
  if (!*result) {
    const auto& e = result->error();
    FUZZ_CHECK(!e.to_string().empty());
    FUZZ_CHECK(e.kind() != qc::ConnectError::Kind::Tls && e.kind() != qc::ConnectError::Kind::Timeout);
  }
  // The client always spoke first, with its hello.
  FUZZ_CHECK(stream->written.size() > 4);
  return 0;
}
