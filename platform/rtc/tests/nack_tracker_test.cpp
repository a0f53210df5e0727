// Loss tracking on the receiving side: which sequence numbers are asked for, when, and for how long.
#include <gtest/gtest.h>

#include <vector>

#include "nack_tracker.h"

namespace quorvelin::rtc {
namespace {

using namespace std::chrono_literals;
using Seqs = std::vector<std::uint16_t>;

const base::Instant t0 = base::Instant{} + 1h;

TEST(NackTracker, AsksForEachGapEveryIntervalUntilItGivesUp) {
  // Each step: packets that arrive at `at`, then what due() returns then.
  struct Step {
    base::Duration at;
    std::vector<std::int64_t> arrive;
    Seqs asked;
    bool gave_up = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order: nothing to ask", {{0ms, {1, 2, 3}, {}}, {500ms, {4}, {}}}},
      {"a gap is asked for at once, then every 100 ms",
       {{0ms, {10, 13}, {11, 12}}, {50ms, {}, {}}, {100ms, {}, {11, 12}}, {150ms, {}, {}}, {200ms, {}, {11, 12}}}},
      {"a late arrival is no longer asked for", {{0ms, {10, 13}, {11, 12}}, {10ms, {12}, {}}, {100ms, {}, {11}}}},
      {"five tries, then given up",
       {{0ms, {1, 3}, {2}},
        {100ms, {}, {2}},
        {200ms, {}, {2}},
        {300ms, {}, {2}},
        {400ms, {}, {2}},
        {500ms, {}, {}, true},
        {600ms, {}, {}}}},
      {"the first packet opens no gap, nor do repeats and old ones", {{0ms, {100, 100, 99, 101}, {}}}},
      {"numbers past 65535 go out as their low 16 bits", {{0ms, {65534, 65537}, {65535, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NackTracker t;
    for (const auto& s : c.steps) {
      for (auto seq : s.arrive) t.received(seq, t0 + s.at);
      auto due = t.due(t0 + s.at);
      EXPECT_EQ(due.sequences, s.asked) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count();
      EXPECT_EQ(due.gave_up, s.gave_up) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count();
    }
  }
}

TEST(NackTracker, TracksAtMostTheNewestMissingNumbers) {
  NackTracker t;
  t.received(0, t0);
  t.received(100'000, t0);  // a jump: only the last 512 below it are tracked
  auto due = t.due(t0);
  ASSERT_EQ(due.sequences.size(), NackTracker::kMaxMissing);
  EXPECT_EQ(due.sequences.front(), static_cast<std::uint16_t>(100'000 - 512));
  EXPECT_EQ(due.sequences.back(), static_cast<std::uint16_t>(99'999));
  EXPECT_EQ(t.highest(), 100'000);
  // Further gaps push the oldest out.
  t.received(100'010, t0);
  EXPECT_EQ(t.due(t0 + 100ms).sequences.size(), NackTracker::kMaxMissing);
}

TEST(NackTracker, NextDeadlineIsTheEarliestRetry) {
  NackTracker t;
  EXPECT_EQ(t.next_deadline(), std::nullopt);
  EXPECT_EQ(t.highest(), -1);
  t.received(1, t0);
  t.received(3, t0);  // 2 missing, due at once
  EXPECT_EQ(t.next_deadline(), t0);
  (void)t.due(t0 + 5ms);
  t.received(6, t0 + 20ms);  // 4 and 5 missing, due at 20 ms
  EXPECT_EQ(t.next_deadline(), t0 + 20ms);
  (void)t.due(t0 + 20ms);
  EXPECT_EQ(t.next_deadline(), t0 + 105ms);  // 2 again, 100 ms after its last try
  t.received(2, t0 + 30ms);
  t.received(4, t0 + 30ms);
  t.received(5, t0 + 30ms);
  EXPECT_EQ(t.next_deadline(), std::nullopt);
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace quorvelin::rtc
