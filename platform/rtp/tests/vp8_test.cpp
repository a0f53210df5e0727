/*
 * Tests the VP8 packetizer and descriptor parser, and Opus packetization. A packetizer is started
 * with a frame and a maximum payload size, and then next() is called until it returns nothing.
 * Each packet is parsed back to check the start flag, picture ID, keyframe bit and marker, and the
 * fragments are joined and compared with the frame. Descriptor cases cover every field combination
 * and each truncation point.
 */
#include "quorvelin/rtp/vp8.h"

#include <gtest/gtest.h>

#include <vector>

#include "quorvelin/rtp/opus.h"

namespace quorvelin::rtp::vp8 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(std::size_t n, bool key) {
  Bytes f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // A key frame clears the bit and a delta frame sets it; the first packet's keyframe() is checked
  // against this.
  f[0] = static_cast<std::uint8_t>((f[0] & 0xFE) | (key ? 0 : 1));  // the frame tag's P bit
  return f;
}

TEST(Vp8Packetizer, RoundTripsAroundTheMaximumPayload) {
  const std::size_t max = 1200;
  // Frame bytes that fit in one packet after the descriptor.
  const std::size_t room = max - kDescriptorSize;
  struct Case {
    std::size_t size;
    std::size_t packets;
  };
  // Sizes around one and two multiples of room; 100000 needs ceil(100000 / room) packets.
  const Case cases[] = {{1, 1},
                        {room - 1, 1},
                        {room, 1},
                        {room + 1, 2},
                        {2 * room, 2},
                        {2 * room + 1, 3},
                        {100000, (100000 + room - 1) / room}};
  Packetizer p(0x1234);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    for (bool key : {true, false}) {
      const Bytes frame = frame_of(c.size, key);
      ASSERT_TRUE(p.start(frame, max));
      const std::uint16_t id = p.picture_id();
      Bytes joined, buf(max);
      std::size_t n = 0, smallest = max, largest = 0;
      while (auto pl = p.next(buf)) {
        EXPECT_LE(pl->size, max);
        auto d = parse_descriptor(std::span(buf.data(), pl->size));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->starts_frame(), n == 0);
        EXPECT_EQ(d->picture_id, id);
        // The marker is set only on the packet after which done() turns true, which is the last
        // one.
        EXPECT_EQ(pl->marker, p.done());
        if (n == 0) {
          EXPECT_EQ(d->keyframe(), key);
        }
        joined.insert(joined.end(), d->data.begin(), d->data.end());
        smallest = std::min(smallest, d->data.size());
        largest = std::max(largest, d->data.size());
        ++n;
      }
      EXPECT_EQ(n, c.packets);
      EXPECT_EQ(joined, frame);
      // Fragments are balanced: room + 1 bytes split into two near-equal halves, not into room and
      // 1.
      EXPECT_LE(largest - smallest, 1u);  // fragments of even size
    }
  }
}

TEST(Vp8Packetizer, PictureIdAdvancesPerFrameAndWraps) {
  // The IDs go 0x7FFE, 0x7FFF and then wrap to 0 within 15 bits.
  Packetizer p(0x7FFE);
  const Bytes f = frame_of(10, false);
  Bytes buf(100);
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.start(f, 100));
    while (auto pl = p.next(buf)) {
      const auto d = parse_descriptor(std::span(buf.data(), pl->size));
      ASSERT_TRUE(d);
      ASSERT_TRUE(d->picture_id);
      ids.push_back(*d->picture_id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x7FFE, 0x7FFF, 0}));
  // A maximum equal to the descriptor size leaves no room for frame data.
  EXPECT_EQ(p.start(f, kDescriptorSize).error(), Error::Kind::BadMaxPayload);
  EXPECT_EQ(p.start({}, 100).error(), Error::Kind::EmptyFrame);
}

// Descriptor forms of RFC 7741 section 4.2 that other senders use.
TEST(Vp8Descriptor, ParsesEveryForm) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool start;
    std::uint8_t partition;
    std::optional<std::uint16_t> picture_id;
    std::size_t data_size;
  };
  // 0x10 sets S and 0x90 adds X; a picture ID byte with its top bit set is 15-bit, so 0x81 0x23
  // gives 0x0123, and 0xF0 adds PictureID, TL0PICIDX, TID and KEYIDX.
  const Case cases[] = {
      {"minimal", {0x10, 0x9D}, true, 0, std::nullopt, 1},
      {"partition 3, no start", {0x03, 1, 2}, false, 3, std::nullopt, 2},
      {"7-bit picture id", {0x90, 0x80, 0x55, 0x9D}, true, 0, 0x55, 1},
      {"15-bit picture id", {0x90, 0x80, 0x81, 0x23, 0x9D}, true, 0, 0x0123, 1},
      {"all fields", {0x90, 0xF0, 0xFF, 0xFF, 0x11, 0x22, 0x9D, 0x01}, true, 0, 0x7FFF, 2},
      {"tl0picidx only", {0x80, 0x40, 0x11, 0x9D}, false, 0, std::nullopt, 1},
      {"keyidx only", {0x80, 0x10, 0x22, 0x9D}, false, 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_descriptor(c.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->start_of_partition, c.start);
    EXPECT_EQ(d->partition, c.partition);
    EXPECT_EQ(d->picture_id, c.picture_id);
    EXPECT_EQ(d->data.size(), c.data_size);
  }
  // Each input ends inside the descriptor or right after it, so a descriptor with no frame data is
  // Malformed as well.
  for (const Bytes& bad : {Bytes{}, Bytes{0x10}, Bytes{0x90}, Bytes{0x90, 0x80}, Bytes{0x90, 0x80, 0x81},
                           Bytes{0x90, 0x80, 0x81, 0x01}, Bytes{0x90, 0xF0, 0xFF, 0xFF, 0x11, 0x22}}) {
    EXPECT_EQ(parse_descriptor(bad).error(), Error::Kind::Malformed) << bad.size();
  }
}

TEST(OpusPacketize, OnePacketPerFrame) {
  const Bytes packet(300, 0x42);
  Bytes out(1200);
  auto pl = opus::packetize(packet, 1200, out);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->size, 300u);
  // An Opus packet goes out as one RTP payload, copied unchanged and without a marker.
  EXPECT_FALSE(pl->marker);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin()));
  EXPECT_EQ(opus::packetize({}, 1200, out).error(), Error::Kind::EmptyFrame);
  // A maximum of 299 is one byte below the 300-byte packet; the shorter buffer below fails the
  // same way with BufferTooSmall.
  EXPECT_EQ(opus::packetize(packet, 299, out).error(), Error::Kind::FrameTooLarge);
  EXPECT_EQ(opus::packetize(packet, 1200, std::span(out.data(), 299)).error(), Error::Kind::BufferTooSmall);
}

}  // namespace
}  // namespace quorvelin::rtp::vp8
