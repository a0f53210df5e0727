// The CPU-budget ladder over scripted load sequences, its rungs, and the profile text.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelin/adapt/budget.h"

namespace quorvelin::adapt::budget {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kBudget = 150;
constexpr double kInf = std::numeric_limits<double>::infinity();
double above(double v) { return std::nextafter(v, kInf); }

// Loads relative to a 150 % budget.
const LadderLoad kOver{160, 10, 0.2};
const LadderLoad kMiddle{120, 10, 0.2};  // neither over nor under
const LadderLoad kQuiet{50, 10, 0.1};    // under, and room for the full rate

struct Segment {
  int from_ms;
  int to_ms;  // exclusive
  int every_ms;
  LadderLoad load;
};

struct Seen {
  int at_ms;
  size_t level;
  std::string reason;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.at_ms << " ms: level " << s.level << ", " << s.reason << "}";
  }
};

struct Script {
  std::string name;
  bool allow_full;
  std::vector<Segment> segments;
  std::vector<Seen> steps;
  // With the default holds the under and room timers restart at every step, so the cooldown never
  // binds on its own; a shorter up hold shows it.
  std::optional<Duration> up_after = std::nullopt;
};

std::vector<Seen> run(Ladder& ladder, const std::vector<Segment>& segments) {
  const Instant t0 = Instant{} + std::chrono::hours(5);
  std::vector<Seen> seen;
  for (const Segment& s : segments)
    for (int t = s.from_ms; t < s.to_ms; t += s.every_ms)
      if (auto step = ladder.on_load(t0 + milliseconds(t), s.load))
        seen.push_back({t, step->level, std::string(step->reason)});
  return seen;
}

LadderSettings settings(bool allow_full) {
  LadderSettings s;
  s.budget = kBudget;
  s.allow_full = allow_full;
  return s;
}

// Steps down to level 2 at 2 s; a probe load then runs from 3 s. An "under" probe steps up at 8 s.
std::vector<Segment> down_then(LadderLoad probe) { return {{0, 2001, 1000, kOver}, {3000, 20000, 1000, probe}}; }

std::vector<Script> scripts() {
  const double room = 0.7 * kBudget;
  const double full = 0.35 * kBudget;
  const LadderLoad at_budget{kBudget, 10, 0.2};
  const Seen up_at_8s{8000, 1, "load dropped"};
  return {
      {"over budget steps down every 2 s and stops at level 4",
       false,
       {{0, 12000, 1000, kOver}},
       {{2000, 2, "over the CPU budget"}, {4000, 3, "over the CPU budget"}, {6000, 4, "over the CPU budget"}}},
      {"over for just under 2 s does nothing yet",
       false,
       {{0, 1, 1, kOver}, {1999, 2000, 1, kOver}, {2000, 2001, 1, kOver}},
       {{2000, 2, "over the CPU budget"}}},
      {"a sample that is not over restarts the down timer",
       false,
       {{0, 2000, 1000, kOver}, {1500, 1501, 1, kMiddle}, {2000, 5000, 1000, kOver}},
       {{4000, 2, "over the CPU budget"}}},
      {"cpu at the budget is not over", false, {{0, 20000, 1000, at_budget}}, {}},
      {"cpu just over the budget",
       false,
       {{0, 3000, 1000, {above(kBudget), 10, 0.2}}},
       {{2000, 2, "over the CPU budget"}}},
      {"busy at 1.0 is not over", false, {{0, 20000, 1000, {100, 10, 1.0}}}, {}},
      {"busy just over 1.0", false, {{0, 3000, 1000, {100, 10, above(1.0)}}}, {{2000, 2, "encoding can't keep up"}}},
      {"machine at 85 is not over", false, {{0, 20000, 1000, {100, 85, 0.2}}}, {}},
      {"machine just over 85", false, {{0, 3000, 1000, {100, above(85), 0.2}}}, {{2000, 2, "the machine is busy"}}},
      {"the CPU reason comes before the others",
       false,
       {{0, 3000, 1000, {160, 95, 1.5}}},
       {{2000, 2, "over the CPU budget"}}},
      {"busy comes before the machine",
       false,
       {{0, 3000, 1000, {100, 95, 1.5}}},
       {{2000, 2, "encoding can't keep up"}}},

      {"under for 5 s steps up once the cooldown has passed",
       false,
       {{0, 2001, 1000, kOver}, {3000, 3001, 1, kQuiet}, {7999, 8000, 1, kQuiet}, {8000, 30000, 1000, kQuiet}},
       {{2000, 2, "over the CPU budget"}, up_at_8s}},
      {"cpu at 0.7 of the budget counts as under",
       false,
       down_then({room, 10, 0.1}),
       {{2000, 2, "over the CPU budget"}, up_at_8s}},
      {"cpu just over 0.7 of the budget does not",
       false,
       down_then({above(room), 10, 0.1}),
       {{2000, 2, "over the CPU budget"}}},
      {"busy at 0.6 counts as under", false, down_then({50, 10, 0.6}), {{2000, 2, "over the CPU budget"}, up_at_8s}},
      {"busy just over 0.6 does not", false, down_then({50, 10, above(0.6)}), {{2000, 2, "over the CPU budget"}}},
      {"machine at 75 counts as under", false, down_then({50, 75, 0.1}), {{2000, 2, "over the CPU budget"}, up_at_8s}},
      {"machine just over 75 does not", false, down_then({50, above(75), 0.1}), {{2000, 2, "over the CPU budget"}}},
      {"steps up go one rung at a time, 5 s apart",
       false,
       {{0, 6001, 1000, kOver}, {7000, 30000, 1000, kQuiet}},
       {{2000, 2, "over the CPU budget"},
        {4000, 3, "over the CPU budget"},
        {6000, 4, "over the CPU budget"},
        {12000, 3, "load dropped"},
        {17000, 2, "load dropped"},
        {22000, 1, "load dropped"}}},

      {"level 0 needs allow full", false, {{0, 30000, 1000, kQuiet}}, {}},
      {"5 s of room reaches level 0",
       true,
       {{0, 1, 1, kQuiet}, {4999, 5000, 1, kQuiet}, {5000, 30000, 1000, kQuiet}},
       {{5000, 0, "room for the full frame rate"}}},
      {"cpu at 0.35 of the budget is room",
       true,
       {{0, 10000, 1000, {full, 10, 0.1}}},
       {{5000, 0, "room for the full frame rate"}}},
      {"cpu just over 0.35 of the budget is not", true, {{0, 30000, 1000, {above(full), 10, 0.1}}}, {}},
      {"busy at 0.3 is room", true, {{0, 10000, 1000, {40, 10, 0.3}}}, {{5000, 0, "room for the full frame rate"}}},
      {"busy just over 0.3 is not", true, {{0, 30000, 1000, {40, 10, above(0.3)}}}, {}},
      {"machine at 60 is room", true, {{0, 10000, 1000, {40, 60, 0.1}}}, {{5000, 0, "room for the full frame rate"}}},
      {"machine just over 60 is not", true, {{0, 30000, 1000, {40, above(60), 0.1}}}, {}},
      {"level 0 only from level 1, after its own 5 s",
       true,
       {{0, 2001, 1000, kOver}, {3000, 30000, 1000, kQuiet}},
       {{2000, 2, "over the CPU budget"}, up_at_8s, {14000, 0, "room for the full frame rate"}}},
      {"after leaving level 0 the ladder stays away for 60 s",
       true,
       {{0, 6000, 1000, kQuiet}, {6000, 8001, 1000, kOver}, {9000, 90000, 1000, kQuiet}},
       {{5000, 0, "room for the full frame rate"},
        {8000, 1, "over the CPU budget"},
        {68000, 0, "room for the full frame rate"}}},

      // A load between two rungs flips between them: the hysteresis (5 s under, 5 s cooldown) is the
      // only damping, and a step up that had to be undone may be tried again as soon as that allows.
      {"a step up undone at once may be tried again after 5 s under",
       false,
       {{0, 2001, 1000, kOver},
        {3000, 9000, 1000, kQuiet},
        {9000, 11001, 1000, kOver},
        {12000, 72000, 1000, kQuiet},
        {72000, 74001, 1000, kOver},
        {75000, 90000, 1000, kQuiet}},
       {{2000, 2, "over the CPU budget"},
        up_at_8s,
        {11000, 2, "over the CPU budget"},
        {17000, 1, "load dropped"},
        {74000, 2, "over the CPU budget"},
        {80000, 1, "load dropped"}}},

      {"steps up wait out the cooldown after any step",
       false,
       {{0, 4001, 1000, kOver}, {5000, 8999, 1000, kQuiet}, {8999, 9000, 1, kQuiet}, {9000, 20000, 1000, kQuiet}},
       {{2000, 2, "over the CPU budget"},
        {4000, 3, "over the CPU budget"},
        {9000, 2, "load dropped"},
        {14000, 1, "load dropped"}},
       seconds(1)},
      {"level 0 waits out the cooldown too",
       true,
       {{0, 2001, 1000, kOver}, {3000, 20000, 1000, kQuiet}},
       {{2000, 2, "over the CPU budget"}, {7000, 1, "load dropped"}, {12000, 0, "room for the full frame rate"}},
       seconds(1)},
  };
}

TEST(Ladder, ScriptedLoads) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    LadderSettings s = settings(script.allow_full);
    if (script.up_after) s.up_after = *script.up_after;
    Ladder ladder(s);
    ASSERT_EQ(ladder.level(), 1u);
    EXPECT_EQ(run(ladder, script.segments), script.steps);
  }
}

TEST(Ladder, RestartGoesBackToLevel1ButKeepsTheFullHoldOff) {
  Ladder ladder(settings(true));
  // Level 0 at 5 s, left at 8 s: level 0 is held off until 68 s.
  run(ladder, {{0, 6000, 1000, kQuiet}, {6000, 8001, 1000, kOver}, {9000, 12001, 1000, kOver}});
  ASSERT_EQ(ladder.level(), 3u);
  ladder.restart();
  EXPECT_EQ(ladder.level(), 1u);
  // The over timer was cleared: the next down step needs 2 s from the first new over sample.
  EXPECT_EQ(run(ladder, {{13000, 15001, 1000, kOver}}), (std::vector<Seen>{{15000, 2, "over the CPU budget"}}));
  ladder.restart();
  EXPECT_EQ(run(ladder, {{16000, 90000, 1000, kQuiet}}),
            (std::vector<Seen>{{68000, 0, "room for the full frame rate"}}));
}

TEST(Ladder, RestartClearsTheRoomTimer) {
  Ladder ladder(settings(true));
  // Level 2 at 2 s; from 3 s the load leaves room, but the ladder is restarted at 7 s, before 5 s of it.
  run(ladder, {{0, 2001, 1000, kOver}, {3000, 7000, 1000, kQuiet}});
  ASSERT_EQ(ladder.level(), 2u);
  ladder.restart();
  EXPECT_EQ(ladder.level(), 1u);
  // 5 s of room counted from the restart, and no cooldown from the step before it.
  EXPECT_EQ(run(ladder, {{7000, 20000, 1000, kQuiet}}),
            (std::vector<Seen>{{12000, 0, "room for the full frame rate"}}));
}

TEST(Ladder, ApplyRungs) {
  struct Case {
    size_t level;
    Profile in;
    Profile want;
  };
  const Profile forced{60, 1280, 720, 8000, 2, false};
  const Profile detected{30, 1280, 720, 6000, 2, false};
  const Profile small{60, 800, 400, 8000, 2, false};
  const Case cases[] = {
      {0, forced, forced},
      {0, {60, 1920, 1080, 8000, 2, false}, forced},
      {1, forced, {30, 1280, 720, 6000, 2, false}},
      {2, forced, {30, 960, 540, 6000, 2, false}},
      {3, forced, {30, 640, 360, 6000, 2, false}},
      {4, forced, {15, 640, 360, 6000, 2, false}},
      {1, detected, detected},
      {4, detected, {15, 640, 360, 6000, 2, false}},
      {4, {1, 1280, 720, 6000, 2, false}, {1, 640, 360, 6000, 2, false}},
      {4, {3, 1280, 720, 6000, 2, false}, {1, 640, 360, 6000, 2, false}},
      {2, small, {30, 800, 400, 6000, 2, false}},
      {3, small, {30, 640, 360, 6000, 2, false}},
      // The three-quarter rule needs the rate to fall from 31 or more to 30 or less, in integers.
      {1, {31, 1280, 720, 8001, 2, false}, {30, 1280, 720, 6000, 2, false}},
      {0, {31, 1280, 720, 8000, 2, false}, {31, 1280, 720, 8000, 2, false}},
      {4, {30, 1280, 720, 8000, 2, false}, {15, 640, 360, 8000, 2, false}},
      {1, {50, 1920, 1080, 3000, 1, true}, {30, 1280, 720, 2250, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_string() + " at level " + std::to_string(c.level));
    EXPECT_EQ(Ladder::apply(c.level, c.in), c.want) << Ladder::apply(c.level, c.in).to_string();
  }
}

TEST(Ladder, ApplyAboveTheTopLevelStops) {
  EXPECT_DEATH(Ladder::apply(5, Profile{30, 1280, 720, 6000, 2, false}), "ladder level");
}

TEST(Ladder, CpuBudget) {
  struct Case {
    std::optional<uint32_t> cores;
    bool optimize;
    double want;
  };
  const Case cases[] = {
      {std::nullopt, false, 20},
      {0, false, 20},
      {1, false, 20},
      {4, false, 80},
      {7, false, 140},
      {8, false, 150},
      {64, false, 150},
      {0, true, 40},
      {4, true, 160},
      {7, true, 280},
      {8, true, 300},
      {std::nullopt, true, 40},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(cpu_budget(c.cores, c.optimize), c.want) << c.cores.value_or(0) << " " << c.optimize;
}

TEST(Profile, DisplayText) {
  EXPECT_EQ(Profile({15, 1920, 1080, 3000, 1, true}).to_string(),
            "15 fps, up to 1920x1080, 3000 kbps, 1 thread, screen tuning");
  EXPECT_EQ(fmt::format("{}", Profile{60, 1280, 720, 8000, 2, false}),
            "60 fps, up to 1280x720, 8000 kbps, 2 threads, video tuning");
  EXPECT_EQ(Profile({1, 2, 4, 0, 0, true}).to_string(), "1 fps, up to 2x4, 0 kbps, 0 threads, screen tuning");
}

}  // namespace
}  // namespace quorvelin::adapt::budget
