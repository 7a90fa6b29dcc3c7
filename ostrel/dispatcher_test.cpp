#include "ostrel/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "lib/wait_group.h"
#include "testing/bounds.h"

namespace tessor::ostrel {
namespace {

const std::chrono::milliseconds kBound = tessor::testing::bound(std::chrono::seconds(20));

TEST(DispatcherTest, ATrueListenerIsCalledOnceAFalseOneEveryTime) {
  Dispatcher d;
  int once = 0, always = 0;
  d.addListener(
      "1", "e", [&](Event) { return ++once > 0; }, Delivery::Inline);
  d.addListener(
      "1", "e", [&](Event) { return ++always < 0; }, Delivery::Inline);
  d.dispatch(Event::make("e", "1"));
  EXPECT_EQ(d.count("1", "e"), 1u);
  d.dispatch(Event::make("e", "1"));
  d.dispatch(Event::make("e", "1"));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(always, 3);
}

TEST(DispatcherTest, PooledListenersGetTheirOwnCopyOfEachEvent) {
  Dispatcher d;
  WaitGroup calls;
  calls.add(2);
  std::mutex mu;
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    d.addListener("1", "e", [&](Event e) {
      e.code += "changed";
      std::lock_guard lock(mu);
      seen.push_back(e.code);
      calls.done();
      return false;
    });
  }
  Event e = Event::make("e", "1");
  e.code = "x";
  d.dispatch(e);
  ASSERT_TRUE(calls.waitFor(kBound));
  EXPECT_EQ(seen, (std::vector<std::string>{"xchanged", "xchanged"}));
}

TEST(DispatcherTest, AListenerMayRegisterListenersAndTheNewOneWaitsForTheNextEvent) {
  Dispatcher d;
  std::atomic<int> inner{0};
  d.addListener(
      "1", "e",
      [&](Event) {
        d.addListener(
            "1", "e",
            [&](Event) {
              ++inner;
              return true;
            },
            Delivery::Inline);
        return true;
      },
      Delivery::Inline);
  d.dispatch(Event::make("e", "1"));
  EXPECT_EQ(inner.load(), 0);
  d.dispatch(Event::make("e", "1"));
  EXPECT_EQ(inner.load(), 1);
  EXPECT_EQ(d.count("1", "e"), 0u);
}

TEST(DispatcherTest, EventsWithoutListenersAreDroppedAndTargetsKeptApart) {
  Dispatcher d;
  std::atomic<int> calls{0};
  d.addListener(
      "1", "e",
      [&](Event) {
        ++calls;
        return false;
      },
      Delivery::Inline);
  d.dispatch(Event::make("e", "2"));
  d.dispatch(Event::make("other", "1"));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(d.work().listenerCalls, 0u);
}

TEST(DispatcherTest, ABlockedListenerHoldsUpNeitherOthersNorInlineOnes) {
  Dispatcher d;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, otherRan = false, inlineRan = false;
  d.addListener("1", "slow", [&](Event) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return false;
  });
  d.addListener("1", "fast", [&](Event) {
    std::lock_guard lock(mu);
    otherRan = true;
    cv.notify_all();
    return false;
  });
  d.addListener(
      "1", "answer",
      [&](Event) {
        std::lock_guard lock(mu);
        inlineRan = true;
        return true;
      },
      Delivery::Inline);
  d.dispatch(Event::make("slow", "1"));
  d.dispatch(Event::make("fast", "1"));
  d.dispatch(Event::make("answer", "1"));
  std::unique_lock lock(mu);
  EXPECT_TRUE(inlineRan);
  EXPECT_TRUE(cv.wait_for(lock, kBound, [&] { return otherRan; }));
  release = true;
  cv.notify_all();
}

TEST(IdentifierTest, CountsFromOneAsDecimalText) {
  Identifier i;
  EXPECT_EQ(i.next(), "1");
  EXPECT_EQ(i.next(), "2");
  for (int n = 3; n < 10; ++n) i.next();
  EXPECT_EQ(i.next(), "10");
}

}  // namespace
}  // namespace tessor::ostrel
