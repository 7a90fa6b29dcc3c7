#pragma once
// Context: cancellation, an optional deadline and request-scoped values (such as the outgoing
// authorization metadata of a service-API call), shared by value. Cancelling a context cancels
// every context derived from it.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace tessor {

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that is never cancelled and has no deadline.
  Context();

  Context withCancel() const;
  Context withDeadline(TimePoint deadline) const;
  Context withTimeout(std::chrono::steady_clock::duration d) const {
    return withDeadline(std::chrono::steady_clock::now() + d);
  }
  Context withValue(std::string key, std::string value) const;

  void cancel() const;
  // Cancelled, or its deadline has passed.
  bool done() const;
  std::optional<TimePoint> deadline() const;
  // Requested on cancel (deadlines are not signalled through it; use remaining()).
  std::stop_token stopToken() const;
  // Time left before the deadline (never negative), or nothing without a deadline.
  std::optional<std::chrono::milliseconds> remaining() const;
  std::optional<std::string> value(const std::string& key) const;
  const std::map<std::string, std::string>& values() const;
  // "context canceled", "context deadline exceeded", or an empty error while not done.
  Error err() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> derive() const;
  std::shared_ptr<State> s_;
};

}  // namespace tessor
