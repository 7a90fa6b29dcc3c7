#include "lib/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "testing/bounds.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;

// Waits on the task's stop token for a stop and says what it saw.
struct UntilStopped {
  std::promise<void>* started;
  std::atomic<bool>* ended;
  void operator()(std::stop_token stop) {
    started->set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    *ended = true;
  }
};

TEST(Task, GoingAwayAsksForTheStopAndWaitsForTheEnd) {
  std::promise<void> started;
  std::atomic<bool> ended{false};
  {
    Task t("waiter", UntilStopped{&started, &ended});
    ASSERT_EQ(started.get_future().wait_for(tessor::testing::bound(10s)), std::future_status::ready);
    EXPECT_TRUE(t.running());
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);

  // Replacing a task does the same to the one held before.
  std::promise<void> first;
  std::atomic<bool> firstEnded{false};
  Task t("first", UntilStopped{&first, &firstEnded});
  ASSERT_EQ(first.get_future().wait_for(tessor::testing::bound(10s)), std::future_status::ready);
  t = Task("second", [] {});
  EXPECT_TRUE(firstEnded);
  t.join();
  EXPECT_FALSE(t.running());
  t.stop();  // nothing left to stop
}

TEST(Task, JoinWaitsWithoutAskingForTheStop) {
  std::atomic<bool> stopAsked{true};
  Task t("plain", [&](std::stop_token stop) { stopAsked = stop.stop_requested(); });
  t.join();
  EXPECT_FALSE(stopAsked);
  EXPECT_FALSE(t.running());
}

TEST(Task, RunsUnderItsNameKnowingItsOwnThread) {
  std::promise<std::string> name;
  std::promise<bool> own;
  Task* self = nullptr;
  std::mutex mu;
  std::unique_lock hold(mu);  // until `self` is set
  Task t("a-name-longer-than-fifteen", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
    std::lock_guard lock(mu);
    own.set_value(self->onOwnThread());
  });
  self = &t;
  hold.unlock();
  EXPECT_EQ(name.get_future().get(), "a-name-longer-t");
  EXPECT_TRUE(own.get_future().get());
  EXPECT_FALSE(t.onOwnThread());
}

TEST(Task, TakesCallablesOfEveryKindOfReference) {
  std::atomic<int> calls{0};
  auto withToken = [&calls](std::stop_token) mutable { ++calls; };
  const auto& constRef = withToken;
  auto without = [&calls]() mutable { ++calls; };
  {
    Task a("const-ref", constRef);
    Task b("lvalue", without);
    Task c("rvalue", std::move(without));
  }
  EXPECT_EQ(calls, 3);
}

TEST(TaskGroup, JoinsEveryTaskStillRunningWhenItGoes) {
  std::atomic<int> ended{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i)
      group.start("waits", [&, released] {
        released.wait();
        ++ended;
      });
    // Stopped only when asked: it waits for the stop itself.
    group.start("stoppable", [&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      ++ended;
    });
    release.set_value();
    group.requestStop();
  }
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace tessor
