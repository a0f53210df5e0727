// The encoder-side H.264 framing: length-prefixed units to Annex B, splitting, and the framer that
// drops filler and puts the parameter sets in front of keyframes. The first input byte chooses how
// the rest is cut into calls. Checked against a second reading of the output: every unit the
// framer writes is one of the input's units (or a stored parameter set), in order, behind a 4-byte
// start code.
#include <cstdint>
#include <cstring>

#include "../protocol/check.h"
#include "quorvelin/base/annex_b.h"
#include "quorvelin/codec_h264/framing.h"

namespace f = quorvelin::codec_h264::framing;

namespace {

using Unit = std::vector<std::uint8_t>;

std::vector<Unit> units_of(std::span<const std::uint8_t> annexb) {
  std::vector<Unit> out;
  for (auto u : quorvelin::base::split_annex_b(annexb)) out.emplace_back(u.begin(), u.end());
  return out;
}

bool starts_with_code(std::span<const std::uint8_t> s, std::size_t at) {
  return at + 4 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 0 && s[at + 3] == 1;
}

void check_split(std::span<const std::uint8_t> data) {
  std::size_t total = 0;
  for (auto u : quorvelin::base::split_annex_b(data)) {
    FUZZ_CHECK(!u.empty() && u.back() != 0);
    FUZZ_CHECK(u.data() >= data.data() && u.data() + u.size() <= data.data() + data.size());
    // A unit never holds a start code.
    for (std::size_t i = 0; i + 3 <= u.size(); ++i) FUZZ_CHECK(!(u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1));
    total += u.size();
  }
  FUZZ_CHECK(total <= data.size());
}

void check_avcc(std::span<const std::uint8_t> data) {
  auto out = f::avcc_to_annexb(data);
  FUZZ_CHECK(out.size() <= data.size());
  // Walk the input's lengths independently: each whole unit appears behind a start code.
  std::size_t at = 0, o = 0;
  while (data.size() - at >= 4) {
    std::uint64_t n = (std::uint64_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    if (n > data.size() - at - 4) break;
    FUZZ_CHECK(starts_with_code(out, o));
    FUZZ_CHECK(std::memcmp(out.data() + o + 4, data.data() + at + 4, n) == 0);
    o += 4 + n;
    at += 4 + n;
  }
  FUZZ_CHECK(o == out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::uint8_t cut = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  check_split(in);
  check_avcc(in);

  f::Framer framer;
  // Pieces of the input, each either new parameter sets or a frame, as the control byte says.
  std::size_t at = 0;
  int piece = 0;
  while (at < in.size()) {
    std::size_t len = std::min<std::size_t>(in.size() - at, 1 + ((cut >> (piece % 4)) & 0x0F) * 16);
    if (piece == 3) len = in.size() - at;
    auto part = in.subspan(at, len);
    at += len;
    if ((cut >> (4 + piece % 4)) & 1) {
      framer.set_parameter_sets(part);
    } else {
      const auto stored = units_of(framer.parameter_sets());
      const auto sent = units_of(part);
      const bool key = framer.frame(part);
      auto out = framer.out();
      const auto got = units_of(out);
      bool has_idr = false, has_sps = false, has_pps = false;
      std::vector<Unit> expect, frame_pps;
      for (const auto& u : sent) {
        has_idr |= (u[0] & 0x1F) == f::kNalIdr;
        has_sps |= (u[0] & 0x1F) == f::kNalSps;
        has_pps |= (u[0] & 0x1F) == f::kNalPps;
        if ((u[0] & 0x1F) == f::kNalPps) frame_pps.push_back(u);
      }
      FUZZ_CHECK(key == has_idr);
      // A keyframe without its own SPS gets the stored SPS and the newest PPS in front.
      if (has_idr && !has_sps) {
        for (const auto& u : stored)
          if ((u[0] & 0x1F) == f::kNalSps || !has_pps) expect.push_back(u);
        if (has_pps) expect.insert(expect.end(), frame_pps.begin(), frame_pps.end());
      }
      for (const auto& u : sent)
        if ((u[0] & 0x1F) != f::kNalFiller) expect.push_back(u);
      FUZZ_CHECK(got == expect);
      // Every unit sits behind a 4-byte start code.
      if (!out.empty()) FUZZ_CHECK(starts_with_code(out, 0));
    }
    ++piece;
  }
  return 0;
}
