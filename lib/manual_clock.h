#pragma once
// A clock for tests: time moves only when the test moves it, or when someone sleeps on it (the
// sleep returns at once, the time slept having passed). Nothing here waits for real time.

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "lib/clock.h"

namespace tessor {

class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  // The wall time starts at `wallStart` instead.
  explicit ManualClock(std::chrono::system_clock::time_point wallStart) : wall_(wallStart) {}

  TimePoint now() override {
    MutexLock lock(mu_);
    return now_;
  }
  // Starts at the real wall time (or the one given) and moves with now().
  std::chrono::system_clock::time_point wallNow() override {
    MutexLock lock(mu_);
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - TimePoint{});
  }
  // Records the sleep and runs the hook (the test's step "during" that wait); a stop requested by
  // then ends the sleep with false and leaves the time as it is, otherwise the time moves by `d`.
  bool sleepFor(Duration d, std::stop_token stop = {}) override {
    std::function<void(size_t)> hook;
    size_t n = 0;
    {
      MutexLock lock(mu_);
      sleeps_.push_back(d);
      n = sleeps_.size();
      hook = onSleep_;
    }
    if (hook) hook(n);
    if (stop.stop_requested()) return false;
    advance(d);
    return true;
  }

  void advance(Duration d) {
    MutexLock lock(mu_);
    now_ += d;
  }
  // Called with the sleep's number, 1 for the first.
  void onSleep(std::function<void(size_t n)> hook) {
    MutexLock lock(mu_);
    onSleep_ = std::move(hook);
  }
  std::vector<Duration> sleeps() const {
    MutexLock lock(mu_);
    return sleeps_;
  }

 private:
  mutable Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_) = TimePoint{};
  const std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
  std::vector<Duration> sleeps_ GUARDED_BY(mu_);
  std::function<void(size_t)> onSleep_ GUARDED_BY(mu_);
};

}  // namespace tessor
