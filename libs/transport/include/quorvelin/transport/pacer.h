#pragma once
// Spreads video packets at a fixed rate, retransmissions first. Sound, RTCP, STUN and DTLS are
// never held back.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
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

struct Queued {
  std::vector<std::uint8_t> bytes;
  rtc::SocketAddr destination;
};

class Pacer {
 public:
  explicit Pacer(base::Instant now) : credit_at_(now), next_(now) {}

  // Takes video and retransmissions into the queue (the buffer itself, not a copy) and returns
  // nullopt; hands anything else back, to be sent at once.
  std::optional<std::vector<std::uint8_t>> enqueue(std::vector<std::uint8_t> packet, rtc::TransmitKind kind,
                                                   const rtc::SocketAddr& destination, base::Instant now);
  bool empty() const { return rtx_.empty() && video_.empty(); }
  // The next paced packet when its slot has come (retransmissions first); advances next() by its
  // transmission time at kRate.
  std::optional<Queued> pop_due(base::Instant now);

  // The slot of the next paced packet.
  base::Instant next() const { return next_; }
  // Retransmissions waiting, their bytes, and how many gave way to newer ones.
  const std::deque<Queued>& rtx_queue() const { return rtx_; }
  std::size_t rtx_bytes() const { return rtx_bytes_; }
  std::uint64_t rtx_dropped() const { return rtx_dropped_; }
  // Video packets queued, and taken out of the queue to be sent, since creation: a packet queued as
  // the n-th has left once video_left() reaches n.
  std::uint64_t video_queued() const { return video_queued_; }
  std::uint64_t video_left() const { return video_left_; }

 private:
  std::deque<Queued> rtx_;
  std::deque<Queued> video_;
  std::size_t rtx_bytes_ = 0;
  std::uint64_t rtx_dropped_ = 0;
  std::uint64_t video_queued_ = 0;
  std::uint64_t video_left_ = 0;
  // Bytes retransmissions may still send ahead of waiting video, refilled at kRtxShare of the rate.
  double rtx_credit_ = static_cast<double>(kRtxBurst);
  base::Instant credit_at_;
  base::Instant next_;
};

}  // namespace quorvelin::transport::pacer
