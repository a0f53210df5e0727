#include "quorvelin/rtp/receive_stats.h"

#include <algorithm>

namespace quorvelin::rtp::rtcp {

void ReceiveStatistics::on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp, Instant arrival,
                                  bool retransmission) {
  const std::int64_t seq = unwrapper_.unwrap(sequence);
  if (!base_) {
    base_ = seq;
    highest_ = seq;
  }
  // A packet from before the first one seen moves the base back, so it is not counted twice as lost.
  if (seq < *base_) base_ = seq;
  highest_ = std::max(highest_, seq);
  ++received_;
  if (retransmission) return;

  using namespace std::chrono;
  if (!origin_) origin_ = arrival;
  const auto since = duration_cast<microseconds>(arrival - *origin_).count();
  const std::int64_t arrival_rtp = since * static_cast<std::int64_t>(clock_rate_) / 1'000'000;
  // Transit times only matter by their differences, so the 32-bit timestamp's wrap is undone modulo 2^32.
  const auto transit = static_cast<std::int64_t>(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(arrival_rtp) - rtp_timestamp));
  if (last_transit_) {
    std::int64_t d = transit - *last_transit_;
    if (d < 0) d = -d;
    const auto dq = static_cast<std::uint32_t>(std::min<std::int64_t>(d, 0x0FFFFFFF));
    jitter_q4_ += dq - ((jitter_q4_ + 8) >> 4);
  }
  last_transit_ = transit;
}

void ReceiveStatistics::on_sender_report(std::uint64_t ntp, Instant arrival) {
  last_sr_ = static_cast<std::uint32_t>(ntp >> 16);  // the middle 32 bits
  last_sr_arrival_ = arrival;
}

std::optional<ReportBlock> ReceiveStatistics::report(std::uint32_t ssrc, Instant now) {
  if (!base_) return std::nullopt;
  ReportBlock b;
  b.ssrc = ssrc;
  const std::int64_t expected = highest_ - *base_ + 1;
  const std::int64_t lost = expected - received_;
  b.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
  const std::int64_t expected_interval = expected - expected_prior_;
  const std::int64_t lost_interval = expected_interval - (received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  b.fraction_lost = expected_interval == 0 || lost_interval <= 0
                        ? 0
                        : static_cast<std::uint8_t>(
                              std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
  // Unwrapped numbers start at the first packet's value, so the wrap count is already in them.
  b.highest_sequence = static_cast<std::uint32_t>(highest_);
  b.jitter = jitter_q4_ >> 4;
  if (last_sr_arrival_) {
    b.last_sr = last_sr_;
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_sr_arrival_).count();
    b.delay_since_last_sr = static_cast<std::uint32_t>(std::max<std::int64_t>(delay, 0) * 65536 / 1'000'000);
  }
  return b;
}

}  // namespace quorvelin::rtp::rtcp
