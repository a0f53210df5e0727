// The receiver's loss tracking under any order of arrivals, jumps and passing time. A plain model
// built from the stated rules (a gap is asked for at once, then every interval, a fixed number of
// tries in all, then given up; at most a fixed number tracked, the oldest dropped first) must ask
// for exactly the same numbers at the same moments.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "../../platform/rtc/src/nack_tracker.h"
#include "../protocol/check.h"

namespace {

using quorvelin::base::Instant;
using quorvelin::rtc::NackTracker;

struct Model {
  struct Entry {
    std::int64_t seq;
    Instant next;
    int asked;
  };
  std::int64_t highest = -1;
  std::vector<Entry> missing;  // in sequence order

  void received(std::int64_t seq, Instant now) {
    if (highest >= 0 && seq > highest) {
      for (std::int64_t m = highest + 1; m < seq; ++m) {
        // Numbers older than the newest kMaxMissing gaps would be dropped at once: skip them.
        if (seq - m > static_cast<std::int64_t>(NackTracker::kMaxMissing)) m = seq - NackTracker::kMaxMissing;
        missing.push_back({m, now, 0});
      }
      if (missing.size() > NackTracker::kMaxMissing)
        missing.erase(missing.begin(), missing.end() - NackTracker::kMaxMissing);
    }
    std::erase_if(missing, [&](const Entry& e) { return e.seq == seq; });
    highest = std::max(highest, seq);
  }

  NackTracker::Due due(Instant now) {
    NackTracker::Due d;
    std::vector<Entry> kept;
    for (Entry e : missing) {
      if (e.next <= now && e.asked == NackTracker::kTries) {
        d.gave_up = true;
        continue;
      }
      if (e.next <= now) {
        d.sequences.push_back(static_cast<std::uint16_t>(e.seq));
        ++e.asked;
        e.next = now + NackTracker::kInterval;
      }
      kept.push_back(e);
    }
    missing = std::move(kept);
    return d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NackTracker t;
  Model m;
  Instant now = Instant{} + std::chrono::hours(1);
  std::int64_t last = 1000;  // the sender's position: arrivals are around it
  std::map<std::int64_t, int> asks;
  std::set<std::int64_t> arrived;
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  // One call of due(): the same as the model's, each number asked for at most kTries times in all
  // and never once it has arrived.
  auto ask = [&] {
    std::map<std::uint16_t, std::int64_t> owed;
    for (const auto& e : m.missing) owed[static_cast<std::uint16_t>(e.seq)] = e.seq;
    const auto got = t.due(now);
    const auto want = m.due(now);
    FUZZ_CHECK(got.sequences == want.sequences);
    FUZZ_CHECK(got.gave_up == want.gave_up);
    for (auto s : got.sequences) {
      FUZZ_CHECK(owed.contains(s) && !arrived.contains(owed[s]));
      FUZZ_CHECK(++asks[owed[s]] <= NackTracker::kTries);
    }
  };
  while (at < size) {
    const std::uint8_t op = byte();
    std::int64_t seq = -1;
    switch (op % 4) {
      case 0:  // near the sender's position, a little before or after
        seq = last + static_cast<std::int8_t>(byte());
        break;
      case 1:  // a jump
        seq = last + (std::int64_t{byte()} << 8 | byte());
        break;
      case 2:  // time passes, then the tracker is asked
        now += std::chrono::milliseconds(4) * byte();
        ask();
        break;
      case 3:  // a late packet
        seq = last - byte();
        break;
    }
    if (seq >= 0) {
      t.received(seq, now);
      m.received(seq, now);
      arrived.insert(seq);
      last = std::max(last, seq);
    }
    FUZZ_CHECK(t.highest() == m.highest);
    FUZZ_CHECK(t.empty() == m.missing.empty());
    if (m.missing.empty()) {
      FUZZ_CHECK(!t.next_deadline());
    } else {
      Instant first = m.missing.front().next;
      for (const auto& e : m.missing) first = std::min(first, e.next);
      FUZZ_CHECK(t.next_deadline() == first);
    }
  }
  // Whatever is still owed is asked for the remaining tries, then given up.
  for (int i = 0; i < NackTracker::kTries + 1; ++i) {
    now += NackTracker::kInterval;
    ask();
  }
  FUZZ_CHECK(t.empty());
  return 0;
}
