#pragma once
// Time as a dependency: production code asks a Clock for the time and for waits, so tests can
// drive time by hand instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tessor {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  // Waits for `d` or until `stop` is requested; false when the wait was cut short by `stop`.
  virtual bool sleepFor(Duration d, std::stop_token stop = {}) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepFor(Duration d, std::stop_token stop = {}) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// The process's real clock.
inline std::shared_ptr<Clock> systemClock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace tessor
