/*
 * Tests a counter of outstanding pieces: add raises it, done lowers it, and wait or waitFor
 * returns once it reaches zero. A bounded wait also ends when its stop token is requested, and
 * then returns false.
 */
#include "lib/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "lib/task.h"
#include "testing/bounds.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitEndsWhenThePiecesAddedBeforeHaveAllEnded) {
  WaitGroup wg;
  EXPECT_TRUE(wg.waitFor(0ms));  // nothing added: nothing to wait for
  std::atomic<int> ended{0};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::vector<Task> pieces;
  for (int i = 0; i < 4; ++i) {
    wg.add();
    pieces.emplace_back("piece", [&, released] {
      released.wait();
      ++ended;
      wg.done();
    });
  }
  EXPECT_EQ(wg.pending(), 4);
  EXPECT_FALSE(wg.waitFor(0ms));  // all four are held
  go.set_value();
  wg.wait();
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(wg.pending(), 0);
}

TEST(WaitGroup, StopEndsTheBoundedWaitEarly) {
  WaitGroup wg;
  // add(2) followed by one done leaves one piece pending, so the waiter would block for the full
  // hour unless the stop request ends it. It must return false and leave the count at 1.
  wg.add(2);
  wg.done();
  std::stop_source stop;
  std::promise<bool> result;
  Task waiter("waiter", [&] { result.set_value(wg.waitFor(1h, stop.get_token())); });
  stop.request_stop();
  auto got = result.get_future();
  ASSERT_EQ(got.wait_for(tessor::testing::bound(10s)), std::future_status::ready);
  EXPECT_FALSE(got.get());
  EXPECT_EQ(wg.pending(), 1);
}

}  // namespace
}  // namespace tessor
