#include "lib/chan.h"

#include <gtest/gtest.h>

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

}  // namespace tessor
