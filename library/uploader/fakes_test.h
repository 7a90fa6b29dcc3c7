#pragma once
// Helpers of the engine's tests: a clock whose waits return at once (and are counted), and a
// latch-like gate that holds a worker until the test lets it go.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "lib/clock.h"

namespace tessor::uploader::test {

// Time moves only when someone waits on it; a wait cut short by its stop token returns false.
class FakeClock final : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepFor(Duration d, std::stop_token stop = {}) override {
    if (stop.stop_requested()) return false;
    std::lock_guard l(mu_);
    now_ += d;
    sleeps_.push_back(d);
    return true;
  }
  std::vector<Duration> sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

// Counts events and waits (bounded) until a count is reached.
class Counter {
 public:
  void add() {
    std::lock_guard l(mu_);
    ++n_;
    cv_.notify_all();
  }
  int value() {
    std::lock_guard l(mu_);
    return n_;
  }
  bool waitFor(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace tessor::uploader::test
