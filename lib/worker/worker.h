#pragma once
// One member of a worker pool: a long-lived thread that takes units of work from a queue shared
// by the pool, runs them one at a time and hands each finished unit to a second shared queue.
// The pool's owner (the upload engine) decides how many workers exist.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "lib/chan.h"
#include "lib/task.h"

namespace tessor::worker {

// A unit of work.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual void Do() = 0;
};

using Unit = std::shared_ptr<Doer>;
using TaskChannel = Chan<Unit>;
using DoneChannel = Chan<Unit>;

class Worker {
 public:
  // Use NewWorker.
  Worker(int64_t id, std::shared_ptr<TaskChannel> tasks, std::shared_ptr<DoneChannel> done,
         std::function<void()> quitHandler);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Asks the worker to end and waits for its thread (a running unit completes first). The last
  // owner is never dropped on the worker's own thread, which cannot wait for itself.
  ~Worker();

  // Asks the worker to end and returns at once. The request is taken when the worker next waits
  // for work: a running unit still completes and is handed on first, and when units keep
  // arriving the next one may still be taken before the stop.
  void Stop();
  int64_t ID() const { return id_; }
  // 0 idle, 1 running a unit: a snapshot that may be out of date at once.
  uint8_t Status() const { return status_.load(std::memory_order_relaxed); }
  // Whether the thread has run its quit handler, so that Join returns at once.
  bool Ended() const { return ended_.load(); }
  // Waits until the thread has ended; not from the worker's own thread.
  void Join();

 private:
  friend std::shared_ptr<Worker> NewWorker(std::shared_ptr<TaskChannel>, std::shared_ptr<DoneChannel>,
                                           std::function<void()>);
  void run(std::stop_token stop);

  const int64_t id_;
  std::atomic<uint8_t> status_{0};
  std::shared_ptr<TaskChannel> tasks_;
  std::shared_ptr<DoneChannel> done_;
  std::function<void()> quitHandler_;
  std::atomic<bool> ended_{false};
  Task task_;
};

// Numbers the worker from a process-wide counter (the first is 1) and starts its thread, which
// ends after a stop, or once the task channel is closed and drained; then quitHandler runs once
// on it. The owner keeps the worker until its thread has ended and is joined: nothing is left
// running when the owner goes.
std::shared_ptr<Worker> NewWorker(std::shared_ptr<TaskChannel> taskChannel, std::shared_ptr<DoneChannel> doneChannel,
                                  std::function<void()> quitHandler);

}  // namespace tessor::worker
