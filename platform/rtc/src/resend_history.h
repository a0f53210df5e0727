#pragma once
// The packets a sending line sent recently, kept for resending when the receiver asks. Held by
// bytes, not by count: every packet of the last kMaxBytes of the line's media (over 3 s at
// 16 Mbit/s, twice the highest video rate, so a start burst of large frames is still held when a
// receiver that stalled asks late) in one buffer of that size, written round; at most kSlots
// packets, which the buffer fills first only with packets under 768 bytes. A packet is resent at
// most once per round trip (a request repeated within it is already answered by the copy in
// flight), and never more often than kMinGap when the round trip is unknown or shorter; a claimed
// round trip longer than kMaxGap does not silence retransmission.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/base/clock.h"

namespace quorvelin::rtc {

class ResendHistory {
 public:
  static constexpr std::size_t kMaxBytes = 6 * 1024 * 1024;
  static constexpr std::size_t kSlots = 8192;
  static constexpr base::Duration kMinGap = std::chrono::milliseconds(30);
  static constexpr base::Duration kMaxGap = std::chrono::milliseconds(1000);

  // Why a requested packet is not resent.
  enum class Refusal { Unknown, RecentlyResent };

  // `slots` is a power of two (a slot is a sequence number's low bits) no larger than 65536. Nothing
  // is allocated before the first packet, and the buffer's pages only as they are first written.
  explicit ResendHistory(std::size_t max_bytes = kMaxBytes, std::size_t slots = kSlots);

  // A packet just sent with sequence number `sequence`; it has not been resent yet. Pushes out the
  // oldest packets its bytes or its slot need. On every packet sent, so kept cheap.
  void store(std::uint16_t sequence, std::span<const std::uint8_t> packet);
  // The packet to resend for `sequence` at `now`, which then counts as resent; Unknown when it is no
  // longer held, RecentlyResent within the gap `rtt` gives. Valid until the next store().
  std::expected<std::span<const std::uint8_t>, Refusal> take(std::uint16_t sequence, base::Instant now,
                                                             std::optional<base::Duration> rtt);
  // The least time between two resends of one packet, for a round trip of `rtt`.
  static base::Duration gap(std::optional<base::Duration> rtt);

  // Packets and bytes held now.
  std::size_t packets() const { return held_; }
  std::size_t bytes() const { return held_bytes_; }

 private:
  struct Slot {
    bool used = false;
    std::uint16_t sequence = 0;
    std::uint32_t length = 0;
    std::uint64_t at = 0;  // position in the endless stream of bytes written; at % capacity in the buffer
    std::optional<base::Instant> resent;
  };
  struct Entry {
    std::uint32_t slot = 0;
    std::uint64_t at = 0;
  };
  void forget(Slot& slot);

  std::size_t capacity_;
  std::size_t slot_count_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::vector<Slot> slots_;
  std::size_t mask_;
  // Packets in the order they were stored, oldest first (a ring); an entry whose slot has since
  // taken another packet is skipped.
  std::vector<Entry> order_;
  std::uint64_t order_head_ = 0, order_tail_ = 0;
  std::uint64_t written_ = 0;  // end of the newest packet in the stream of bytes
  std::size_t held_ = 0, held_bytes_ = 0;
};

}  // namespace quorvelin::rtc
