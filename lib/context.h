#pragma once
// Context: cancellation, an optional deadline and request-scoped values (such as the outgoing
// authorization metadata of a service-API call), shared by value. Cancelling a context cancels
// every context derived from it. Its deadline goes by the clock it was made with (the system's
// unless told), which every derived context shares.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "lib/clock.h"

namespace tessor {

class Context {
 public:
  using TimePoint = Clock::TimePoint;

  // A context that is never cancelled and has no deadline, on the system clock.
  Context();
  // The same on `clock`.
  explicit Context(std::shared_ptr<Clock> clock);

  Context withCancel() const;
  // `deadline` is a time of this context's clock.
  Context withDeadline(TimePoint deadline) const;
  // A deadline `d` from now by this context's clock.
  Context withTimeout(Clock::Duration d) const;
  Context withValue(std::string key, std::string value) const;

  void cancel() const;
  // Cancelled, or its deadline has passed.
  bool done() const;
  std::optional<TimePoint> deadline() const;
  // The clock its deadline goes by.
  Clock& clock() const;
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
