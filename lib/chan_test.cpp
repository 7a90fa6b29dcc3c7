#include "lib/chan.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace tessor {

TEST(Chan, HandOverWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  auto v = ch.recv();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, StopCutsWaitsShortAndWithdrawsValue) {
  Chan<int> ch(0);
  std::stop_source src;
  std::thread t([&] { EXPECT_FALSE(ch.send(1, src.get_token())); });
  while (ch.size() == 0) std::this_thread::yield();
  src.request_stop();
  t.join();
  EXPECT_FALSE(ch.tryRecv());
}

TEST(Chan, BufferedAndClosed) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  ch.close();
  EXPECT_EQ(*ch.recv(), 1);
  EXPECT_EQ(*ch.recv(), 2);
  EXPECT_FALSE(ch.recv());
  EXPECT_FALSE(ch.send(4));
}

TEST(Chan, RecvAllTakesTheWholeBurstInOrderWithoutWakeups) {
  // Nobody waits while the burst is sent: no send has anyone to wake.
  Chan<int> ch(SIZE_MAX);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.trySend(i));
  EXPECT_EQ(ch.wakeups(), 0u);
  std::deque<int> got{-1};  // what a batch held before is replaced
  ASSERT_TRUE(ch.recvAll(got));
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(ch.size(), 0u);
  // Closed: what is queued still comes, then the end.
  ASSERT_TRUE(ch.trySend(1000));
  ch.close();
  ASSERT_TRUE(ch.recvAll(got));
  EXPECT_EQ(got, std::deque<int>{1000});
  EXPECT_FALSE(ch.recvAll(got));
  EXPECT_TRUE(got.empty());
}

TEST(Chan, RecvAllWaitsForAValueAStopOrTheClose) {
  Chan<int> ch(SIZE_MAX);
  std::deque<int> got;
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(ch.recvAll(got, src.get_token()));
  std::thread closer([&] { ch.close(); });
  EXPECT_FALSE(ch.recvAll(got));
  closer.join();
  // A hand-over sender returns once a batch took its value.
  Chan<int> handOver(0);
  std::thread sender([&] { EXPECT_TRUE(handOver.send(5)); });
  ASSERT_TRUE(handOver.recvAll(got));
  sender.join();
  EXPECT_EQ(got, std::deque<int>{5});
}

}  // namespace tessor
