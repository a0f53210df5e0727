#pragma once
// Reception statistics for one incoming stream, for the report blocks of RTCP receiver and sender
// reports (RFC 3550 sections 6.4.1, A.3 and A.8): loss since the last report and in all, the highest
// sequence number with its wrap count, interarrival jitter, and the timing of the last sender report.
#include <chrono>
#include <cstdint>
#include <optional>

#include "quorvelin/base/clock.h"
#include "quorvelin/rtp/packet.h"
#include "quorvelin/rtp/rtcp.h"

namespace quorvelin::rtp::rtcp {

class ReceiveStatistics {
 public:
  using Instant = base::Instant;

  // `clock_rate`: the stream's RTP clock (90000 for video, 48000 for Opus).
  explicit ReceiveStatistics(std::uint32_t clock_rate) : clock_rate_(clock_rate) {}

  // Every packet of the stream as it first arrives; retransmissions (already restored) are counted for
  // loss but not for jitter, since their late arrival says nothing about the path's jitter.
  void on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp, Instant arrival, bool retransmission = false);
  // A sender report about the stream arrived.
  void on_sender_report(std::uint64_t ntp, Instant arrival);
  // The report block at `now`; it starts a new interval for the fraction lost. None before any packet.
  std::optional<ReportBlock> report(std::uint32_t ssrc, Instant now);

 private:
  std::uint32_t clock_rate_;
  SequenceUnwrapper unwrapper_;
  std::optional<std::int64_t> base_;
  std::int64_t highest_ = 0;
  std::int64_t received_ = 0;
  std::int64_t expected_prior_ = 0;
  std::int64_t received_prior_ = 0;
  std::optional<Instant> origin_;  // arrival clock origin for the transit times
  std::optional<std::int64_t> last_transit_;
  std::uint32_t jitter_q4_ = 0;  // jitter scaled by 16, as in RFC 3550 A.8
  std::uint32_t last_sr_ = 0;
  std::optional<Instant> last_sr_arrival_;
};

}  // namespace quorvelin::rtp::rtcp
