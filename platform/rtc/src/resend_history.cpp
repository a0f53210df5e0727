#include "resend_history.h"

#include <algorithm>
#include <cstring>

#include "quorvelin/base/invariant.h"

namespace quorvelin::rtc {

ResendHistory::ResendHistory(std::size_t max_bytes, std::size_t slots)
    : capacity_(max_bytes), slot_count_(slots), mask_(slots - 1) {
  base::invariant(slots != 0 && (slots & mask_) == 0 && slots <= 65536,
                  "the resend history's slot count is a power of two up to 65536");
  base::invariant(max_bytes != 0, "the resend history holds some bytes");
}

base::Duration ResendHistory::gap(std::optional<base::Duration> rtt) {
  return std::clamp<base::Duration>(rtt.value_or(base::Duration::zero()), kMinGap, kMaxGap);
}

void ResendHistory::forget(Slot& slot) {
  slot.used = false;
  --held_;
  held_bytes_ -= slot.length;
}

void ResendHistory::store(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > capacity_) return;
  if (!buffer_) {
    // Made on the first packet, so lines that never send video cost nothing. The buffer is left
    // uninitialised: the system gives its pages only once they are written.
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    slots_.resize(slot_count_);
    order_.resize(slot_count_);
  }
  const auto index = static_cast<std::uint32_t>(sequence & mask_);
  Slot& slot = slots_[index];
  if (slot.used) forget(slot);
  // A packet never wraps round the end of the buffer: it starts again at the front.
  std::uint64_t at = written_;
  if (at % capacity_ + packet.size() > capacity_) at += capacity_ - at % capacity_;
  const std::uint64_t end = at + packet.size();
  // Packets that start more than one buffer length before the new end are overwritten; and the
  // order ring needs room for one more entry.
  const std::uint64_t floor = end > capacity_ ? end - capacity_ : 0;
  while (order_tail_ < order_head_) {
    const Entry e = order_[order_tail_ % order_.size()];
    Slot& oldest = slots_[e.slot];
    const bool held = oldest.used && oldest.at == e.at;
    if (held && e.at >= floor && order_head_ - order_tail_ < order_.size()) break;
    if (held) forget(oldest);
    ++order_tail_;
  }
  std::memcpy(buffer_.get() + at % capacity_, packet.data(), packet.size());
  slot = Slot{true, sequence, static_cast<std::uint32_t>(packet.size()), at, std::nullopt};
  order_[order_head_ % order_.size()] = Entry{index, at};
  ++order_head_;
  written_ = end;
  ++held_;
  held_bytes_ += packet.size();
}

std::expected<std::span<const std::uint8_t>, ResendHistory::Refusal> ResendHistory::take(
    std::uint16_t sequence, base::Instant now, std::optional<base::Duration> rtt) {
  if (slots_.empty()) return std::unexpected(Refusal::Unknown);
  Slot& s = slots_[sequence & mask_];
  if (!s.used || s.sequence != sequence) return std::unexpected(Refusal::Unknown);
  if (s.resent && now - *s.resent < gap(rtt)) return std::unexpected(Refusal::RecentlyResent);
  s.resent = now;
  return std::span<const std::uint8_t>(buffer_.get() + s.at % capacity_, s.length);
}

}  // namespace quorvelin::rtc
