// The receiving side's reports describe what arrived: loss, the highest sequence number, jitter and
// the timing of the sender's last report, worked out here by the formulas of RFC 3550 (6.4.1, A.3)
// for a stream this test sends under the offerer's SRTP keys, with chosen loss and arrival times.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "peers.h"
#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/packet.h"
#include "quorvelin/rtp/rtcp.h"

namespace quorvelin::rtc {
namespace {

using testing::Wire;
using namespace std::chrono_literals;

struct Reports final : rtp::rtcp::Sink {
  std::vector<rtp::rtcp::ReportBlock> blocks;
  int receiver_reports = 0;
  void receiver_report(std::uint32_t) override { ++receiver_reports; }
  void report_block(std::uint32_t, const rtp::rtcp::ReportBlock& b) override { blocks.push_back(b); }
};

TEST(ReceiverReport, CarriesLossJitterAndSenderReportTimingOfWhatArrived) {
  struct Case {
    const char* name;
    std::uint16_t first;     // sequence number of the first packet
    int count;               // packets sent
    std::set<int> missing;   // which of them never arrive
    std::chrono::microseconds wobble;  // odd packets arrive this much later than even ones
  } cases[] = {
      {"no loss, steady arrival", 1000, 20, {}, 0us},
      {"three of twenty lost", 1000, 20, {5, 10, 11}, 0us},
      {"loss across the sequence wrap, uneven arrival", 65530, 30, {3, 7, 8, 9, 20}, 2000us},
      {"every other packet late", 40000, 40, {}, 5000us},
  };
  constexpr std::uint32_t kTicksPerPacket = 900;  // 10 ms at 90 kHz
  constexpr std::uint64_t kSenderNtp = 0x0123456789ABCDEFULL;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Wire::negotiated(1, false);
    ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));

    // The offerer's own media never reaches the answerer: this test sends the stream instead, on the
    // offerer's SSRC, and reads what the answerer reports.
    std::optional<std::uint32_t> ssrc;
    w.filter = [&](const Transmit& t, bool from_offerer) {
      const auto& d = t.contents;
      if (!from_offerer || d.empty() || d[0] < 128 || d[0] > 191) return true;
      if (d.size() >= 12 && (d[1] & 0x7F) == 96)
        ssrc = (std::uint32_t{d[8]} << 24) | (d[9] << 16) | (d[10] << 8) | d[11];
      return false;
    };
    std::vector<std::uint8_t> frame(100, 0x33);
    frame[0] = 0x10;
    ASSERT_TRUE(w.offerer.rtc->writer("0")->write(96, w.now, 0, frame));
    while (w.step()) {
    }
    ASSERT_TRUE(ssrc);
    auto as_offerer = SrtpSession::create(*w.offerer.rtc->srtp_keys());
    ASSERT_TRUE(as_offerer);
    Rtc& answerer = *w.answerer.rtc;
    auto deliver = [&](base::Instant at, std::vector<std::uint8_t> plain, bool rtcp) {
      ASSERT_TRUE(rtcp ? (*as_offerer)->protect_rtcp(plain) : (*as_offerer)->protect_rtp(plain));
      ASSERT_TRUE(answerer.handle_receive(at, w.offerer.address, w.answerer.address, plain));
    };

    // Packet i leaves at 10 ms steps; arrival adds the wobble on odd packets.
    const base::Instant start = w.now + 10ms;
    double jitter = 0;  // RFC 3550 6.4.1, in timestamp units
    std::optional<double> last_transit;
    std::int64_t highest = 0;
    for (int i = 0; i < c.count; ++i) {
      if (c.missing.contains(i)) continue;
      const base::Instant arrival = start + 10ms * i + (i % 2 ? c.wobble : 0us);
      rtp::Header h;
      h.payload_type = 96;
      h.ssrc = *ssrc;
      h.sequence = static_cast<std::uint16_t>(c.first + i);
      h.timestamp = 5000 + kTicksPerPacket * static_cast<std::uint32_t>(i);
      h.marker = true;
      const std::uint8_t payload[] = {0x10, 0x00, 0x9d, 0x01, 0x2a};  // one-packet VP8 frames
      std::vector<std::uint8_t> packet(64);
      packet.resize(*rtp::write_packet(h, payload, packet));
      deliver(arrival, std::move(packet), false);
      const double transit = std::chrono::duration<double>(arrival - start).count() * 90000.0 -
                             static_cast<double>(h.timestamp);
      if (last_transit) jitter += (std::abs(transit - *last_transit) - jitter) / 16;
      last_transit = transit;
      highest = c.first + i;  // extended: no cycles yet until the sequence wraps
    }
    const base::Instant sr_at = start + 10ms * c.count + 40ms;
    std::vector<std::uint8_t> sr(64);
    rtp::rtcp::SenderInfo info;
    info.ntp = kSenderNtp;
    sr.resize(*rtp::rtcp::write_sender_report(*ssrc, info, {}, sr));
    deliver(sr_at, std::move(sr), true);

    // The next report is due within a second; a second and a half later it has gone out.
    const base::Instant report_at = sr_at + 1500ms;
    ASSERT_TRUE(answerer.handle_timeout(report_at));
    Reports reports;
    for (auto out = answerer.poll_output(); std::holds_alternative<Transmit>(out); out = answerer.poll_output()) {
      auto d = std::get<Transmit>(out).contents;
      if (d.size() < 2 || (d[1] & 0x7F) < 72 || (d[1] & 0x7F) > 76) continue;  // RTCP types 200..204
      ASSERT_TRUE((*as_offerer)->unprotect_rtcp(d));
      ASSERT_TRUE(rtp::rtcp::parse_compound(d, reports));
    }
    ASSERT_EQ(reports.receiver_reports, 1);
    ASSERT_EQ(reports.blocks.size(), 1u);
    const auto& b = reports.blocks[0];
    const auto lost = static_cast<std::int32_t>(c.missing.size());
    EXPECT_EQ(b.ssrc, *ssrc);
    EXPECT_EQ(b.cumulative_lost, lost);
    EXPECT_EQ(b.fraction_lost, lost * 256 / c.count);  // RFC 3550 A.3: (lost << 8) / expected
    EXPECT_EQ(b.highest_sequence, static_cast<std::uint32_t>(highest));
    EXPECT_NEAR(static_cast<double>(b.jitter), jitter, 1.0);
    EXPECT_EQ(b.last_sr, static_cast<std::uint32_t>(kSenderNtp >> 16));
    EXPECT_EQ(b.delay_since_last_sr, 1500u * 65536 / 1000);  // in 1/65536 s
  }
}

}  // namespace
}  // namespace quorvelin::rtc
