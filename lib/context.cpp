#include "lib/context.h"

#include <functional>

namespace tessor {

struct Context::State {
  std::shared_ptr<Clock> clock;
  std::stop_source source;
  std::optional<TimePoint> deadline;
  std::map<std::string, std::string> values;
  std::shared_ptr<State> parent;  // keeps the parent's source alive for the callback below
  std::optional<std::stop_callback<std::function<void()>>> onParentStop;
};

Context::Context() : Context(systemClock()) {}

Context::Context(std::shared_ptr<Clock> clock) : s_(std::make_shared<State>()) {
  s_->clock = clock ? std::move(clock) : systemClock();
}

std::shared_ptr<Context::State> Context::derive() const {
  auto s = std::make_shared<State>();
  s->clock = s_->clock;
  s->deadline = s_->deadline;
  s->values = s_->values;
  s->parent = s_;
  std::weak_ptr<State> weak = s;
  s->onParentStop.emplace(s_->source.get_token(), std::function<void()>([weak] {
                            if (auto child = weak.lock()) child->source.request_stop();
                          }));
  return s;
}

Context Context::withCancel() const { return Context(derive()); }

Context Context::withDeadline(TimePoint deadline) const {
  auto s = derive();
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  return Context(s);
}

Context Context::withTimeout(Clock::Duration d) const { return withDeadline(s_->clock->now() + d); }

Context Context::withValue(std::string key, std::string value) const {
  auto s = derive();
  s->values[std::move(key)] = std::move(value);
  return Context(s);
}

void Context::cancel() const { s_->source.request_stop(); }

bool Context::done() const {
  if (s_->source.stop_requested()) return true;
  return s_->deadline && s_->clock->now() >= *s_->deadline;
}

std::optional<Context::TimePoint> Context::deadline() const { return s_->deadline; }

Clock& Context::clock() const { return *s_->clock; }

std::stop_token Context::stopToken() const { return s_->source.get_token(); }

std::optional<std::chrono::milliseconds> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s_->deadline - s_->clock->now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  return left;
}

std::optional<std::string> Context::value(const std::string& key) const {
  auto it = s_->values.find(key);
  if (it == s_->values.end()) return std::nullopt;
  return it->second;
}

const std::map<std::string, std::string>& Context::values() const { return s_->values; }

Error Context::err() const {
  if (s_->source.stop_requested()) return Error("context canceled");
  if (s_->deadline && s_->clock->now() >= *s_->deadline) return Error("context deadline exceeded");
  return Error();
}

}  // namespace tessor
