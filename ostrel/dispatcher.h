#pragma once
// Hands each event to the listeners registered for its target and name. The listeners of one
// event are taken as a copy under the lock and called without it, so a listener may register
// listeners; one that returns true is removed after that call.
//
// Listeners of the application run on a small fixed set of dispatch threads, so the events of
// one connection are handled concurrently and a listener that blocks holds up only its own
// thread. The bridge's own listeners, which only note a state or end a wait and never block, run
// at once on the dispatching thread: an answer always reaches the command waiting for it, however
// long the application's listeners take.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "lib/chan.h"
#include "lib/task.h"
#include "ostrel/event.h"

namespace tessor::ostrel {

enum class Delivery {
  Pool,    // on a dispatch thread
  Inline,  // on the thread that dispatches; for short listeners that never block
};

class Dispatcher {
 public:
  explicit Dispatcher(size_t threads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void addListener(const std::string& targetID, const std::string& name, Listener listener,
                   Delivery delivery = Delivery::Pool);
  // How many listeners are registered for the pair.
  size_t count(const std::string& targetID, const std::string& name) const;
  // Returns at once; an event nobody listens for is dropped.
  void dispatch(Event event) EXCLUDES(mu_);
  // Hands on what is queued, ends the dispatch threads and drops every listener (they may hold
  // objects that hold the dispatcher). Later events are dropped. Not from a listener.
  void close() EXCLUDES(mu_);

  // Work done so far, for tests that check a burst costs work in proportion to its size.
  struct Work {
    uint64_t listenersCopied = 0;  // listeners taken into the copies of dispatches
    uint64_t listenerCalls = 0;
  };
  Work work() const { return {copied_.load(), calls_.load()}; }

 private:
  struct Entry {
    Listener listener;
    Delivery delivery;
  };
  struct Job {
    Event event;
    std::vector<std::pair<uint64_t, Listener>> listeners;
  };
  void run(const Event& event, std::vector<std::pair<uint64_t, Listener>>& listeners);
  void delListener(const std::string& targetID, const std::string& name, uint64_t number) EXCLUDES(mu_);

  mutable Mutex mu_;
  uint64_t counter_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::unordered_map<std::string, std::unordered_map<uint64_t, Entry>>> table_
      GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  Chan<Job> queue_{SIZE_MAX};
  // Started by the constructor, joined and cleared by close() (its caller's thread alone, never a
  // dispatch thread); close() looks at it under mu_ only to tell whether that is done.
  std::vector<Task> threads_;
  std::atomic<uint64_t> copied_{0}, calls_{0};
};

// Ids of bridge objects: "1", "2", ... as decimal text.
class Identifier {
 public:
  std::string next() {
    MutexLock lock(mu_);
    return std::to_string(++n_);
  }

 private:
  Mutex mu_;
  uint64_t n_ GUARDED_BY(mu_) = 0;
};

}  // namespace tessor::ostrel
