// When a refresh keyframe is due, and which changes count.
#include <string>

#include <gtest/gtest.h>

#include "quorvelin/adapt/refresh.h"

namespace quorvelin::adapt::refresh {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Instant kNow = Instant{} + std::chrono::hours(3);

TEST(KeyframeRefresh, Due) {
  struct Case {
    std::string name;
    std::optional<Duration> change_ago;
    std::optional<Duration> keyframe_ago;
    bool clean;
    bool due;
  };
  const Case cases[] = {
      {"nothing noted yet", std::nullopt, std::nullopt, true, false},
      {"dirty, nothing noted", std::nullopt, std::nullopt, false, true},
      {"dirty, settled 1.6 s", milliseconds(1600), std::nullopt, false, true},
      {"dirty, settled exactly 1.5 s", milliseconds(1500), std::nullopt, false, true},
      {"dirty, still changing 1.4 s ago", milliseconds(1400), std::nullopt, false, false},
      {"dirty, changing, keyframe 29.9 s old", milliseconds(1400), milliseconds(29900), false, false},
      {"dirty, changing, keyframe 30 s old", milliseconds(1400), seconds(30), false, true},
      {"clean, changing, keyframe 30 s old", milliseconds(10), seconds(30), true, true},
      {"clean, quiet, keyframe 2.9 s old", seconds(10), milliseconds(2900), true, false},
      {"clean, quiet, keyframe 3 s old", seconds(10), seconds(3), true, true},
      {"clean, no change ever, keyframe 3 s old", std::nullopt, seconds(3), true, true},
      {"clean, changing, keyframe 3 s old", milliseconds(1499), seconds(3), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyframeRefresh r;
    if (c.change_ago) r.last_change = kNow - *c.change_ago;
    if (c.keyframe_ago) r.last_keyframe = kNow - *c.keyframe_ago;
    r.clean = c.clean;
    EXPECT_EQ(r.due(kNow), c.due);
  }
}

TEST(KeyframeRefresh, OnlyChangesOverTheFractionCount) {
  struct Case {
    uint64_t area;
    uint64_t picture;
    bool counts;
  };
  const Case cases[] = {
      {100, 10000, false},          // exactly 1 %
      {101, 10000, true},           // just over
      {20736, 1920 * 1080, false},  // exactly 1 % of 1080p
      {20737, 1920 * 1080, true},
      {0, 10000, false},
      {UINT64_MAX, 10000, true},    // capped at the picture, still a change
      {5, 0, false},                // no picture: capped to nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.area) + " of " + std::to_string(c.picture));
    KeyframeRefresh r;
    r.note_change(kNow, c.area, c.picture);
    EXPECT_EQ(!r.clean, c.counts);
    EXPECT_EQ(r.last_change.has_value(), c.counts);
  }
}

TEST(KeyframeRefresh, ChangeThenKeyframeCycle) {
  KeyframeRefresh r;
  r.note_keyframe(kNow);
  EXPECT_FALSE(r.due(kNow + seconds(2)));
  // A change makes it due once the picture has been still for the settle time...
  r.note_change(kNow + seconds(2), 5000, 10000);
  EXPECT_FALSE(r.due(kNow + milliseconds(3499)));
  EXPECT_TRUE(r.due(kNow + milliseconds(3500)));
  // ...and a keyframe sent cleans it until the repeat time has passed again.
  r.note_keyframe(kNow + seconds(4));
  EXPECT_TRUE(r.clean);
  EXPECT_FALSE(r.due(kNow + milliseconds(6999)));
  EXPECT_TRUE(r.due(kNow + seconds(7)));
}

}  // namespace
}  // namespace quorvelin::adapt::refresh
