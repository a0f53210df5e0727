// The send path's buffers: each packet is written once into a buffer that has room for the SRTP
// trailer and goes out as that buffer; a buffer given back is written again, so a steady stream
// allocates nothing. Checked against libsrtp opening the packets with the peer's keys, and a
// resend against the original's plaintext.
#include <gtest/gtest.h>

#include <map>

#include "packet_buffers.h"
#include "peers.h"
#include "quorvelin/base/alloc_counter.h"
#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/packet.h"

namespace quorvelin::rtc {
namespace {

// RTCP on a muxed port: payload types 192-223 in the second byte (RFC 5761 section 4).
bool is_rtcp(std::span<const std::uint8_t> d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

using testing::Wire;
using namespace std::chrono_literals;
namespace counter = base::testing;

constexpr std::uint8_t kVp8 = 96, kVp8Rtx = 97, kOpus = 111;

std::vector<std::uint8_t> frame_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> f(size);
  for (auto& b : f) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  f[0] &= 0xFE;  // a keyframe's tag
  return f;
}

// Opens what the offerer sent, as its peer would.
struct Oracle {
  std::unique_ptr<SrtpSession> srtp;
  explicit Oracle(const Wire& w) : srtp(std::move(*SrtpSession::create(*w.answerer.rtc->srtp_keys()))) {}
  std::vector<std::uint8_t> open(const std::vector<std::uint8_t>& sent) {
    std::vector<std::uint8_t> p = sent;
    EXPECT_TRUE(srtp->unprotect_rtp(p)) << "a packet that does not authenticate, or one seen twice";
    return p;
  }
};

struct Sent {
  std::vector<std::uint8_t> contents;
  TransmitKind kind;
};

TEST(SendPath, AFreshBufferHasRoomToBeProtectedInPlaceAndSparesAreBounded) {
  SrtpKeys keys;
  keys.local.assign(30, 0x11);
  keys.remote.assign(30, 0x22);
  auto srtp = SrtpSession::create(keys);
  ASSERT_TRUE(srtp);
  PacketBuffers buffers;
  for (std::size_t size : {std::size_t{12}, std::size_t{200}, std::size_t{1200}}) {
    std::vector<std::uint8_t> packet = buffers.take(size, SrtpSession::kRtpTrailerRoom);
    ASSERT_EQ(packet.size(), size);
    std::fill(packet.begin(), packet.end(), 0);
    packet[0] = 0x80;
    packet[1] = kVp8;
    const std::uint8_t* bytes = packet.data();
    counter::allocations = 0;
    counter::counting = true;
    const bool protected_ = (*srtp)->protect_rtp(packet);
    counter::counting = false;
    EXPECT_TRUE(protected_) << size;
    EXPECT_EQ(counter::allocations, 0) << size;
    EXPECT_EQ(packet.data(), bytes) << size;
    EXPECT_GT(packet.size(), size) << "the tag was added";
  }
  // A burst gives back more buffers than are kept: the rest are released, so a burst does not hold
  // its memory for good.
  std::vector<std::vector<std::uint8_t>> burst;
  for (std::size_t i = 0; i < PacketBuffers::kKept + 50; ++i) burst.push_back(buffers.take(1200, 0));
  for (auto& b : burst) buffers.give(std::move(b));
  EXPECT_EQ(buffers.kept(), PacketBuffers::kKept);
  EXPECT_EQ(buffers.take(1000, 0).size(), 1000u);
  EXPECT_EQ(buffers.kept(), PacketBuffers::kKept - 1);
}

TEST(SendPath, ASteadyStreamAllocatesNothingPerPacketAndEachPacketOpensOnce) {
  Wire w = Wire::negotiated(1, true);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  Oracle oracle(w);
  Rtc& rtc = *w.offerer.rtc;
  // A frame of 24 packets and a sound packet per round; polled as a sender polls, and the buffers
  // given back once "sent".
  const std::vector<std::uint8_t> frame = frame_bytes(27000, 7), sound = frame_bytes(160, 9);
  std::vector<Sent> sent;
  sent.reserve(64);
  long allocations = 0;
  std::size_t packets = 0;
  for (int round = 0; round < 40; ++round) {
    const bool counted = round >= 8;  // the first rounds fill the history and the spare buffers
    counter::allocations = 0;
    counter::counting = counted;
    ASSERT_TRUE(rtc.writer("0")->write(kVp8, w.now, static_cast<std::uint32_t>(3000 * round), frame));
    ASSERT_TRUE(rtc.writer("1")->write(kOpus, w.now, static_cast<std::uint32_t>(960 * round), sound));
    for (;;) {
      Output out = rtc.poll_output();
      auto* t = std::get_if<Transmit>(&out);
      if (!t) break;
      sent.push_back(Sent{std::move(t->contents), t->kind});
    }
    counter::counting = false;
    if (counted) {
      allocations += counter::allocations;
      packets += sent.size();
    }
    // Every packet opens, carries its share of the frame, and is protected once (a second
    // protection would not authenticate).
    std::vector<std::uint8_t> video;
    for (auto& s : sent) {
      auto plain = oracle.open(s.contents);
      auto view = rtp::parse_packet(plain);
      ASSERT_TRUE(view);
      if (view->payload_type == kOpus) {
        EXPECT_EQ(s.kind, TransmitKind::Audio);
        EXPECT_TRUE(std::equal(view->payload.begin(), view->payload.end(), sound.begin(), sound.end()));
      } else {
        ASSERT_EQ(view->payload_type, kVp8);
        ASSERT_GT(view->payload.size(), 4u);
        video.insert(video.end(), view->payload.begin() + 4, view->payload.end());
      }
      rtc.recycle(std::move(s.contents));
    }
    EXPECT_EQ(video, frame) << "round " << round;
    sent.clear();
  }
  ASSERT_GT(packets, 32u * 20u);
  EXPECT_EQ(allocations, 0) << static_cast<double>(allocations) / static_cast<double>(packets) << " per packet";
}

TEST(SendPath, AResendIsTheOriginalUnderItsOwnRtxSequence) {
  Wire w = Wire::negotiated(1, false);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  Oracle oracle(w);
  // Packets 2 and 5 of a frame are lost once; the answerer asks for them.
  std::map<std::uint16_t, std::vector<std::uint8_t>> originals;  // by sequence number, plaintext
  std::vector<std::vector<std::uint8_t>> resent;
  std::uint16_t first_seq = 0;
  int video_packets = 0;
  w.filter = [&](const Transmit& t, bool from_offerer) {
    const auto& d = t.contents;
    if (!from_offerer || d.size() < 12 || is_rtcp(d) || d[0] < 0x80 || d[0] > 0xBF) return true;
    auto plain = oracle.open(d);
    auto view = rtp::parse_packet(plain);
    EXPECT_TRUE(view);
    if (!view) return true;
    if (view->payload_type == kVp8Rtx) {
      EXPECT_EQ(t.kind, TransmitKind::Retransmission);
      resent.push_back(std::move(plain));
      return true;
    }
    if (video_packets == 0) first_seq = view->sequence;
    const int index = video_packets++;
    originals[view->sequence] = plain;
    return index != 2 && index != 5;
  };
  // The wire gives every buffer back once delivered or dropped, as a sender does: a resend comes
  // from the history's plaintext, not from a buffer that has since been written again.
  const std::vector<std::uint8_t> frame = frame_bytes(9000, 100);
  ASSERT_TRUE(w.offerer.rtc->writer("0")->write(kVp8, w.now, 3000, frame));
  std::vector<MediaData> got;
  ASSERT_TRUE(w.run_until(
      [&] {
        for (auto& m : take_events<MediaData>(w.answerer)) got.push_back(std::move(m));
        return !got.empty();
      },
      2000ms));
  EXPECT_EQ(got[0].data, frame);
  EXPECT_GT(video_packets, 5);

  ASSERT_EQ(resent.size(), 2u);
  std::optional<std::uint16_t> last_rtx_seq;
  for (const auto& r : resent) {
    auto rtx = rtp::parse_packet(r);
    ASSERT_TRUE(rtx);
    ASSERT_GE(rtx->payload.size(), 2u);
    const auto osn = static_cast<std::uint16_t>(rtx->payload[0] << 8 | rtx->payload[1]);
    ASSERT_TRUE(originals.contains(osn));
    auto original = rtp::parse_packet(originals[osn]);
    EXPECT_TRUE(osn == static_cast<std::uint16_t>(first_seq + 2) || osn == static_cast<std::uint16_t>(first_seq + 5));
    EXPECT_NE(rtx->ssrc, original->ssrc);
    EXPECT_EQ(rtx->timestamp, original->timestamp);
    EXPECT_TRUE(
        std::equal(rtx->payload.begin() + 2, rtx->payload.end(), original->payload.begin(), original->payload.end()));
    if (last_rtx_seq) {
      EXPECT_EQ(rtx->sequence, static_cast<std::uint16_t>(*last_rtx_seq + 1));
    }
    last_rtx_seq = rtx->sequence;
  }
}

}  // namespace
}  // namespace quorvelin::rtc
