#include "quorvelin/capture_system/stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvelin::capture_system {
namespace {

// The screen took a missing error for "no reason given" while the sound took any error's text,
// even an empty one: both now read a failure the same way.
TEST(SystemError, DescribeFallsBackWhenTheSystemGaveNoReason) {
  struct Case {
    const char* what;
    std::optional<SystemError> error;
    std::string text;
  } const cases[] = {
      {"no error", std::nullopt, "fallback"},
      {"empty description", SystemError{-3801, ""}, "fallback"},
      {"description", SystemError{5, "no room"}, "no room"},
      {"code 0 with a description", SystemError{0, "refused"}, "refused"},
      {"blank description is a reason", SystemError{1, " "}, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(c.error, "fallback"), c.text);
  }
}

}  // namespace
}  // namespace quorvelin::capture_system
