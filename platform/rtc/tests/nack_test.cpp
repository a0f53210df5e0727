// Retransmission on request, against feedback the answerer's side makes under its own SRTP keys:
// a packet named many times in one NACK, or again within a round trip, goes out once.
#include <gtest/gtest.h>

#include "peers.h"
#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/rtcp.h"

namespace quorvelin::rtc {
namespace {

using testing::Wire;
using namespace std::chrono_literals;

constexpr std::uint32_t kFeedbackSsrc = 0x0FEEDBAC;

// Sends plain RTCP to the offerer as the answerer would, with the answerer's keys.
struct Feedback {
  Wire& w;
  std::unique_ptr<SrtpSession> srtp;
  explicit Feedback(Wire& wire) : w(wire), srtp(std::move(*SrtpSession::create(*w.answerer.rtc->srtp_keys()))) {}
  void send(std::vector<std::uint8_t> plain) {
    ASSERT_TRUE(srtp->protect_rtcp(plain));
    ASSERT_TRUE(w.offerer.rtc->handle_receive(w.now, w.answerer.address, w.offerer.address, plain));
    while (w.step()) {
    }
  }
  // One NACK naming each of `seqs`, in that order, repeats included.
  void nack(std::uint32_t media, const std::vector<std::uint16_t>& seqs) {
    std::vector<std::uint8_t> p(12 + 4 * seqs.size());
    p[0] = 0x81;
    p[1] = rtp::rtcp::kTransportFeedback;
    p[3] = static_cast<std::uint8_t>(p.size() / 4 - 1);
    put32(&p[4], kFeedbackSsrc);
    put32(&p[8], media);
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      p[12 + 4 * i] = static_cast<std::uint8_t>(seqs[i] >> 8);
      p[13 + 4 * i] = static_cast<std::uint8_t>(seqs[i]);
    }
    send(std::move(p));
  }
  static void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
};

struct Nack {
  std::chrono::milliseconds at;
  int packet;   // which of the frame's packets
  int repeats;  // how often one NACK names it
};

TEST(Nack, RepeatsWithinAPacketOrARoundTripAreResentOnce) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> rtt;
    std::vector<Nack> nacks;
    int resent;
  } cases[] = {
      {"one NACK naming a packet 50 times", std::nullopt, {{0ms, 0, 50}}, 1},
      {"two packets, each named 20 times", std::nullopt, {{0ms, 0, 20}, {0ms, 1, 20}}, 2},
      {"again within the 30 ms floor", std::nullopt, {{0ms, 0, 1}, {10ms, 0, 1}, {20ms, 0, 1}}, 1},
      {"again after the floor", std::nullopt, {{0ms, 0, 1}, {40ms, 0, 1}, {80ms, 0, 1}}, 3},
      {"again within a 200 ms round trip", 200ms, {{0ms, 0, 1}, {100ms, 0, 3}, {190ms, 0, 1}}, 1},
      {"again after a 200 ms round trip", 200ms, {{0ms, 0, 1}, {210ms, 0, 1}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Wire::negotiated(1, false);
    ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
    std::vector<std::uint16_t> seqs;
    std::uint32_t media = 0;
    int resent = 0;
    std::vector<std::uint8_t> report;
    w.filter = [&](const Transmit& t, bool from_offerer) {
      const auto& d = t.contents;
      if (!from_offerer || d.size() < 12) return true;
      if ((d[1] & 0x7F) == 96) {
        seqs.push_back(static_cast<std::uint16_t>((d[2] << 8) | d[3]));
        media = (std::uint32_t{d[8]} << 24) | (d[9] << 16) | (d[10] << 8) | d[11];
      }
      if ((d[1] & 0x7F) == 97) ++resent;
      if (d[1] == rtp::rtcp::kSenderReport) report = d;
      return true;
    };
    std::vector<std::uint8_t> frame(3000, 0x33);
    frame[0] = 0x10;
    ASSERT_TRUE(w.offerer.rtc->writer("0")->write(96, w.now, 0, frame));
    while (w.step()) {
    }
    ASSERT_GE(seqs.size(), 2u);
    Feedback fb(w);
    if (c.rtt) {
      // A report on our stream whose LSR is our own last SR, answered `rtt` after it was sent.
      ASSERT_TRUE(w.run_until([&] { return !report.empty(); }, 3000ms, 1ms));
      auto ours = *w.offerer.rtc->srtp_keys();
      std::swap(ours.local, ours.remote);
      auto reader = SrtpSession::create(ours);
      ASSERT_TRUE(reader && (*reader)->unprotect_rtcp(report));
      struct : rtp::rtcp::Sink {
        std::uint64_t ntp = 0;
        void sender_report(std::uint32_t, const rtp::rtcp::SenderInfo& i) override { ntp = i.ntp; }
      } sr;
      ASSERT_TRUE(rtp::rtcp::parse_compound(report, sr));
      w.now += *c.rtt;
      rtp::rtcp::ReportBlock b;
      b.ssrc = media;
      b.last_sr = static_cast<std::uint32_t>(sr.ntp >> 16);
      std::vector<std::uint8_t> rr(64);
      rr.resize(*rtp::rtcp::write_receiver_report(kFeedbackSsrc, std::span(&b, 1), rr));
      fb.send(std::move(rr));
    }
    const base::Instant start = w.now;
    for (const auto& n : c.nacks) {
      w.now = start + n.at;
      fb.nack(media, std::vector<std::uint16_t>(static_cast<std::size_t>(n.repeats),
                                                seqs[static_cast<std::size_t>(n.packet)]));
    }
    EXPECT_EQ(resent, c.resent);
  }
}

}  // namespace
}  // namespace quorvelin::rtc
