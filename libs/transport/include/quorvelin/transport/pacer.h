#pragma once
// Spreads video packets at a fixed rate, retransmissions first. Sound, RTCP, STUN and DTLS are
// never held back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/rtc/net.h"

namespace quorvelin::transport::pacer {

inline constexpr double kRate = 25000000.0;  // bit/s
// Retransmissions waiting beyond this many bytes (about 80 ms at the pacing rate) give way, oldest
// first: a peer that asks for the same packets over and over must not build a backlog.
inline constexpr std::size_t kRtxQueueBytes = 256 * 1024;
// Retransmissions go before waiting video only within this share of the pacing rate, after a
// burst of kRtxBurst bytes; past it they take turns with new video, so new pictures keep flowing.
inline constexpr double kRtxShare = 0.5;
inline constexpr std::size_t kRtxBurst = 64 * 1024;
// Buffers kept for reuse; more are released, so a burst does not hold its memory for good.
inline constexpr std::size_t kFreeBuffers = 256;

struct Queued {
  std::vector<std::uint8_t> bytes;
  rtc::SocketAddr destination;
};

class Pacer {
 public:
  explicit Pacer(base::Instant now) : credit_at(now), next(now) {}

  // Queues a paced packet (copied into a reused buffer) and returns nullopt, or hands back a
  // packet that is to be sent at once.
  std::optional<std::span<const std::uint8_t>> offer(std::span<const std::uint8_t> packet,
                                                     const rtc::SocketAddr& destination, base::Instant now);
  bool empty() const { return rtx.empty() && video.empty(); }
  // The next paced packet when its slot has come (retransmissions first); advances `next` by its
  // transmission time at `rate`. Give the buffer back with recycle() once it is sent.
  std::optional<Queued> pop_due(base::Instant now);
  void recycle(std::vector<std::uint8_t> buffer);

  std::deque<Queued> rtx;
  std::deque<Queued> video;
  std::size_t rtx_bytes = 0;    // bytes waiting in rtx
  std::uint64_t rtx_dropped = 0;  // retransmissions that gave way to newer ones
  // Bytes retransmissions may still send ahead of waiting video, refilled at kRtxShare of the rate.
  double rtx_credit = static_cast<double>(kRtxBurst);
  base::Instant credit_at;
  std::vector<std::vector<std::uint8_t>> free;
  base::Instant next;
  double rate = kRate;
  std::optional<std::uint8_t> video_pt;
  std::optional<std::uint8_t> rtx_pt;
};

// An RTP packet (version 2, whole fixed header) with payload type `pt`.
bool is_rtp_with_pt(std::span<const std::uint8_t> packet, std::uint8_t pt);

}  // namespace quorvelin::transport::pacer
