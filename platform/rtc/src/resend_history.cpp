#include "resend_history.h"

#include <algorithm>

namespace quorvelin::rtc {

ResendHistory::ResendHistory(std::size_t capacity) : packets_(capacity), resent_(capacity) {}

void ResendHistory::store(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
  packets_.store(packet);
  resent_[sequence % resent_.size()] = {};
}

base::Duration ResendHistory::gap(std::optional<base::Duration> rtt) {
  return std::clamp<base::Duration>(rtt.value_or(base::Duration::zero()), kMinGap, kMaxGap);
}

std::expected<std::span<const std::uint8_t>, ResendHistory::Refusal> ResendHistory::take(
    std::uint16_t sequence, base::Instant now, std::optional<base::Duration> rtt) {
  auto packet = packets_.find(sequence);
  if (!packet) return std::unexpected(Refusal::Unknown);
  Resent& r = resent_[sequence % resent_.size()];
  if (r.at && r.sequence == sequence && now - *r.at < gap(rtt)) return std::unexpected(Refusal::RecentlyResent);
  r = {sequence, now};
  return *packet;
}

}  // namespace quorvelin::rtc
