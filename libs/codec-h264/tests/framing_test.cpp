/*
 * Tests the H.264 framing helpers: turning length-prefixed units into Annex B, writing a format
 * description's parameter sets as Annex B, and the Framer. The Framer rewrites each access unit
 * with 4-byte start codes, drops filler, remembers the latest SPS and PPS, and puts them in front
 * of IDR frames. Inputs are built from short byte strings, one for each unit kind, joined with
 * start codes, and expected outputs from the same strings with 4-byte start codes. The randomized
 * test checks the output form with check::nal_types from the libavcodec helper.
 */
#include "quorvelin/codec_h264/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avdecode.h"
#include "quorvelin/base/annex_b.h"
#include "quorvelin/videoenc/session.h"

namespace quorvelin::codec_h264::framing {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte strings in order.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e, 0xaa};
const Bytes kSps2 = {0x67, 0x42, 0xc0, 0x28, 0xbb};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const Bytes kPps2 = {0x68, 0xce, 0x3c, 0x81};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9a, 0x21, 0x4f};
const Bytes kFiller = {0x0c, 0xff, 0xff, 0x80};

// The expected output form: each unit preceded by a 4-byte start code.
Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) out = cat({out, kStart4, u});
  return out;
}

// Copies the Framer's current output so it can be compared after later calls.
Bytes out_of(const Framer& f) { return Bytes(f.out().begin(), f.out().end()); }

TEST(AvccToAnnexB, Cases) {
  struct Case {
    std::string name;
    Bytes in;
    Bytes want;
  };
  // Inputs use 4-byte big-endian length prefixes, each replaced by 00 00 00 01. A length longer
  // than what remains ends the conversion and keeps the earlier units, and a huge length must not
  // wrap the end offset to a small value. A zero length gives a bare start code.
  const std::vector<Case> cases = {
      {"two units", {0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}, {0, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}},
      {"tail promising more than remains is dropped", {0, 0, 0, 1, 0xAA, 0, 0, 0, 9, 0xBB, 0xCC}, {0, 0, 0, 1, 0xAA}},
      {"length 0xFFFFFFFF does not wrap", {0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5}, {}},
      {"length 0xFFFFFFFD does not wrap", {0, 0, 0, 1, 0x11, 0xff, 0xff, 0xff, 0xfd, 1, 2}, {0, 0, 0, 1, 0x11}},
      {"zero-length unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, {0, 0, 0, 1, 0, 0, 0, 1, 0x41}},
      {"three bytes are too short for a length", {0, 0, 0}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(avcc_to_annexb(c.in), c.want) << c.name;
}

// A format description that can claim more sets than it holds; parameter_set fails for any index
// past sets.
class Sets final : public videoenc::FormatDescription {
 public:
  std::vector<Bytes> sets;
  size_t claimed = 0;
  size_t parameter_set_count() const override { return claimed; }
  std::expected<std::span<const uint8_t>, videoenc::Status> parameter_set(size_t i) const override {
    if (i >= sets.size()) return std::unexpected(videoenc::status::bad_index);
    return std::span<const uint8_t>(sets[i]);
  }
};

// Conversion writes sets in index order and stops at the first index that fails.
TEST(ParameterSetsToAnnexB, StopsAtTheFirstMissingSet) {
  Sets f;
  f.sets = {kSps, kPps};
  f.claimed = 2;
  EXPECT_EQ(parameter_sets_to_annexb(f), annexb({kSps, kPps}));
  f.claimed = 3;  // claims one more than it can give
  EXPECT_EQ(parameter_sets_to_annexb(f), annexb({kSps, kPps}));
  f.claimed = 1;
  EXPECT_EQ(parameter_sets_to_annexb(f), annexb({kSps}));
}

// frame returns true only when the input holds an IDR.
TEST(Framer, PutsStoredSetsInFrontOfIdrOnly) {
  Framer f;
  f.set_parameter_sets(annexb({kSps, kPps}));
  EXPECT_TRUE(f.frame(annexb({kIdr})));
  EXPECT_EQ(out_of(f), annexb({kSps, kPps, kIdr}));

  EXPECT_FALSE(f.frame(annexb({kSlice})));
  EXPECT_EQ(out_of(f), annexb({kSlice}));
}

TEST(Framer, FrameWithItsOwnSetsIsWrittenOnceInOrderAndStored) {
  Framer f;
  f.set_parameter_sets(annexb({kSps, kPps}));
  // The input mixes 3- and 4-byte start codes; the sets it carries replace the stored ones and are
  // written once, not duplicated by the stored copy.
  const Bytes in = cat({kStart3, kSps2, kStart4, kPps2, kStart3, kIdr});
  EXPECT_TRUE(f.frame(in));
  EXPECT_EQ(out_of(f), annexb({kSps2, kPps2, kIdr}));
  EXPECT_EQ(f.parameter_sets(), annexb({kSps2, kPps2}));
  // A later IDR without sets gets the newly stored pair.
  EXPECT_TRUE(f.frame(annexb({kIdr})));
  EXPECT_EQ(out_of(f), annexb({kSps2, kPps2, kIdr}));
}

TEST(Framer, PpsOnlyInputKeepsTheStoredSps) {
  Framer f;
  f.set_parameter_sets(annexb({kSps, kPps}));
  // A PPS alone replaces only the stored PPS and keeps the stored SPS, whether it arrives in a
  // frame or through set_parameter_sets.
  EXPECT_FALSE(f.frame(annexb({kPps2, kSlice})));
  EXPECT_EQ(f.parameter_sets(), annexb({kSps, kPps2}));
  f.set_parameter_sets(annexb({kPps}));
  EXPECT_EQ(f.parameter_sets(), annexb({kSps, kPps}));
  EXPECT_TRUE(f.frame(annexb({kIdr})));
  EXPECT_EQ(out_of(f), annexb({kSps, kPps, kIdr}));
}

TEST(Framer, EmptySetsAreIgnored) {
  Framer f;
  f.set_parameter_sets(annexb({kSps, kPps}));
  f.set_parameter_sets({});
  EXPECT_EQ(f.parameter_sets(), annexb({kSps, kPps}));
}

TEST(Framer, DropsFillerAndNormalisesStartCodes) {
  Framer f;
  // The zero bytes before the 3-byte start code are trailing zeros of the first slice; they are
  // dropped with the filler unit.
  const Bytes in = cat({kStart3, kSlice, {0, 0, 0}, kStart3, kFiller, kStart4, kSlice});
  EXPECT_FALSE(f.frame(in));
  EXPECT_EQ(out_of(f), annexb({kSlice, kSlice}));
}

TEST(Framer, IdrWithoutAnyKnownSetsGoesOutAlone) {
  Framer f;
  // With nothing stored, the IDR goes out alone and is still flagged a keyframe.
  EXPECT_TRUE(f.frame(cat({kStart4, kIdr, kStart3, kFiller})));
  EXPECT_EQ(out_of(f), annexb({kIdr}));
}

// Each frame call replaces the output, so it holds only the last frame; empty input leaves it
// empty.
TEST(Framer, OutputIsReusedNotAppended) {
  Framer f;
  f.frame(annexb({kSlice}));
  f.frame(annexb({kSlice}));
  EXPECT_EQ(out_of(f), annexb({kSlice}));
  f.frame({});
  EXPECT_TRUE(f.out().empty());
}

// Arbitrary bytes rich in zeros, ones and the unit types that matter: whatever comes in, what goes
// out uses 4-byte start codes only, holds no filler, and is flagged a keyframe exactly when an IDR
// unit is in it.
TEST(Framer, ArbitraryInputKeepsTheOutputWellFormed) {
  // Extra zeros and a 0x01 make start codes frequent; the other bytes are the first bytes of the
  // unit kinds under test, plus 0xff.
  const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x67, 0x68, 0x0c, 0x41, 0xff};
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run sees the same inputs.
  auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  Framer f;
  for (int round = 0; round < 3000; ++round) {
    Bytes in(next() % 40);
    for (auto& b : in) b = alphabet[next() % std::size(alphabet)];
    // Every seventh input is also stored as parameter sets, so the stored sets may hold anything.
    if (round % 7 == 0) f.set_parameter_sets(in);
    const bool key = f.frame(in);
    const Bytes out = out_of(f);
    bool has_idr = false;
    // The expected keyframe flag is worked out independently from the input: the low five bits of
    // each unit's first byte give its type.
    for (auto u : base::split_annex_b(in)) has_idr |= (u[0] & 0x1f) == kNalIdr;
    EXPECT_EQ(key, has_idr);
    // Empty output is skipped because nal_types rejects data that does not begin with a start
    // code.
    if (out.empty()) continue;
    std::vector<int> types;
    ASSERT_TRUE(check::nal_types(out, types)) << "round " << round;
    EXPECT_EQ(std::count(types.begin(), types.end(), int{kNalFiller}), 0);
  }
}

}  // namespace
}  // namespace quorvelin::codec_h264::framing
