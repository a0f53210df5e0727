#include "quorvelin/power/keep_awake.h"

#include <gtest/gtest.h>

namespace quorvelin::power {
namespace {

using power_platform::ScriptedBackend;

TEST(KeepAwake, HoldsTheAssertionAndReleasesItExactlyOnce) {
  ScriptedBackend backend;
  {
    auto held = KeepAwake::start("Sharing the screen to a room", backend);
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_EQ(backend.created().size(), 1u);
    EXPECT_EQ(backend.created()[0].type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(backend.created()[0].reason, "Sharing the screen to a room");
    EXPECT_TRUE(backend.released().empty());

    // Moving the hold around (as a session that takes it over does) must not release it early.
    KeepAwake moved = std::move(*held);
    KeepAwake again = std::move(moved);
    EXPECT_TRUE(backend.released().empty());
  }
  EXPECT_EQ(backend.released(), std::vector<power_platform::AssertionId>{backend.created()[0].id});
}

TEST(KeepAwake, MoveAssignmentReleasesTheHoldItReplaces) {
  ScriptedBackend backend;
  power_platform::AssertionId first_id = 0, second_id = 0;
  {
    auto first = KeepAwake::start("a", backend);
    auto second = KeepAwake::start("b", backend);
    ASSERT_TRUE(first && second);
    first_id = first->id();
    second_id = second->id();
    *first = std::move(*second);
    EXPECT_EQ(backend.released(), std::vector<power_platform::AssertionId>{first_id});
  }
  EXPECT_EQ(backend.released(), (std::vector<power_platform::AssertionId>{first_id, second_id}));
}

TEST(KeepAwake, RefusalIsAnErrorTextAndNothingIsReleased) {
  ScriptedBackend backend(0xe00002c2);
  auto held = KeepAwake::start("Sharing the screen to a room", backend);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "power assertion: scripted refusal 0xe00002c2");
  EXPECT_TRUE(backend.released().empty());
}

}  // namespace
}  // namespace quorvelin::power
