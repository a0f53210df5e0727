// Annex B splitting, over the inputs where the packetizer's and the encoder framing's splitters once
// differed (bytes before the first start code) and the usual traps: 3- and 4-byte codes, trailing
// zeros, empty units, no start code at all.
#include "quorvelin/base/annex_b.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e, 0xaa};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9a, 0x21, 0x4f};

std::vector<Bytes> split(const Bytes& stream) {
  std::vector<Bytes> got;
  for (auto u : quorvelin::base::split_annex_b(stream)) got.emplace_back(u.begin(), u.end());
  return got;
}

TEST(SplitAnnexB, Cases) {
  struct Case {
    std::string name;
    Bytes in;
    std::vector<Bytes> want;
  };
  const std::vector<Case> cases = {
      {"4-byte codes", cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr}), {kSps, kPps, kIdr}},
      {"3- and 4-byte codes mixed", cat({kStart3, kSps, kStart4, kPps, kStart3, kIdr}), {kSps, kPps, kIdr}},
      {"leading_zero_8bits before the first code", cat({{0, 0, 0}, kStart4, kIdr}), {kIdr}},
      // Bytes before the first start code are not a NAL unit, even when they look like one.
      {"leading garbage", cat({{0xff, 0x00}, kStart4, kSps, kStart3, kIdr}), {kSps, kIdr}},
      {"leading unit-like bytes", cat({kSlice, kStart3, kIdr}), {kIdr}},
      {"no start code", kIdr, {}},
      {"short input without a code", {0x41, 0x00}, {}},
      {"short zeros", {0, 0}, {}},
      {"empty input", {}, {}},
      {"trailing_zero_8bits trimmed", cat({kStart4, kSlice, {0, 0}, kStart4, kIdr, {0, 0, 0}}), {kSlice, kIdr}},
      {"empty units skipped", cat({kStart4, kStart4, kStart3, kIdr, kStart4}), {kIdr}},
      {"only start codes", cat({kStart3, kStart3}), {}},
      {"a bare start code", kStart3, {}},
      {"00 00 02 and 00 00 03 are data",
       cat({kStart4, {0x41, 0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x03, 0x01}}),
       {{0x41, 0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x03, 0x01}}},
      {"a code at the very end", cat({kStart4, kIdr, kStart3}), {kIdr}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in), c.want) << c.name;
}

TEST(SplitAnnexB, UnitsPointIntoTheStreamAndTheListIsReused) {
  const Bytes stream = cat({kStart4, kSps, kStart3, kIdr});
  std::vector<std::span<const std::uint8_t>> units = {std::span<const std::uint8_t>(kSlice)};
  quorvelin::base::split_annex_b(stream, units);
  ASSERT_EQ(units.size(), 2u);  // what was in the list before is gone
  EXPECT_EQ(units[0].data(), stream.data() + 4);
  EXPECT_EQ(units[1].data(), stream.data() + 4 + kSps.size() + 3);
}

}  // namespace
