/*
 * Tests ReceiveStatistics, which is fed packets through on_packet and sender reports through
 * on_sender_report, and produces a report block for a given SSRC through report. on_packet takes
 * the sequence, RTP timestamp, arrival time and an optional retransmission flag. The constructor
 * takes the RTP clock rate, so at 90000, 1 ms is 90 ticks. Cases check fraction and cumulative
 * loss and the extended highest sequence across a wrap. They also check that fraction lost covers
 * only the span since the previous report while cumulative loss persists, the jitter estimate
 * under steady, alternating and retransmitted arrivals, and the last-SR fields.
 */
#include "quorvelin/rtp/receive_stats.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvelin::rtp::rtcp {
namespace {

using namespace std::chrono_literals;
using Instant = ReceiveStatistics::Instant;
// A base arrival time one hour past the clock's epoch; every arrival is an offset from it.
const Instant t0 = Instant{} + 1h;

TEST(ReceiveStatistics, LossCountsPerIntervalAndInAll) {
  struct Case {
    const char* name;
    std::uint16_t first;
    int count;
    std::set<int> missing;  // indexes not delivered
    int duplicates;         // extra copies of the first packet
    std::uint8_t fraction;
    std::int32_t cumulative;
    std::uint32_t highest;
  };
  // fraction is lost * 256 / expected, rounded down (5 of 10 gives 128). highest is first + count
  // - 1 with wraps counted above 16 bits, so 65500 + 99 = 65536 + 63. Two duplicates among 10
  // packets make expected minus received 10 - 12 = -2, while fraction stays 0.
  const Case cases[] = {
      {"no loss", 1000, 100, {}, 0, 0, 0, 1099},
      {"ten of a hundred", 1000, 100, {3, 10, 11, 12, 40, 41, 60, 70, 80, 98}, 0, 25, 10, 1099},  // 2560/100
      {"across the wrap", 65500, 100, {50}, 0, 2, 1, 65536 + 63},                                // 256/100
      {"half lost", 0, 10, {1, 3, 5, 7, 8}, 0, 128, 5, 9},
      {"duplicates make loss negative", 7, 10, {}, 2, 0, -2, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStatistics s(90000);
    for (int i = 0; i < c.count; ++i)
      if (!c.missing.count(i)) s.on_packet(static_cast<std::uint16_t>(c.first + i), 3000u * i, t0 + 33ms * i);
    for (int i = 0; i < c.duplicates; ++i) s.on_packet(c.first, 0, t0 + 1s);
    auto b = s.report(0x55, t0 + 5s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ssrc, 0x55u);
    EXPECT_EQ(b->fraction_lost, c.fraction);
    EXPECT_EQ(b->cumulative_lost, c.cumulative);
    EXPECT_EQ(b->highest_sequence, c.highest);
  }
}

TEST(ReceiveStatistics, FractionLostStartsAfreshEachReport) {
  ReceiveStatistics s(90000);
  // With no packets yet, there is no block.
  EXPECT_FALSE(s.report(1, t0));
  for (int i = 0; i < 100; ++i)
    if (i % 4 != 1) s.on_packet(static_cast<std::uint16_t>(i), 0, t0);
  // i % 4 == 1 drops 25 of the first 100, and 25 * 256 / 100 = 64.
  auto first = s.report(1, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fraction_lost, 64);  // a quarter
  EXPECT_EQ(first->cumulative_lost, 25);
  for (int i = 100; i < 150; ++i) s.on_packet(static_cast<std::uint16_t>(i), 0, t0);
  auto second = s.report(1, t0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->fraction_lost, 0);
  EXPECT_EQ(second->cumulative_lost, 25);
  // A late retransmission of lost packets lowers the total.
  s.on_packet(1, 0, t0, true);
  s.on_packet(5, 0, t0, true);
  auto third = s.report(1, t0);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->cumulative_lost, 23);
}

TEST(ReceiveStatistics, JitterFollowsTransitVariation) {
  // Steady arrivals: no jitter, even when the RTP clock wraps.
  ReceiveStatistics steady(90000);
  // 900 ticks at 90 kHz is 10 ms, matching the arrival spacing, so transit is constant. Starting
  // at 0xFFFF0000, the timestamp wraps after about 73 packets.
  for (int i = 0; i < 200; ++i) steady.on_packet(static_cast<std::uint16_t>(i), 0xFFFF0000u + 900u * i, t0 + 10ms * i);
  auto steady_block = steady.report(1, t0);
  ASSERT_TRUE(steady_block);
  EXPECT_EQ(steady_block->jitter, 0u);

  // Transit alternating between 0 and 1 ms: the estimator settles at 1 ms (90 ticks).
  ReceiveStatistics alternating(90000);
  for (int i = 0; i < 300; ++i)
    alternating.on_packet(static_cast<std::uint16_t>(i), 900u * i, t0 + 10ms * i + (i % 2 ? 1ms : 0ms));
  auto alternating_block = alternating.report(1, t0);
  ASSERT_TRUE(alternating_block);
  EXPECT_NEAR(alternating_block->jitter, 90, 1);

  // Retransmissions arriving late do not count.
  ReceiveStatistics with_rtx(90000);
  for (int i = 0; i < 100; ++i) with_rtx.on_packet(static_cast<std::uint16_t>(i), 900u * i, t0 + 10ms * i);
  // Sequence 500 arrives 10 s late with timestamp 0, a large transit change if it were counted.
  with_rtx.on_packet(500, 0, t0 + 10s, true);
  auto with_rtx_block = with_rtx.report(1, t0);
  ASSERT_TRUE(with_rtx_block);
  EXPECT_EQ(with_rtx_block->jitter, 0u);
}

TEST(ReceiveStatistics, LastSenderReportTiming) {
  ReceiveStatistics s(48000);
  s.on_packet(1, 0, t0);
  auto before = s.report(1, t0);
  ASSERT_TRUE(before);
  // Before any sender report, both fields are zero.
  EXPECT_EQ(before->last_sr, 0u);
  EXPECT_EQ(before->delay_since_last_sr, 0u);
  s.on_sender_report(0x1122334455667788ULL, t0 + 2s);
  // The report arrived at t0 + 2 s, so reporting at t0 + 3.5 s gives a 1.5 s delay, or 98304 units
  // of 1/65536 s.
  auto b = s.report(1, t0 + 3500ms);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->last_sr, 0x33445566u);              // middle 32 bits of the NTP time
  EXPECT_EQ(b->delay_since_last_sr, 65536u * 3 / 2);  // 1.5 s in 1/65536 s
}

}  // namespace
}  // namespace quorvelin::rtp::rtcp
