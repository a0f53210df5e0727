// Messages generated from the fuzzer's bytes: read(write(m)) == m for every value, including texts
// with control characters and every integer range.
#include <cstdint>
#include <cstring>

#include "check.h"
#include "quorvelin/protocol/messages.h"

namespace qp = quorvelin::protocol;
using qp::Message;
using quorvelin::media_types::VideoCodec;

namespace {
class Source {
 public:
  Source(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint64_t u(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | byte();
    return v;
  }
  uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  bool flag() { return byte() & 1; }
  // Valid UTF-8 text: bytes that would break a sequence are folded into ASCII.
  std::string text() {
    std::string s;
    for (size_t n = byte() % 24; n > 0; --n) {
      const uint8_t b = byte();
      if (b == 0xfe) s += "\xc3\xa9";
      else if (b == 0xff) s += "\xf0\x9f\x98\x80";
      else s.push_back(static_cast<char>(b & 0x7f));
    }
    return s;
  }
  qp::Hex hex() {
    qp::Hex h;
    for (size_t n = byte() % 40; n > 0; --n) h.bytes.push_back(byte());
    return h;
  }
  std::vector<VideoCodec> codecs() {
    switch (byte() % 4) {
      case 0: return {};
      case 1: return {VideoCodec::Vp8};
      case 2: return {VideoCodec::H264};
      default: return {VideoCodec::H264, VideoCodec::Vp8};
    }
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

Message generate(Source& s) {
  switch (s.byte() % 16) {
    case 0: {
      Message::Hello m{{static_cast<uint16_t>(s.u(2)), static_cast<uint16_t>(s.u(2))},
                       s.text(),
                       s.text(),
                       static_cast<qp::ClientKind>(s.byte() % 3),
                       s.codecs(),
                       s.flag(),
                       std::nullopt};
      if (s.flag()) m.resume = qp::Resume{s.hex(), s.hex()};
      return m;
    }
    case 1: return Message::Busy{};
    case 2: {
      Message::Pake m;
      for (size_t n = s.byte() % 5; n > 0; --n) m.candidates.push_back(s.hex());
      for (size_t n = s.byte() % 5; n > 0; --n) m.replies.push_back({s.hex(), s.hex()});
      return m;
    }
    case 3: {
      Message::PakeOk m{s.hex(), s.hex(), s.codecs(), static_cast<uint32_t>(s.u(4)), s.flag(), std::nullopt};
      if (s.flag()) m.resume_secs = static_cast<uint32_t>(s.u(4));
      return m;
    }
    case 4: return Message::ResumeOk{s.hex()};
    case 5: {
      Message::PakeFail m{static_cast<qp::PakeFailure>(s.byte() % 2), std::nullopt};
      if (s.flag()) m.retry_after_secs = s.u(8);
      return m;
    }
    case 6: {
      Message::Offer m{s.text(), std::nullopt};
      if (s.flag()) m.mac = s.hex();
      return m;
    }
    case 7: {
      Message::Answer m{s.text(), std::nullopt};
      if (s.flag()) m.mac = s.hex();
      return m;
    }
    case 8: return Message::View{static_cast<uint32_t>(s.u(4)), static_cast<uint32_t>(s.u(4))};
    case 9: return Message::State{static_cast<qp::ShareState>(s.byte() % 3)};
    case 10: return Message::Audio{static_cast<qp::OnOff>(s.byte() % 2)};
    case 11:
      return Message::VideoRegion{s.flag(), static_cast<uint32_t>(s.u(4)), static_cast<uint32_t>(s.u(4)),
                                  static_cast<uint32_t>(s.u(4)), static_cast<uint32_t>(s.u(4))};
    case 12: return Message::Heartbeat{};
    case 13: return Message::Bye{};
    case 14: return Message::Error{static_cast<qp::ErrorCode>(s.byte() % 6), s.text()};
    default: return Message::Unknown{};
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source s(data, size);
  const Message m = generate(s);
  const std::string json = qp::to_json(m);
  FUZZ_CHECK(json.starts_with("{\"type\":\"" + std::string(m.tag()) + "\""));
  auto back = qp::from_json(json);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == m);
  return 0;
}
