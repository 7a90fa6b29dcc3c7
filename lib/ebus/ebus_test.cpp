#include "lib/ebus/ebus.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/bounds.h"

namespace tessor::ebus {
namespace {

using namespace std::chrono_literals;

// Records what its handler saw; an optional hook runs inside the handler.
class Recorder : public EventLoop {
 public:
  explicit Recorder(Bus& bus, std::function<void(const Event&)> hook = {}) : bus_(bus), hook_(std::move(hook)) {
    start();
  }
  ~Recorder() override {
    bus_.Unsubscribe(this);
    stop();
  }

  using EventLoop::wakeups;

  bool waitFor(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, tessor::testing::bound(bound), [&] { return seen_.size() >= n; });
  }
  std::vector<Event> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 protected:
  void EventHandler(const Event& event) override {
    if (hook_) hook_(event);
    std::lock_guard lock(mu_);
    seen_.push_back(event);
    cv_.notify_all();
  }

 private:
  Bus& bus_;
  std::function<void(const Event&)> hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> seen_;
};

TEST(Bus, EventCarriesTypeDataAndTime) {
  auto before = std::chrono::system_clock::now();
  Event e = NewEvent(LoginStarted, std::string("https://accounts/x"));
  EXPECT_EQ(e.Type, 6);
  EXPECT_EQ(std::any_cast<std::string>(e.Data), "https://accounts/x");
  EXPECT_GE(e.Timestamp, before);
  EXPECT_FALSE(NewEvent(FileQueued).Data.has_value());
}

TEST(Bus, DeliversOnlyToSubscribersOfTheType) {
  Bus bus;
  Recorder queued(bus), logins(bus);
  bus.Subscribe(&queued, 1, {FileQueued});
  bus.Publish(LoggedIn, 1);  // published before `logins` subscribed: never reaches it
  bus.Subscribe(&logins, 1, {LoggedIn, LoggedOut});
  bus.Publish(ErrorRaised);  // nobody subscribed: dropped
  bus.Publish(FileQueued);
  bus.Publish(LoggedOut, 2);
  ASSERT_TRUE(queued.waitFor(1));
  ASSERT_TRUE(logins.waitFor(1));
  // A last event to each, so anything wrongly delivered before it would have arrived too.
  bus.Publish(FileQueued);
  bus.Publish(LoggedIn, 3);
  ASSERT_TRUE(queued.waitFor(2));
  ASSERT_TRUE(logins.waitFor(2));
  auto q = queued.seen();
  auto l = logins.seen();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Type, FileQueued);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Type, LoggedOut);
  EXPECT_EQ(std::any_cast<int>(l[0].Data), 2);
  EXPECT_EQ(std::any_cast<int>(l[1].Data), 3);
}

TEST(Bus, CopiesPerPriorityNotPerSubscription) {
  Bus bus;
  Recorder once(bus), twice(bus);
  bus.Subscribe(&once, 1, {UIMessage});
  bus.Subscribe(&once, 1, {UIMessage, UIMessage});
  bus.Subscribe(&twice, 0, {UIMessage});
  bus.Subscribe(&twice, 1, {UIMessage});
  bus.Publish(UIMessage, std::string("a"));
  bus.Publish(UploadStarted);  // a marker after the copies: delivery per subscriber is in order
  bus.Subscribe(&once, 1, {UploadStarted});
  bus.Subscribe(&twice, 1, {UploadStarted});
  bus.Publish(UploadStarted);
  ASSERT_TRUE(once.waitFor(2));
  ASSERT_TRUE(twice.waitFor(3));
  auto o = once.seen();
  auto t = twice.seen();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].Type, UIMessage);
  EXPECT_EQ(o[1].Type, UploadStarted);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].Type, UIMessage);
  EXPECT_EQ(t[1].Type, UIMessage);
  EXPECT_EQ(t[2].Type, UploadStarted);
}

TEST(Bus, BusySubscriberDelaysNobody) {
  Bus bus;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Recorder slow(bus, [&](const Event&) {
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
  });
  Recorder fast(bus);
  bus.Subscribe(&slow, 1, {FileUploaded});
  bus.Subscribe(&fast, 1, {FileUploaded});
  for (int i = 0; i < 100; ++i) bus.Publish(FileUploaded, i);  // returns although `slow` is stuck
  ASSERT_TRUE(fast.waitFor(100));
  EXPECT_TRUE(slow.seen().empty());
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(slow.waitFor(100));
  auto s = slow.seen();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(std::any_cast<int>(s[i].Data), i);
}

TEST(Bus, BurstToABusyHandlerWakesItAtMostOnce) {
  // The handler is busy with the first event while the rest arrive: it takes them when it comes
  // back, without a wake-up per event (at most the first found it waiting).
  Bus bus;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Recorder slow(bus, [&](const Event&) {
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
  });
  bus.Subscribe(&slow, 1, {FileQueued});
  for (int i = 0; i < 1000; ++i) bus.Publish(FileQueued, i);
  EXPECT_LE(slow.wakeups(), 1u);
  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(slow.waitFor(1000));
  EXPECT_LE(slow.wakeups(), 1u);
  auto s = slow.seen();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(std::any_cast<int>(s[i].Data), i);
}

TEST(Bus, HandlerMayPublish) {
  Bus bus;
  Recorder sink(bus);
  Recorder relay(bus, [&](const Event& e) {
    if (e.Type == LoginRequested) {
      bus.Subscribe(&sink, 1, {LoginStarted});  // takes effect from the next event on
      bus.Publish(LoginStarted, std::string("url"));
      bus.Publish(LoggedIn);  // to itself
    }
  });
  bus.Subscribe(&relay, 1, {LoginRequested, LoggedIn});
  bus.Publish(LoginRequested);
  ASSERT_TRUE(relay.waitFor(2));
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_EQ(relay.seen()[1].Type, LoggedIn);
  EXPECT_EQ(std::any_cast<std::string>(sink.seen()[0].Data), "url");
}

TEST(Bus, WhatAHandlerPublishesReachesEverySubscriberAfterTheEventItFollows) {
  // A sign-out's end must not reach the engine before the sign-out itself: whatever a handler
  // publishes because of an event comes after that event, for every subscriber.
  Bus bus;
  struct Ignore final : Subscriber {
    void Receive(Event) override {}
  };
  struct Order final : Subscriber {
    void Receive(Event e) override {
      std::lock_guard lock(mu);
      seen.push_back(e.Type);
    }
    std::mutex mu;
    std::vector<EventType> seen;
  };
  // The first subscriber hands the event to another thread, which publishes the follow-up while
  // the first delivery is still on its way to the others.
  struct Relay final : Subscriber {
    explicit Relay(Bus& b) : bus(b) {}
    void Receive(Event e) override {
      if (e.Type != LoggedOut) return;
      std::unique_lock lock(mu);
      ++asked;
      cv.notify_all();
      cv.wait_for(lock, tessor::testing::bound(10s), [&] { return publishing == asked; });
    }
    void serve(int n) {
      for (int i = 1; i <= n; ++i) {
        {
          std::unique_lock lock(mu);
          if (!cv.wait_for(lock, tessor::testing::bound(10s), [&] { return asked == i; })) return;
          publishing = i;
          cv.notify_all();
        }
        bus.Publish(UploadQueueEmpty);
        std::lock_guard lock(mu);
        published = i;
        cv.notify_all();
      }
    }
    bool waitPublished(int i) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, tessor::testing::bound(10s), [&] { return published == i; });
    }
    Bus& bus;
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0, publishing = 0, published = 0;
  };
  Relay relay(bus);
  std::vector<Ignore> between(300);
  Order last;
  bus.Subscribe(&relay, 0, {LoggedOut});
  for (auto& b : between) bus.Subscribe(&b, 1, {LoggedOut});
  bus.Subscribe(&last, 2, {LoggedOut, UploadQueueEmpty});
  constexpr int kRounds = 50;
  std::thread publisher([&] { relay.serve(kRounds); });
  bool followed = true;
  for (int i = 1; i <= kRounds && followed; ++i) {
    bus.Publish(LoggedOut);
    followed = relay.waitPublished(i);
  }
  publisher.join();
  ASSERT_TRUE(followed);
  std::lock_guard lock(last.mu);
  ASSERT_EQ(last.seen.size(), 2u * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(last.seen[2 * i], LoggedOut) << "round " << i;
    EXPECT_EQ(last.seen[2 * i + 1], UploadQueueEmpty) << "round " << i;
  }
}

// A loop whose stop the test calls, from outside or from its own handler.
class Stoppable : public EventLoop {
 public:
  explicit Stoppable(std::function<void(Stoppable&, const Event&)> hook) : hook_(std::move(hook)) { start(); }
  ~Stoppable() override { stop(); }
  using EventLoop::stop;
  std::vector<int> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 protected:
  void EventHandler(const Event& event) override {
    hook_(*this, event);
    std::lock_guard lock(mu_);
    seen_.push_back(std::any_cast<int>(event.Data));
  }

 private:
  std::function<void(Stoppable&, const Event&)> hook_;
  std::mutex mu_;
  std::vector<int> seen_;
};

TEST(EventLoop, StopHandlesWhatCameBeforeItAndNothingAfter) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  Stoppable loop([&](Stoppable&, const Event&) {
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return open; });
  });
  for (int i = 0; i < 10; ++i) loop.Receive(NewEvent(FileQueued, i));
  std::thread opener([&] {
    std::lock_guard lock(gateMu);
    open = true;
    gateCv.notify_all();
  });
  loop.stop();  // returns once the ten are handled
  opener.join();
  loop.Receive(NewEvent(FileQueued, 10));
  std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(loop.seen(), expected);
}

TEST(EventLoop, HandlerThatStopsItsOwnLoopEndsItAndTheOwnerJoinsIt) {
  std::promise<void> stopped;
  std::promise<void> secondQueued;
  std::shared_future<void> queued = secondQueued.get_future().share();
  auto loop = std::make_unique<Stoppable>([&](Stoppable& self, const Event& e) {
    if (std::any_cast<int>(e.Data) != 1) return;
    queued.wait();
    self.stop();  // must not wait for itself
    self.Receive(NewEvent(FileQueued, 3));
    stopped.set_value();
  });
  loop->Receive(NewEvent(FileQueued, 1));
  loop->Receive(NewEvent(FileQueued, 2));  // queued before the stop: still handled
  secondQueued.set_value();
  ASSERT_EQ(stopped.get_future().wait_for(tessor::testing::bound(10s)), std::future_status::ready);
  loop->stop();  // from here: waits for the handler task's end
  EXPECT_EQ(loop->seen(), (std::vector<int>{1, 2}));
  loop.reset();
}

TEST(Bus, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  Recorder a(bus), b(bus);
  bus.Subscribe(&a, 1, {FileQueued});
  std::vector<std::thread> publishers;
  for (int p = 0; p < 4; ++p)
    publishers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) bus.Publish(FileQueued);
    });
  bus.Subscribe(&b, 1, {FileQueued});
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(a.waitFor(1000));
  EXPECT_EQ(a.seen().size(), 1000u);
  EXPECT_LE(b.seen().size(), 1000u);
}

}  // namespace
}  // namespace tessor::ebus
