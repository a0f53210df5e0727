/*
 * Tests RTX conversion: write_retransmission turns an RTP packet into a retransmission with a new
 * payload type, SSRC and sequence number and puts the original sequence number in front of the
 * payload, and restore_original reverses this. packet() builds sources with a CSRC, a header
 * extension and optional padding, so the tests can check that these header parts carry over.
 */
#include "quorvelin/rtp/rtx.h"

#include <gtest/gtest.h>

#include <vector>

#include "quorvelin/rtp/packet.h"

namespace quorvelin::rtp::rtx {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(std::uint16_t seq, std::size_t payload, std::uint8_t padding = 0, bool marker = true) {
  Header h;
  h.marker = marker;
  h.payload_type = 96;
  h.sequence = seq;
  h.timestamp = 90000;
  h.ssrc = 0x11111111;
  h.csrc_count = 1;
  h.csrc[0] = 0x22222222;
  h.add_extension(abs_capture_time_extension(5, {0x0102030405060708ULL, std::nullopt}));
  h.padding = padding;
  Bytes body(payload);
  // Payload bytes depend on seq and position, so any shift or loss of a byte shows up in the
  // comparisons.
  for (std::size_t i = 0; i < payload; ++i) body[i] = static_cast<std::uint8_t>(seq + i);
  // Sized exactly, so the written packet fills the whole vector.
  Bytes out(h.size() + payload + padding);
  EXPECT_TRUE(write_packet(h, body, out));
  return out;
}

TEST(Rtx, RetransmissionCarriesTheOriginalSequenceNumberAndRestores) {
  for (std::uint8_t padding : {0, 3}) {
    const Bytes original = packet(0xABCD, 1100, padding);
    Bytes rtx(1500);
    auto len = write_retransmission(original, 97, 0x33333333, 7, rtx);
    ASSERT_TRUE(len);
    rtx.resize(*len);
    auto v = parse_packet(rtx);
    ASSERT_TRUE(v);
    auto o = parse_packet(original);
    EXPECT_EQ(v->payload_type, 97);
    EXPECT_EQ(v->ssrc, 0x33333333u);
    EXPECT_EQ(v->sequence, 7);
    EXPECT_EQ(v->timestamp, o->timestamp);
    EXPECT_TRUE(v->marker);
    EXPECT_EQ(v->csrc(0), 0x22222222u);
    EXPECT_TRUE(std::ranges::equal(*v->extension(5), *o->extension(5)));
    EXPECT_EQ(v->padding, 0);
    ASSERT_EQ(v->payload.size(), o->payload.size() + 2);
    EXPECT_EQ(v->payload[0], 0xAB);  // OSN, network order
    EXPECT_EQ(v->payload[1], 0xCD);
    EXPECT_TRUE(std::ranges::equal(v->payload.subspan(2), o->payload));

    Bytes back(1500);
    auto back_len = restore_original(rtx, 96, 0x11111111, back);
    ASSERT_TRUE(back_len);
    back.resize(*back_len);
    // The retransmission drops padding, so a padded original comes back as the same packet without
    // padding.
    EXPECT_EQ(back, padding ? packet(0xABCD, 1100, 0) : original);
  }
}

TEST(Rtx, ConversionWorksInPlaceAndChecksSizes) {
  const Bytes original = packet(5, 200, 0, false);
  Bytes buf = original;
  buf.resize(original.size() + 2);
  // Conversion in place: the input is the first original.size() bytes of buf, and the output is
  // all of buf, which is 2 bytes longer to hold the original sequence number.
  auto len = write_retransmission(std::span(buf.data(), original.size()), 97, 9, 1, buf);
  ASSERT_TRUE(len);
  auto back = restore_original(std::span(buf.data(), *len), 96, 0x11111111, buf);
  ASSERT_TRUE(back);
  buf.resize(*back);
  EXPECT_EQ(buf, original);

  // One byte short of the 2 bytes the original sequence number adds.
  Bytes small(original.size() + 1);
  EXPECT_EQ(write_retransmission(original, 97, 9, 1, small).error(), Error::Kind::BufferTooSmall);
  // 8 bytes are fewer than the 12 of a fixed RTP header.
  EXPECT_EQ(write_retransmission(Bytes(8), 97, 9, 1, small).error(), Error::Kind::Truncated);
  const Bytes no_osn = packet(5, 1);
  Bytes out(100);
  // Two payload bytes are just enough to read an original sequence number; one is Truncated.
  EXPECT_TRUE(restore_original(packet(5, 2), 96, 1, out));
  EXPECT_EQ(restore_original(no_osn, 96, 1, out).error(), Error::Kind::Truncated);
}

}  // namespace
}  // namespace quorvelin::rtp::rtx
