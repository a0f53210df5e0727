/*
 * Tracks gaps in a stream's extended sequence numbers. received opens gaps and closes them on
 * arrival; due hands out numbers to request and counts tries; next_deadline gives the earliest
 * retry.
 */
#include "nack_tracker.h"

#include <algorithm>

namespace quorvelin::rtc {

void NackTracker::received(std::int64_t sequence, base::Instant now) {
  // Example: with highest 10, an arrival of 14 marks 11 to 13 missing and due at once. The first
  // packet (highest -1) opens no gap.
  if (highest_ >= 0 && sequence > highest_ + 1) {
    for (std::int64_t m = std::max(highest_ + 1, sequence - static_cast<std::int64_t>(kMaxMissing)); m < sequence; ++m)
      missing_[m] = Missing{now, 0};
    while (missing_.size() > kMaxMissing) missing_.erase(missing_.begin());
  }
  missing_.erase(sequence);
  highest_ = std::max(highest_, sequence);
}

NackTracker::Due NackTracker::due(base::Instant now) {
  Due d;
  for (auto it = missing_.begin(); it != missing_.end();) {
    if (it->second.next > now) {
      ++it;
      continue;
    }
    if (it->second.tries >= kTries) {
      it = missing_.erase(it);
      d.gave_up = true;
      continue;
    }
    d.sequences.push_back(static_cast<std::uint16_t>(it->first));
    it->second.tries++;
    it->second.next = now + kInterval;
    ++it;
  }
  return d;
}

std::optional<base::Instant> NackTracker::next_deadline() const {
  std::optional<base::Instant> next;
  for (const auto& [seq, m] : missing_)
    if (!next || m.next < *next) next = m.next;
  return next;
}

}  // namespace quorvelin::rtc
