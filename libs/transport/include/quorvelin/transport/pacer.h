#pragma once
// Spreads video packets at a fixed rate, retransmissions first. Sound, RTCP, STUN and DTLS are
// never held back.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/rtc/net.h"

namespace quorvelin::transport::pacer {

inline constexpr double kRate = 25000000.0;  // bit/s

struct Queued {
  std::vector<std::uint8_t> bytes;
  rtc::SocketAddr destination;
};

class Pacer {
 public:
  explicit Pacer(base::Instant now) : next(now) {}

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
  std::vector<std::vector<std::uint8_t>> free;
  base::Instant next;
  double rate = kRate;
  std::optional<std::uint8_t> video_pt;
  std::optional<std::uint8_t> rtx_pt;
};

// An RTP packet (version 2, whole fixed header) with payload type `pt`.
bool is_rtp_with_pt(std::span<const std::uint8_t> packet, std::uint8_t pt);

}  // namespace quorvelin::transport::pacer
