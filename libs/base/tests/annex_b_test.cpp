// Annex B splitting, over the inputs where the packetizer's and the encoder framing's splitters once
// differed (bytes before the first start code) and the usual traps: 3- and 4-byte codes, trailing
// zeros, empty units, no start code at all. Bytes are written in hex, spaces for reading only.
#include "quorvelin/base/annex_b.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<Bytes> split(const Bytes& stream) {
  std::vector<Bytes> got;
  for (auto u : quorvelin::base::split_annex_b(stream)) got.emplace_back(u.begin(), u.end());
  return got;
}

TEST(SplitAnnexB, Cases) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::vector<std::string_view> want;
  };
  // 67.. is an SPS, 68.. a PPS, 65.. an IDR slice, 41.. a non-IDR slice.
  const Case cases[] = {
      {"4-byte codes",
       "00000001 6742c01eaa 00000001 68ce3c80 00000001 65888421",
       {"6742c01eaa", "68ce3c80", "65888421"}},
      {"3- and 4-byte codes mixed",
       "000001 6742c01eaa 00000001 68ce3c80 000001 65888421",
       {"6742c01eaa", "68ce3c80", "65888421"}},
      {"leading_zero_8bits before the first code", "000000 00000001 65888421", {"65888421"}},
      // Bytes before the first start code are not a NAL unit, even when they look like one.
      {"leading garbage", "ff00 00000001 6742c01eaa 000001 65888421", {"6742c01eaa", "65888421"}},
      {"leading unit-like bytes", "419a214f 000001 65888421", {"65888421"}},
      {"no start code", "65888421", {}},
      {"short input without a code", "4100", {}},
      {"short zeros", "0000", {}},
      {"empty input", "", {}},
      {"trailing_zero_8bits trimmed", "00000001 419a214f 0000 00000001 65888421 000000", {"419a214f", "65888421"}},
      {"empty units skipped", "00000001 00000001 000001 65888421 00000001", {"65888421"}},
      {"only start codes", "000001 000001", {}},
      {"a bare start code", "000001", {}},
      {"00 00 02 and 00 00 03 are data", "00000001 41 000002 07 000003 01", {"41 000002 07 000003 01"}},
      {"a code at the very end", "00000001 65888421 000001", {"65888421"}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> want;
    for (auto w : c.want) want.push_back(hex(w));
    EXPECT_EQ(split(hex(c.in)), want) << c.name;
  }
}

TEST(SplitAnnexB, UnitsPointIntoTheStreamAndTheListIsReused) {
  const Bytes stream = hex("00000001 6742c01eaa 000001 65888421");
  const Bytes other = hex("41");
  std::vector<std::span<const std::uint8_t>> units = {std::span<const std::uint8_t>(other)};
  quorvelin::base::split_annex_b(stream, units);
  ASSERT_EQ(units.size(), 2u);  // what was in the list before is gone
  EXPECT_EQ(units[0].data(), stream.data() + 4);
  EXPECT_EQ(units[1].data(), stream.data() + 12);
}

}  // namespace
