#pragma once
// The one way this program runs work on a thread of its own: a named thread that is handed a
// stop token and is joined when the Task goes (asking it to stop first). Nothing is detached,
// so nothing outlives what it uses.

#include <pthread.h>

#include <atomic>
#include <concepts>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/thread_annotations.h"

namespace tessor {

class Task {
 public:
  Task() = default;

  // `fn` is called as fn(std::stop_token) or fn(). The name (at most 15 bytes are kept) shows
  // in debuggers and /proc/<pid>/task/*/comm.
  template <typename F>
  Task(std::string name, F&& fn)
      : thread_([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
          ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
          // The task calls its own copy, whatever the kind of reference it was handed.
          if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
            fn(std::move(stop));
          } else {
            fn();
          }
        }) {}

  Task(Task&&) noexcept = default;
  // Stops and joins the task held before.
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;

  // Holds a thread that is not joined yet (it may have ended already).
  bool running() const { return thread_.joinable(); }
  // Whether the caller is the task's own thread, which cannot wait for its own end.
  bool onOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  void requestStop() { thread_.request_stop(); }
  std::stop_source stopSource() { return thread_.get_stop_source(); }
  // Waits for the task's end (without asking it to stop); nothing once joined. Neither join()
  // nor stop() nor the destructor may run on the task's own thread (see onOwnThread).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Asks the task to stop and waits for its end.
  void stop() {
    requestStop();
    join();
  }

 private:
  std::jthread thread_;
};

// Tasks that may outlive the call that started them (a lookup past its caller's bound, a walk
// of its own): each is joined at the next start once it has ended, so ended threads do not pile
// up, and every one still running is joined when the group goes.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  template <typename F>
  void start(std::string name, F&& fn) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Task task(std::move(name), [fn = std::forward<F>(fn), ended](std::stop_token stop) mutable {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
        fn(std::move(stop));
      } else {
        fn();
      }
      ended->store(true);
    });
    MutexLock lock(mu_);
    // An ended task is past its last step: removing it joins it at once.
    tasks_.remove_if([](const Entry& e) { return e.ended->load(); });
    tasks_.push_back(Entry{std::move(task), std::move(ended)});
  }

  void requestStop() {
    MutexLock lock(mu_);
    for (Entry& e : tasks_) e.task.requestStop();
  }

  // Waits for the end of every task started so far.
  void joinAll() {
    std::list<Entry> all;
    {
      MutexLock lock(mu_);
      all.swap(tasks_);
    }
    for (Entry& e : all) e.task.join();
  }

 private:
  struct Entry {
    Task task;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Mutex mu_;
  std::list<Entry> tasks_ GUARDED_BY(mu_);
};

}  // namespace tessor
