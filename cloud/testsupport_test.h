#pragma once
// Helpers shared by the cloud tests: a clock the test moves by hand and a bus subscriber that
// collects events for the test to wait on (bounded).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/clock.h"
#include "lib/ebus/ebus.h"
#include "testing/bounds.h"

namespace tessor::cloudtest {

class ManualClock final : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  std::chrono::system_clock::time_point wallNow() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  bool sleepFor(Duration d, std::stop_token) override {
    advance(d);
    return true;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::mutex mu_;
  TimePoint steady_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

class Collector final : public ebus::Subscriber {
 public:
  void Receive(ebus::Event event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // The n-th (0-based) event of the type, waiting up to `bound` (scaled by the suite's factor)
  // for it.
  std::optional<ebus::Event> waitFor(ebus::EventType type, size_t n = 0,
                                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<ebus::Event> found;
    cv_.wait_for(lock, testing::bound(bound), [&] {
      size_t seen = 0;
      for (const auto& e : events_)
        if (e.Type == type && seen++ == n) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t count(ebus::EventType type) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.Type == type;
    return n;
  }
  std::vector<ebus::Event> all() {
    std::lock_guard lock(mu_);
    return {events_.begin(), events_.end()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ebus::Event> events_;
};

}  // namespace tessor::cloudtest
