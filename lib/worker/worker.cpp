#include "lib/worker/worker.h"

#include <fmt/format.h>

#include <cassert>

namespace tessor::worker {

namespace {
std::atomic<int64_t> counter{0};
}  // namespace

Worker::Worker(int64_t id, std::shared_ptr<TaskChannel> tasks, std::shared_ptr<DoneChannel> done,
               std::function<void()> quitHandler)
    : id_(id), tasks_(std::move(tasks)), done_(std::move(done)), quitHandler_(std::move(quitHandler)) {}

Worker::~Worker() {
  // What the thread still runs reads this worker: it cannot be left running past it.
  assert(!task_.onOwnThread());
  task_.stop();
}

void Worker::Stop() { task_.requestStop(); }

void Worker::Join() {
  if (!task_.onOwnThread()) task_.join();
}

void Worker::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Ends the wait on a stop request; a unit that is already waiting may still be taken first.
    std::optional<Unit> unit = tasks_->recv(stop);
    if (!unit) break;
    if (!*unit) continue;
    status_.store(1, std::memory_order_relaxed);
    (*unit)->Do();
    // Handed on even when a stop came meanwhile: the pool's owner learns every unit's end.
    done_->send(std::move(*unit));
    status_.store(0, std::memory_order_relaxed);
  }
  if (quitHandler_) quitHandler_();
  ended_.store(true);
}

std::shared_ptr<Worker> NewWorker(std::shared_ptr<TaskChannel> taskChannel, std::shared_ptr<DoneChannel> doneChannel,
                                  std::function<void()> quitHandler) {
  int64_t id = counter.fetch_add(1) + 1;
  auto w = std::make_shared<Worker>(id, std::move(taskChannel), std::move(doneChannel), std::move(quitHandler));
  w->task_ = Task(fmt::format("worker-{}", id), [raw = w.get()](std::stop_token stop) { raw->run(std::move(stop)); });
  return w;
}

}  // namespace tessor::worker
