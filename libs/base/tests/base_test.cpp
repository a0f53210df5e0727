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

TEST(ManualClock, SleepingAdvancesOnlyForward) {
  qb::ManualClock clock;
  const auto t0 = clock.now();
  clock.sleep_until(t0 + std::chrono::milliseconds(5));
  EXPECT_EQ(clock.now(), t0 + std::chrono::milliseconds(5));
  clock.sleep_until(t0);  // in the past: no change
  EXPECT_EQ(clock.now(), t0 + std::chrono::milliseconds(5));
}

TEST(InvariantDeathTest, StopsWithTheMessage) {
  EXPECT_DEATH(qb::invariant(false, "broken rule"), "internal error: broken rule");
}
