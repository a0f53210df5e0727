// Frames from an untrusted stream: never crash, never allocate beyond the limit, and whatever reads
// as a message writes back to the same message.
#include <algorithm>
#include <cstdint>

#include "check.h"
#include "quorvelin/protocol/framing.h"

namespace qp = quorvelin::protocol;

namespace {
class Input : public qp::ByteReader {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  std::expected<void, qp::IoError> read_exact(std::span<std::uint8_t> out) override {
    const size_t k = std::min(out.size(), n_ - pos_);
    if (k) std::copy_n(d_ + pos_, k, out.data());
    pos_ += k;
    if (k < out.size()) return std::unexpected(qp::IoError::unexpected_eof());
    return {};
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  for (;;) {
    auto m = qp::read_message(in);
    if (!m) {
      FUZZ_CHECK(!m.error().to_string().empty() || m.error().kind() == qp::FrameError::Kind::Io);
      if (m.error().kind() == qp::FrameError::Kind::TooLarge) FUZZ_CHECK(m.error().size() > qp::kMaxFrame);
      break;
    }
    const auto frame = qp::encode(*m);
    auto again = qp::decode(std::span(frame).subspan(4));
    FUZZ_CHECK(again.has_value() && *again == *m);
  }
  return 0;
}
