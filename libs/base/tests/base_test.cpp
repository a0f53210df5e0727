#include <gtest/gtest.h>

#include "quorvelin/base/clock.h"
#include "quorvelin/base/debug.h"
#include "quorvelin/base/invariant.h"

namespace qb = quorvelin::base;

TEST(DebugQuote, EscapesLikeTheDiagnosticForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string_view("\x01\x1f\x7f", 3), R"("\u{1}\u{1f}\u{7f}")"},
      {std::string_view("nul\0!", 5), R"("nul\u{0}!")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // non-ASCII text passes unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(qb::debug_quote(c.in), c.out) << c.out;
}

// Not even by an explicit conversion: an instant comes only from a Clock.
static_assert(!std::is_constructible_v<qb::Instant, std::chrono::steady_clock::time_point>);
static_assert(!std::is_constructible_v<std::chrono::steady_clock::time_point, qb::Instant>);

TEST(ManualClock, SleepingAdvancesOnlyForward) {
  qb::ManualClock clock;
  const auto t0 = clock.now();
  clock.sleep_until(t0 + std::chrono::milliseconds(5));
  EXPECT_EQ(clock.now(), t0 + std::chrono::milliseconds(5));
  clock.sleep_until(t0);  // in the past: no change
  EXPECT_EQ(clock.now(), t0 + std::chrono::milliseconds(5));
}

TEST(OsDeadline, LiesAsFarAheadInRealTimeAsOnTheClock) {
  using std::chrono::steady_clock;
  using namespace std::chrono_literals;
  qb::ManualClock manual;
  struct Case {
    const char* clock_name;
    qb::Clock& clock;
    qb::Duration ahead;
    qb::Duration real_ahead;
  } cases[] = {
      {"manual", manual, 5s, 5s},
      {"manual", manual, 0s, 0s},
      {"manual", manual, -3s, 0s},
      {"steady", qb::SteadyClock::instance(), 5s, 5s},
      {"steady", qb::SteadyClock::instance(), 0s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clock_name << " " << c.ahead.count());
    const auto before = steady_clock::now();
    const auto deadline = qb::os_deadline(c.clock, c.clock.now() + c.ahead);
    const auto after = steady_clock::now();
    // A passed deadline of the real clock stays where it was; any other is now at the latest.
    if (c.ahead >= qb::Duration::zero()) {
      EXPECT_GE(deadline, before + c.real_ahead);
    }
    EXPECT_LE(deadline, after + c.real_ahead);
  }
  // A deadline of "never" stays never, on either clock.
  EXPECT_EQ(qb::os_deadline(qb::SteadyClock::instance(), qb::Instant::max()), steady_clock::time_point::max());
  EXPECT_EQ(qb::os_deadline(manual, qb::Instant::max()), steady_clock::time_point::max());
}

TEST(InvariantDeathTest, StopsWithTheMessage) {
  EXPECT_DEATH(qb::invariant(false, "broken rule"), "internal error: broken rule");
}
