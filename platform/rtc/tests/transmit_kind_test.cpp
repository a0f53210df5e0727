// Every datagram a session hands out says what it carries. The tag is checked against the bytes on
// the wire: STUN and DTLS by their first byte, RTCP by its packet type, RTP by payload type (SRTP
// leaves the header in the clear) and, for a resend without RTX, by a sequence number seen before.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "peers.h"

namespace quorvelin::rtc {
namespace {

using testing::Wire;
using namespace std::chrono_literals;

constexpr std::uint8_t kVp8 = 96, kVp8Rtx = 97, kOpus = 111;

struct Classifier {
  std::set<std::uint16_t> video_seqs;

  TransmitKind operator()(const std::vector<std::uint8_t>& d) {
    if (d.empty() || d[0] < 128) return TransmitKind::Control;  // STUN (0-3), DTLS (20-63)
    if (d[1] >= 192 && d[1] <= 223) return TransmitKind::Control;  // RTCP under rtcp-mux
    const std::uint8_t pt = d[1] & 0x7F;
    if (pt == kOpus) return TransmitKind::Audio;
    if (pt == kVp8Rtx) return TransmitKind::Retransmission;
    const auto seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
    return video_seqs.insert(seq).second ? TransmitKind::Video : TransmitKind::Retransmission;
  }
};

TEST(TransmitKind, EachDatagramIsTaggedWithWhatItCarries) {
  for (bool rtx : {true, false}) {
    SCOPED_TRACE(rtx ? "resent over RTX" : "resent as the original packet");
    Wire w = Wire::negotiated(1, true, rtx);
    Classifier classify;
    std::map<TransmitKind, int> seen;
    bool dropped = false;
    w.filter = [&](const Transmit& t, bool from_offerer) {
      const TransmitKind expected = classify(t.contents);
      EXPECT_EQ(static_cast<int>(t.kind), static_cast<int>(expected))
          << "first bytes " << int{t.contents[0]} << " " << int{t.contents.size() > 1 ? t.contents[1] : 0};
      ++seen[t.kind];
      // Lose one video packet once, so the answerer asks for it again.
      if (from_offerer && !dropped && expected == TransmitKind::Video && classify.video_seqs.size() == 2) {
        dropped = true;
        return false;
      }
      return true;
    };
    ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
    std::vector<std::uint8_t> frame(4000, 0x55);
    frame[0] = 0x10;
    ASSERT_TRUE(w.offerer.rtc->writer("0")->write(kVp8, w.now, 0, frame));
    ASSERT_TRUE(w.offerer.rtc->writer("1")->write(kOpus, w.now, 0, std::vector<std::uint8_t>(40, 7)));
    ASSERT_TRUE(w.run_until([&] { return w.offerer.rtc->stats().rtx_sent > 0; }, 3000ms));
    EXPECT_TRUE(dropped);
    EXPECT_GT(seen[TransmitKind::Control], 0);
    EXPECT_GT(seen[TransmitKind::Video], 2);
    EXPECT_EQ(seen[TransmitKind::Audio], 1);
    EXPECT_EQ(seen[TransmitKind::Retransmission], static_cast<int>(w.offerer.rtc->stats().rtx_sent));
  }
}

}  // namespace
}  // namespace quorvelin::rtc
