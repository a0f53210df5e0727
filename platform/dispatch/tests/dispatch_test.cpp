#include "quorvelin/dispatch/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <vector>

namespace qd = quorvelin::dispatch;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsNamedThread) {
  std::vector<int> seen;  // touched only on the queue, read after sync
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::string name;
  {
    qd::SerialQueue queue("org.quorvelin.client.screen");
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        seen.push_back(i);
        running.fetch_sub(1);
      });
    }
    queue.sync([&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      EXPECT_TRUE(queue.on_queue());
    });
    EXPECT_FALSE(queue.on_queue());
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
    // Queued after the sync: the destructor still runs them.
    for (int i = 200; i < 210; ++i) queue.async([&, i] { seen.push_back(i); });
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(seen.size(), 210u);
  EXPECT_EQ(name, "n.client.screen");
}

TEST(Completion, DeliversTheFirstAnswerOnly) {
  qd::Completion<int> done;
  auto complete = done.completer();
  std::thread t([complete] {
    complete(7);
    complete(8);
  });
  EXPECT_EQ(done.wait_for(5s), 7);
  t.join();
}

TEST(Completion, DropsAnswersAfterTheWaitEnded) {
  qd::Completion<int> done;
  auto complete = done.completer();
  EXPECT_EQ(done.wait_for(1ms), std::nullopt);
  EXPECT_TRUE(complete.expired());
  EXPECT_FALSE(complete(3));
  EXPECT_EQ(done.wait_for(0ms), std::nullopt);
}

TEST(Completion, KeptOpenAcrossSlicesUntilAnswered) {
  qd::Completion<int> done;
  auto complete = done.completer();
  EXPECT_EQ(done.wait_for(1ms, true), std::nullopt);
  EXPECT_TRUE(complete(4));
  EXPECT_EQ(done.wait_for(1ms, true), 4);
  EXPECT_FALSE(complete(5));
}

TEST(Completion, EndsAtOnceWhenEveryCompleterIsDroppedUnanswered) {
  qd::Completion<int> done;
  {
    auto a = done.completer();
    auto b = a;
    auto c = done.completer();
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(done.wait_for(10s), std::nullopt);
  EXPECT_TRUE(done.abandoned());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
