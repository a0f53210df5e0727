#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvelin/base/channel.h"

namespace qb = quorvelin::base;
using namespace std::chrono_literals;

TEST(Channel, ValuesArriveInOrderThenDisconnectedOnceSendersAreGone) {
  auto [tx, rx] = qb::channel<std::string>();
  EXPECT_EQ(rx.try_recv().error(), qb::RecvError::Empty);
  EXPECT_TRUE(tx.send("a"));
  auto tx2 = tx;
  EXPECT_TRUE(tx2.send("b"));
  tx.close();
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.recv_for(10ms).value(), "b");
  EXPECT_EQ(rx.recv_for(1ms).error(), qb::RecvError::Timeout);  // tx2 still alive
  tx2.close();
  EXPECT_EQ(rx.recv_for(1s).error(), qb::RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), qb::RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = qb::channel<int>();
  EXPECT_TRUE(tx.receiver_alive());
  rx.close();
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, BlockingReceiveWakesForValuesAndForTheLastSenderLeaving) {
  auto [tx, rx] = qb::channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
    // tx leaves scope here: the consumer must wake up for the disconnection, not time out.
  });
  int expected = 0;
  for (;;) {
    auto v = rx.recv_until(std::chrono::steady_clock::now() + 30s);
    if (!v) {
      EXPECT_EQ(v.error(), qb::RecvError::Disconnected);
      break;
    }
    EXPECT_EQ(*v, expected++);
  }
  EXPECT_EQ(expected, 1000);
  producer.join();
}

TEST(Channel, ManyProducers) {
  auto [tx, rx] = qb::channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx, p] {
      for (int i = 0; i < 500; ++i) tx.send(p * 1000 + i);
    });
  tx.close();
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    const int p = *v / 1000, i = *v % 1000;
    EXPECT_GT(i, last[p]);  // per-producer order holds
    last[p] = i;
    ++count;
  }
  EXPECT_EQ(count, 2000);
  for (auto& t : producers) t.join();
}
