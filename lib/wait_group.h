#pragma once
// Waiting for a number of pieces of work to end: add() before each starts, done() at each end,
// wait() until none is left.

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/thread_annotations.h"
#include "lib/clock.h"

namespace tessor {

class WaitGroup {
 public:
  void add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
  }
  void done() {
    MutexLock lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  int pending() const {
    MutexLock lock(mu_);
    return count_;
  }
  void wait() {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }
  // False when `d` passed or `stop` was requested before every piece ended.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, stop, d, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessor
