#include "ostrel/dispatcher.h"

#include <algorithm>

namespace tessor::ostrel {

Dispatcher::Dispatcher(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back("ostrel-dispatch", [this] {
      while (auto job = queue_.recv()) run(job->event, job->listeners);
    });
  }
}

Dispatcher::~Dispatcher() { close(); }

void Dispatcher::addListener(const std::string& targetID, const std::string& name, Listener listener,
                             Delivery delivery) {
  MutexLock lock(mu_);
  if (closed_) return;
  table_[targetID][name].emplace(++counter_, Entry{std::move(listener), delivery});
}

size_t Dispatcher::count(const std::string& targetID, const std::string& name) const {
  MutexLock lock(mu_);
  auto t = table_.find(targetID);
  if (t == table_.end()) return 0;
  auto n = t->second.find(name);
  return n == t->second.end() ? 0 : n->second.size();
}

void Dispatcher::delListener(const std::string& targetID, const std::string& name, uint64_t number) {
  MutexLock lock(mu_);
  auto t = table_.find(targetID);
  if (t == table_.end()) return;
  auto n = t->second.find(name);
  if (n == t->second.end()) return;
  n->second.erase(number);
  if (n->second.empty()) t->second.erase(n);
  if (t->second.empty()) table_.erase(t);
}

void Dispatcher::dispatch(Event event) {
  std::vector<std::pair<uint64_t, Listener>> inlined, pooled;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    auto t = table_.find(event.targetID);
    if (t == table_.end()) return;
    auto n = t->second.find(event.name);
    if (n == t->second.end()) return;
    copied_ += n->second.size();
    for (const auto& [number, entry] : n->second) {
      (entry.delivery == Delivery::Inline ? inlined : pooled).emplace_back(number, entry.listener);
    }
  }
  if (!pooled.empty()) {
    Job job{event, std::move(pooled)};
    // Refused only once closed: the event is then dropped like every later one.
    (void)queue_.send(std::move(job));
  }
  if (!inlined.empty()) {
    // In the order they were registered: an object's own state listener (made with the object)
    // runs before a command's wait for the same event ends.
    std::sort(inlined.begin(), inlined.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    run(event, inlined);
  }
}

void Dispatcher::run(const Event& event, std::vector<std::pair<uint64_t, Listener>>& listeners) {
  for (auto& [number, listener] : listeners) {
    ++calls_;
    if (listener(event)) delListener(event.targetID, event.name, number);
  }
}

void Dispatcher::close() {
  {
    MutexLock lock(mu_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
  }
  queue_.close();
  for (Task& t : threads_) t.join();
  threads_.clear();
  decltype(table_) dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(table_);
  }
}

}  // namespace tessor::ostrel
