#pragma once
// The packets a sending line sent recently, kept for resending when the receiver asks. A packet is
// resent at most once per round trip (a request repeated within it is already answered by the copy
// in flight), and never more often than kMinGap when the round trip is unknown or shorter; a
// claimed round trip longer than kMaxGap does not silence retransmission.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/rtp/rtx.h"

namespace quorvelin::rtc {

class ResendHistory {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr base::Duration kMinGap = std::chrono::milliseconds(30);
  static constexpr base::Duration kMaxGap = std::chrono::milliseconds(1000);

  // Why a requested packet is not resent.
  enum class Refusal { Unknown, RecentlyResent };

  // `capacity` is a power of two (a slot is a sequence number's low bits).
  explicit ResendHistory(std::size_t capacity = kCapacity);

  // A packet just sent with sequence number `sequence`; it has not been resent yet. On every
  // packet sent, so kept cheap.
  void store(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
    packets_.store(packet);
    resent_[sequence & mask_] = {};
  }
  // The packet to resend for `sequence` at `now`, which then counts as resent; Unknown when it is no
  // longer held, RecentlyResent within the gap `rtt` gives. Valid until the next store().
  std::expected<std::span<const std::uint8_t>, Refusal> take(std::uint16_t sequence, base::Instant now,
                                                             std::optional<base::Duration> rtt);
  // The least time between two resends of one packet, for a round trip of `rtt`.
  static base::Duration gap(std::optional<base::Duration> rtt);

 private:
  struct Resent {
    std::uint16_t sequence = 0;
    std::optional<base::Instant> at;
  };
  rtp::rtx::History packets_;
  // When each held packet was last resent, by sequence number modulo the capacity.
  std::vector<Resent> resent_;
  std::size_t mask_;
};

}  // namespace quorvelin::rtc
