#include "resend_history.h"

#include <algorithm>

#include "quorvelin/base/invariant.h"

namespace quorvelin::rtc {

ResendHistory::ResendHistory(std::size_t capacity) : packets_(capacity), resent_(capacity), mask_(capacity - 1) {
  base::invariant(capacity != 0 && (capacity & mask_) == 0, "the resend history's capacity is a power of two");
}

base::Duration ResendHistory::gap(std::optional<base::Duration> rtt) {
  return std::clamp<base::Duration>(rtt.value_or(base::Duration::zero()), kMinGap, kMaxGap);
}

std::expected<std::span<const std::uint8_t>, ResendHistory::Refusal> ResendHistory::take(
    std::uint16_t sequence, base::Instant now, std::optional<base::Duration> rtt) {
  auto packet = packets_.find(sequence);
  if (!packet) return std::unexpected(Refusal::Unknown);
  Resent& r = resent_[sequence & mask_];
  if (r.at && r.sequence == sequence && now - *r.at < gap(rtt)) return std::unexpected(Refusal::RecentlyResent);
  r = {sequence, now};
  return *packet;
}

}  // namespace quorvelin::rtc
