#pragma once
// A one-time signal between a test's threads: set once, waited for within a bound (scaled by the
// suite's factor, testing/bounds.h).

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testing/bounds.h"

namespace tessor::testing {

class Latch {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::bound(bound), [&] { return set_; });
  }
  bool isSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tessor::testing
