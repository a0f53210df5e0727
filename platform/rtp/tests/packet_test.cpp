/*
 * Tests RTP header writing and parsing. A Header is filled in with CSRCs, extensions added through
 * add_extension, and padding. write_packet serializes it into a caller buffer, and parse_packet
 * reads it back into a view whose fields, payload span and per-id extension lookup are compared. A
 * hand-written byte layout pins the wire format, and crafted buffers check the two-byte extension
 * form, elements that overrun their block, and the error kind for each malformed input. Further
 * tests cover what write_packet refuses, the abs-capture-time and transport-sequence helpers, NTP
 * conversion and 16-bit sequence unwrapping.
 */
#include "quorvelin/rtp/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin::rtp {
namespace {

// Byte i is seed + 7i modulo 256; since 7 is odd, values repeat only every 256 positions, so a
// shifted or truncated payload shows up.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// One write-then-parse case: csrcs is the CSRC count (15 is the most the 4-bit field holds),
// extensions lists id and data-size pairs, and padding is the padding count written at the
// packet's end.
struct RoundTripCase {
  const char* name;
  bool marker;
  std::uint8_t pt;
  std::uint8_t csrcs;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> extensions;  // id, size
  std::uint8_t padding;
  std::size_t payload;
};

TEST(RtpPacket, WriteThenParseKeepsEveryField) {
  // Worked size for "one extension padded block": the 8-byte element under id 5 takes 1 + 8 = 9
  // bytes, padded to 12. The header is then 12 + 4 + 12 = 28 bytes, a multiple of 4.
  const RoundTripCase cases[] = {
      {"bare", false, 96, 0, {}, 0, 0},
      {"marker, one byte", true, 127, 0, {}, 0, 1},
      {"mtu payload", true, 100, 0, {}, 0, 1188},
      {"all csrcs", false, 0, 15, {}, 0, 20},
      {"one extension padded block", false, 96, 0, {{5, 8}}, 0, 100},
      {"extensions of every size class", true, 96, 2, {{1, 1}, {3, 2}, {14, 16}, {5, 16}}, 0, 1100},
      {"padding one", false, 111, 0, {{3, 2}}, 1, 50},
      {"padding many", true, 96, 1, {}, 255, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    h.marker = c.marker;
    h.payload_type = c.pt;
    // Distinctive values with high bits set, so a wrong byte order or a dropped byte would change
    // them after parsing.
    h.sequence = 0xFFFE;
    h.timestamp = 0xDEADBEEF;
    h.ssrc = 0x01020304;
    h.csrc_count = c.csrcs;
    for (std::uint8_t i = 0; i < c.csrcs; ++i) h.csrc[i] = 0xA0000000u + i;
    for (auto [id, size] : c.extensions) {
      Extension e;
      e.id = id;
      e.size = size;
      // Each data byte is id * 16 + i, so elements that are swapped or cut short compare unequal.
      for (std::uint8_t i = 0; i < size; ++i) e.data[i] = static_cast<std::uint8_t>(id * 16 + i);
      h.add_extension(e);
    }
    h.padding = c.padding;
    const auto payload = pattern(c.payload);
    // 1800 bytes holds the largest case with room to spare; the written length, not the buffer
    // size, bounds the parse.
    std::vector<std::uint8_t> buf(1500 + 300);
    auto len = write_packet(h, payload, buf);
    ASSERT_TRUE(len.has_value()) << len.error().debug();
    // The written length is the header (CSRCs and padded extension block included) plus the
    // payload plus the padding bytes.
    EXPECT_EQ(*len, h.size() + c.payload + c.padding);
    EXPECT_EQ(h.size() % 4, 0u);  // the extension block is whole 32-bit words

    auto v = parse_packet(std::span(buf.data(), *len));
    ASSERT_TRUE(v.has_value()) << v.error().debug();
    EXPECT_EQ(v->marker, c.marker);
    EXPECT_EQ(v->payload_type, c.pt);
    EXPECT_EQ(v->sequence, 0xFFFE);
    EXPECT_EQ(v->timestamp, 0xDEADBEEFu);
    EXPECT_EQ(v->ssrc, 0x01020304u);
    ASSERT_EQ(v->csrc_count, c.csrcs);
    for (std::uint8_t i = 0; i < c.csrcs; ++i) EXPECT_EQ(v->csrc(i), 0xA0000000u + i);
    EXPECT_EQ(v->padding, c.padding);
    EXPECT_EQ(v->header_size, h.size());
    EXPECT_EQ(std::vector<std::uint8_t>(v->payload.begin(), v->payload.end()), payload);
    EXPECT_EQ(v->has_extension, !c.extensions.empty());
    // Every element added is looked up by id in the parsed view and must carry the same bytes.
    for (std::size_t i = 0; i < h.extension_count; ++i) {
      auto got = v->extension(h.extensions[i].id);
      ASSERT_TRUE(got.has_value()) << int(h.extensions[i].id);
      EXPECT_TRUE(std::ranges::equal(*got, h.extensions[i].bytes()));
    }
    // No case uses id 2, so its lookup must find nothing.
    EXPECT_FALSE(v->extension(2).has_value());
  }
}

// The layout of RFC 3550 section 5.1 and RFC 8285 section 4.2, written out by hand.
TEST(RtpPacket, WireLayoutMatchesTheRfcs) {
  Header h;
  h.marker = true;
  h.payload_type = 96;
  h.sequence = 0x1234;
  h.timestamp = 0x89ABCDEF;
  h.ssrc = 0xCAFEBABE;
  // Elements are written in the order added: id 3 with 2 bytes, id 5 with 8 bytes (no offset),
  // then id 1 with 1 byte. These 3 + 9 + 2 = 14 bytes round up to 16, giving the 4 words and the 2
  // zero bytes in the expected block.
  h.add_extension(transport_sequence_extension(3, 0x0102));
  h.add_extension(abs_capture_time_extension(5, {0x1112131415161718ULL, std::nullopt}));
  Extension one;
  one.id = 1;
  one.size = 1;
  one.data[0] = 0x7F;
  h.add_extension(one);
  const std::uint8_t payload[] = {0xAA, 0xBB};
  h.padding = 2;
  std::vector<std::uint8_t> buf(64);
  auto len = write_packet(h, payload, buf);
  ASSERT_TRUE(len);
  // 0xB0 is V=2 (0x80) with P (0x20) and X (0x10). Each one-byte element header holds the id in
  // the high nibble and the data length minus one in the low nibble, so 0x57 is id 5 with 8 bytes.
  // The final 0x02 counts itself among the 2 padding bytes.
  const std::vector<std::uint8_t> expected = {0xB0, 0xE0, 0x12, 0x34,  // V=2 P=1 X=1 CC=0; M=1 PT=96; sequence
                                              0x89, 0xAB, 0xCD, 0xEF, 0xCA, 0xFE, 0xBA, 0xBE,  // timestamp, SSRC
                                              0xBE, 0xDE, 0x00, 0x04,  // one-byte form, 4 words follow
                                              0x31, 0x01, 0x02,  // id 3, length 2
                                              0x57, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // id 5, length 8
                                              0x10, 0x7F,  // id 1, length 1
                                              0x00, 0x00,  // block padding
                                              0xAA, 0xBB, 0x00, 0x02};  // payload, 2 bytes of padding
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len)), expected);
}

TEST(RtpPacket, TwoByteExtensionFormIsRead) {
  const std::vector<std::uint8_t> pkt = {
      0x90, 0x60, 0x00, 0x01, 0,    0,    0,    1,    0, 0, 0, 2,  // X=1
      0x10, 0x00, 0x00, 0x02,  // two-byte form, 2 words
      0x00, 0x07, 0x03, 0xA1, 0xA2, 0xA3, 0x00, 0x00,  // a padding byte, then id 7 with 3 bytes
      0x42};
  auto v = parse_packet(pkt);
  ASSERT_TRUE(v);
  // The lone zero byte before id 7 is skipped as padding, and in the two-byte form the length byte
  // gives the data length as is (3), not minus one.
  auto e = v->extension(7);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::vector<std::uint8_t>(e->begin(), e->end()), (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(v->payload.size(), 1u);
}

TEST(RtpPacket, ExtensionElementsRunningPastTheBlockAreNotRead) {
  // id 5 claims 16 bytes inside a one-word block.
  const std::vector<std::uint8_t> pkt = {0x90, 0x60, 0,    1,    0,    0,    0,    1,    0,    0,
                                         0,    2,    0xBE, 0xDE, 0x00, 0x01, 0x5F, 0x01, 0x02, 0x03};
  // Parsing still succeeds; only the overlong element is withheld.
  auto v = parse_packet(pkt);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->extension(5));
}

TEST(RtpPacket, MalformedInputIsRejected) {
  // A valid 14-byte packet: version 2, no flags, payload 0x11 0x22. Most cases patch only its
  // first byte.
  const std::vector<std::uint8_t> base = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0x11, 0x22};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Error::Kind error;
  };
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = base;
    b[at] = value;
    return b;
  };
  // 0x81 claims one CSRC, which needs bytes 12 to 15 when only 14 bytes exist. 0x90 sets X but
  // leaves 2 bytes for the 4-byte extension header. 0xA0 sets P, so the last byte is the padding
  // count, refused at 0 and at 3 when only 2 payload bytes exist. The last case declares 2 words
  // (8 bytes) after the extension header but supplies 4.
  const Case cases[] = {
      {"empty", {}, Error::Kind::Truncated},
      {"eleven bytes", std::vector<std::uint8_t>(base.begin(), base.begin() + 11), Error::Kind::Truncated},
      {"version 1", with(0, 0x40), Error::Kind::BadVersion},
      {"version 3", with(0, 0xC0), Error::Kind::BadVersion},
      {"csrc past the end", with(0, 0x81), Error::Kind::Truncated},
      {"extension header past the end", with(0, 0x90), Error::Kind::Truncated},
      {"padding count zero",
       [&] {
         auto b = with(0, 0xA0);
         b.back() = 0;
         return b;
       }(),
       Error::Kind::BadPadding},
      {"padding longer than payload",
       [&] {
         auto b = with(0, 0xA0);
         b.back() = 3;
         return b;
       }(),
       Error::Kind::BadPadding},
      {"extension words past the end",
       {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0x00, 0x02, 0x10, 0, 0, 0},
       Error::Kind::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_packet(c.bytes);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.error) << v.error().debug();
  }
  // Padding that takes the whole payload is valid.
  auto all_padding = with(0, 0xA0);
  all_padding.back() = 2;
  auto v = parse_packet(all_padding);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->payload.empty());
}

TEST(RtpPacket, WriteRefusesWhatCannotBeWritten) {
  std::vector<std::uint8_t> buf(40);
  const std::uint8_t payload[20] = {};
  Header h;
  // A header with no CSRCs or extensions is 12 bytes, so a 20-byte payload needs exactly 32: 31
  // fails and 32 succeeds.
  EXPECT_EQ(write_packet(h, payload, std::span(buf.data(), 31)).error(), Error::Kind::BufferTooSmall);
  EXPECT_TRUE(write_packet(h, payload, std::span(buf.data(), 32)));
  // Element ids 0 and 15 and data sizes 0 and 17 are each refused as BadExtension.
  for (auto [id, size] : {std::pair{0, 1}, {15, 1}, {1, 0}, {1, 17}}) {
    Header bad;
    Extension e;
    e.id = static_cast<std::uint8_t>(id);
    e.size = static_cast<std::uint8_t>(size);
    bad.add_extension(e);
    EXPECT_EQ(write_packet(bad, {}, buf).error(), Error::Kind::BadExtension) << id << "/" << size;
  }
  Header bad_pt;
  // 128 does not fit the 7-bit payload type field.
  bad_pt.payload_type = 128;
  EXPECT_EQ(write_packet(bad_pt, {}, buf).error(), Error::Kind::Malformed);
}

TEST(RtpPacket, ExtensionValueHelpers) {
  const AbsCaptureTime with_offset{0x0102030405060708ULL, -5};
  // With an offset the value takes 16 bytes and without one it takes 8; a 7-byte value is refused
  // when read.
  auto e = abs_capture_time_extension(5, with_offset);
  EXPECT_EQ(e.size, 16);
  EXPECT_EQ(read_abs_capture_time(e.bytes()), with_offset);
  auto short_form = abs_capture_time_extension(5, {42, std::nullopt});
  EXPECT_EQ(short_form.size, 8);
  EXPECT_EQ(read_abs_capture_time(short_form.bytes()), (AbsCaptureTime{42, std::nullopt}));
  const std::uint8_t seven[7] = {};
  EXPECT_FALSE(read_abs_capture_time(seven));
  // The transport sequence round-trips its 16-bit value, while a 3-byte span is refused.
  EXPECT_EQ(read_transport_sequence(transport_sequence_extension(3, 0xBEEF).bytes()), 0xBEEF);
  EXPECT_FALSE(read_transport_sequence(std::span(seven, 3)));
}

TEST(RtpPacket, NtpTime) {
  using namespace std::chrono;
  const system_clock::time_point unix_epoch{};
  // 2208988800 is the number of seconds from 1900, the NTP epoch, to 1970. Seconds sit in the
  // upper 32 bits and the fraction in the lower 32, so 500 ms is 0x80000000.
  EXPECT_EQ(to_ntp(unix_epoch), 2208988800ULL << 32);
  EXPECT_EQ(to_ntp(unix_epoch + milliseconds(500)), (2208988800ULL << 32) | 0x80000000ULL);
  const auto t = unix_epoch + seconds(1'700'000'000) + microseconds(123456);
  // The round trip reproduces this time point, microseconds included, exactly.
  EXPECT_EQ(from_ntp(to_ntp(t)), t);
}

TEST(RtpPacket, SequenceUnwrapperCrossesTheWrap) {
  // Each 16-bit value maps to the extended number closest to what came before. So 1 after 65535
  // becomes 65537, a late 65535 stays at 65535 rather than jumping a cycle ahead, and 0 then lands
  // at 65536.
  SequenceUnwrapper u;
  EXPECT_EQ(u.unwrap(65534), 65534);
  EXPECT_EQ(u.unwrap(65535), 65535);
  EXPECT_EQ(u.unwrap(1), 65537);
  EXPECT_EQ(u.unwrap(65535), 65535);  // late packet from before the wrap
  EXPECT_EQ(u.unwrap(0), 65536);
  EXPECT_EQ(u.unwrap(2), 65538);
}

}  // namespace
}  // namespace quorvelin::rtp
