// The timer owner frees its timer through the loop's interface exactly once, and a timer handed away
// is left to its loop, which frees it when the loop's owner goes. The loop reports each free through
// the timer's destroy callback.
#include <gtest/gtest.h>

#include "pulse_handles.h"

namespace quorvelin::sound {
namespace {

void on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*) {}
void count_destroy(pa_mainloop_api*, pa_time_event*, void* user) { ++*static_cast<int*>(user); }

TEST(PulseHandlesTest, TimerIsFreedOnceByItsOwnerOrElseByItsLoop) {
  struct Case {
    const char* what;
    bool hand_to_loop;  // the owner releases the timer; the loop's own free must take it
    int destroys_before_loop_goes;
  };
  const Case cases[] = {
      {"owner goes first", false, 1},
      {"released to the loop", true, 0},
  };
  for (const Case& c : cases) {
    int destroys = 0;
    {
      MainloopPtr loop(pa_mainloop_new());
      ASSERT_NE(loop, nullptr);
      pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
      {
        const struct timeval far {
          1 << 30, 0
        };
        TimeEventPtr timer(api->time_new(api, &far, on_time, &destroys), TimeEventFree{api});
        ASSERT_NE(timer, nullptr);
        api->time_set_destroy(timer.get(), count_destroy);
        if (c.hand_to_loop) (void)timer.release();
      }
      // The loop may defer a free until it runs once.
      pa_mainloop_iterate(loop.get(), 0, nullptr);
      EXPECT_EQ(destroys, c.destroys_before_loop_goes) << c.what;
    }
    EXPECT_EQ(destroys, 1) << c.what;
  }
}

}  // namespace
}  // namespace quorvelin::sound
