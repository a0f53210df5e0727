#pragma once
// The receiving side's loss tracking for one stream: which sequence numbers are missing, and when
// to ask for each again. A gap is asked for at once, then every kInterval, kTries times in all;
// after that the packet is given up. At most kMaxMissing numbers are tracked, the oldest dropped
// first, so a jump in sequence numbers cannot grow the list without bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quorvelin/base/clock.h"

namespace quorvelin::rtc {

class NackTracker {
 public:
  static constexpr base::Duration kInterval = std::chrono::milliseconds(100);
  static constexpr int kTries = 5;
  static constexpr std::size_t kMaxMissing = 512;

  // A packet arrived, by extended (unwrapped) sequence number.
  void received(std::int64_t sequence, base::Instant now);

  struct Due {
    std::vector<std::uint16_t> sequences;  // to ask for now, oldest first
    bool gave_up = false;                  // some missing packets were abandoned
  };
  // What to ask for at `now`; each number returned counts as one try.
  Due due(base::Instant now);

  // When due() next has something to do; nullopt when nothing is missing.
  std::optional<base::Instant> next_deadline() const;
  bool empty() const { return missing_.empty(); }
  // The highest sequence number received; -1 before the first.
  std::int64_t highest() const { return highest_; }

 private:
  struct Missing {
    base::Instant next;
    int tries = 0;
  };
  std::int64_t highest_ = -1;
  std::map<std::int64_t, Missing> missing_;
};

}  // namespace quorvelin::rtc
