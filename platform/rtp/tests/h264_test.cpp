/*
 * Tests an H.264 RTP packetizer and depacketizer by building Annex B access units from synthetic
 * NAL units. Each unit is split into payloads with Packetizer::start followed by repeated next
 * calls. The payloads are then fed back through depacketize, using one frame and one
 * DepacketizeState. Round trips check that each payload fits the maximum, that only the last one
 * carries the marker, that the leading payload types are as expected, and that the rebuilt frame
 * equals the input written with 4-byte start codes. Other tests pin down FU-A fragment sizing and
 * flags, the STAP-A header byte, the limits start accepts, and rejected malformed payloads.
 */
#include "quorvelin/rtp/h264.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin::rtp::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A NAL unit of `size` bytes with the given header byte; the body never contains a start code.
Bytes nal(std::uint8_t header, std::size_t size) {
  // size must be at least 1, because the header byte is written without a check.
  Bytes v(size);
  v[0] = header;
  // Body bytes run from 0x10 to 0xD7 (0x10 + 199), so none is zero and no 00 00 01 start code can
  // form inside a unit.
  for (std::size_t i = 1; i < size; ++i) v[i] = static_cast<std::uint8_t>(0x10 + i % 200);
  return v;
}

// Prefixes each unit with 00 00 00 01; with short_codes, every unit after the first gets only 00
// 00 01, so two units become 00 00 00 01 A... 00 00 01 B....
Bytes annex_b(const std::vector<Bytes>& nals, bool short_codes = false) {
  Bytes out;
  for (std::size_t i = 0; i < nals.size(); ++i) {
    if (!short_codes || i == 0) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nals[i].begin(), nals[i].end());
  }
  return out;
}

struct Packets {
  std::vector<Bytes> payloads;
  std::vector<bool> markers;
};

// Runs start, then next until next yields nothing, copying each payload out of a buffer of exactly
// max bytes. EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's ASSERT macros can only be
// used in functions returning void.
Packets packetize(const Bytes& au, std::size_t max) {
  Packetizer p;
  auto started = p.start(au, max);
  EXPECT_TRUE(started) << started.error().debug();
  Packets out;
  Bytes buf(max);
  while (auto pl = p.next(buf)) {
    out.payloads.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pl->size));
    out.markers.push_back(pl->marker);
  }
  return out;
}

// All payloads share one frame and one DepacketizeState, as a receiver would for a whole access
// unit. fu_open must be false at the end, meaning no FU-A unit was left unfinished.
Bytes depacketize_all(const Packets& ps, bool* keyframe = nullptr) {
  Bytes frame;
  DepacketizeState st;
  for (const auto& p : ps.payloads) {
    auto r = depacketize(p, frame, st);
    EXPECT_TRUE(r) << r.error().debug();
  }
  EXPECT_FALSE(st.fu_open);
  if (keyframe) *keyframe = st.keyframe;
  return frame;
}

TEST(H264Packetizer, RoundTripsAroundTheMaximumPayload) {
  const std::size_t max = 1200;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the NAL units; the first three are SPS, PPS, IDR when keyframe
    bool keyframe;
    std::vector<std::uint8_t> types;  // expected payload types, in order
  };
  // Worked sizes with max 1200 and 2 length bytes per STAP-A unit: 600 gives 1 + 14 + 6 + 602 =
  // 623, so all three are aggregated; 1183 would give 1206, so the IDR goes alone; 597 twice gives
  // 1 + 599 + 599 = 1199, one STAP-A, while 598 twice gives 1201, two single units; with 599, 599,
  // 10 the first goes alone and the other two aggregate into 614 bytes.
  const Case cases[] = {
      {"sps pps idr aggregated", {12, 4, 600}, true, {kStapA}},
      {"sps pps then idr alone", {12, 4, 1183}, true, {kStapA, kIdr}},
      {"idr exactly max", {12, 4, 1200}, true, {kStapA, kIdr}},
      {"idr one over max", {12, 4, 1201}, true, {kStapA, kFuA, kFuA}},
      {"large idr", {12, 4, 30000}, true, {kStapA, kFuA}},  // prefix only; FU-A checked below
      {"single small slice", {5}, false, {1}},
      {"slice max", {1200}, false, {1}},
      {"slice max+1", {1201}, false, {kFuA, kFuA}},
      {"two slices fill one stap-a", {597, 597}, false, {kStapA}},
      {"two slices one byte too many", {598, 598}, false, {1, 1}},
      {"three slices just over", {599, 599, 10}, false, {1, kStapA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> nals;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // 0x41 is F 0, NRI 2, type 1; the keyframe headers 0x67, 0x68 and 0x65 are NRI 3 with types
      // 7, 8 and 5.
      std::uint8_t header = 0x41;  // NRI 2, non-IDR slice
      if (c.keyframe) header = i == 0 ? 0x67 : i == 1 ? 0x68 : 0x65;
      nals.push_back(nal(header, c.sizes[i]));
    }
    // In both passes the expected frame is built with 4-byte codes, so 3-byte input codes must not
    // reach the output.
    for (bool short_codes : {false, true}) {
      const Bytes au = annex_b(nals, short_codes);
      const Packets ps = packetize(au, max);
      ASSERT_FALSE(ps.payloads.empty());
      for (std::size_t i = 0; i < ps.payloads.size(); ++i) {
        EXPECT_LE(ps.payloads[i].size(), max);
        EXPECT_EQ(ps.markers[i], i + 1 == ps.payloads.size());
        // Only the leading payloads listed in types are checked; for large idr, the rest of the
        // FU-A run is covered by the next test.
        if (i < c.types.size()) {
          EXPECT_EQ(ps.payloads[i][0] & 0x1F, c.types[i]) << i;
        }
      }
      bool key = false;
      EXPECT_EQ(depacketize_all(ps, &key), annex_b(nals));  // always 4-byte start codes out
      EXPECT_EQ(key, c.keyframe);
    }
  }
}

TEST(H264Packetizer, FuAFragmentsAreEvenAndFlagged) {
  const Bytes idr = nal(0x65, 5001);
  const Packets ps = packetize(annex_b({idr}), 1000);
  // 5000 bytes after the NAL header in fragments of at most 998: six fragments of 833 or 834.
  ASSERT_EQ(ps.payloads.size(), 6u);
  for (std::size_t i = 0; i < ps.payloads.size(); ++i) {
    const auto& p = ps.payloads[i];
    EXPECT_EQ(p[0], 0x60 | kFuA);  // NRI of the unit kept in the indicator
    EXPECT_EQ(p[1] & 0x1F, kIdr);
    // The start bit 0x80 of the FU header must be set only on the first fragment, and the end bit
    // 0x40 only on the sixth.
    EXPECT_EQ(bool(p[1] & 0x80), i == 0);
    EXPECT_EQ(bool(p[1] & 0x40), i == 5);
    EXPECT_GE(p.size() - 2, 833u);
    EXPECT_LE(p.size() - 2, 834u);
  }
}

TEST(H264Packetizer, StapAHeaderTakesTheHighestNriAndAnyF) {
  const Packets ps = packetize(annex_b({nal(0x06, 10), nal(0x68, 4), nal(0x86, 3)}),
                               1200);  // SEI NRI 0, PPS NRI 3, F set
  ASSERT_EQ(ps.payloads.size(), 1u);
  // Expected: F from the third unit, NRI 3 from the PPS, and the STAP-A type in the low five bits.
  EXPECT_EQ(ps.payloads[0][0], 0x80 | 0x60 | kStapA);
}

TEST(H264Packetizer, RefusesBadInput) {
  Packetizer p;
  const Bytes au = annex_b({nal(0x65, 100)});
  // Maxima of 2 and 65536 are refused, as is an access unit holding a start code and no unit.
  EXPECT_EQ(p.start(au, 2).error(), Error::Kind::BadMaxPayload);
  EXPECT_EQ(p.start(au, 65536).error(), Error::Kind::BadMaxPayload);
  EXPECT_EQ(p.start(Bytes{0, 0, 0, 1}, 1200).error(), Error::Kind::EmptyFrame);
  // Failed starts leave the packetizer with nothing to send.
  EXPECT_TRUE(p.done());
  // The smallest maximum still carries everything, one byte per fragment.
  const Packets tiny = packetize(au, 3);
  // With max 3, each FU-A payload is the indicator, the FU header and one byte, so the 99 bytes
  // after the 100-byte unit's header become 99 fragments.
  EXPECT_EQ(tiny.payloads.size(), 99u);
  EXPECT_EQ(depacketize_all(tiny), au);
}

TEST(H264Depacketize, MalformedPayloadsAreRejected) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;  // the last one must fail
    Error::Kind error;
  };
  // STAP-B (25), MTAP16 (26) and FU-B (29) are Unsupported, while types 0 and 31 and structural
  // errors are Malformed. "Half a length" leaves one byte after a 2-byte unit, too few for the
  // next 2-byte size. The FU-A cases cover a header with both start and end set (0xC5), a fragment
  // without a start, a second start while a unit is open, and a single-unit payload arriving
  // mid-unit.
  const Case cases[] = {
      {"empty", {{}}, Error::Kind::Malformed},
      {"nal type 0", {{0x00, 1}}, Error::Kind::Malformed},
      {"nal type 31", {{0x1F, 1}}, Error::Kind::Malformed},
      {"stap-b", {{25, 0, 0}}, Error::Kind::Unsupported},
      {"mtap16", {{26, 0, 0}}, Error::Kind::Unsupported},
      {"fu-b", {{29, 0x85, 0}}, Error::Kind::Unsupported},
      {"stap-a without units", {{kStapA}}, Error::Kind::Malformed},
      {"stap-a length past end", {{kStapA, 0, 5, 0x67, 1}}, Error::Kind::Malformed},
      {"stap-a half a length", {{kStapA, 0, 2, 0x67, 1, 0}}, Error::Kind::Malformed},
      {"stap-a zero length", {{kStapA, 0, 0}}, Error::Kind::Malformed},
      {"stap-a nested aggregate", {{kStapA, 0, 2, kStapA, 1}}, Error::Kind::Malformed},
      {"fu-a too short", {{kFuA, 0x85}}, Error::Kind::Malformed},
      {"fu-a start and end", {{kFuA, 0xC5, 1}}, Error::Kind::Malformed},
      {"fu-a continuation without start", {{kFuA, 0x05, 1}}, Error::Kind::Malformed},
      {"fu-a restart inside a unit", {{kFuA, 0x85, 1}, {kFuA, 0x85, 2}}, Error::Kind::Malformed},
      {"fu-a cut by a single unit", {{kFuA, 0x85, 1}, {0x41, 2}}, Error::Kind::Malformed},
      {"fu-a carrying an aggregate", {{kFuA, 0x80 | kStapA, 1}}, Error::Kind::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame;
    DepacketizeState st;
    // Every payload before the last must be accepted, so that the failure is tied to the last one
    // alone.
    for (std::size_t i = 0; i + 1 < c.payloads.size(); ++i) ASSERT_TRUE(depacketize(c.payloads[i], frame, st));
    auto r = depacketize(c.payloads.back(), frame, st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quorvelin::rtp::h264
