#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tessor::platform {

namespace {

struct Hooks {
  std::mutex mu;
  std::vector<std::function<void()>> list;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: read while the process ends
  return *h;
}

std::atomic<bool> exiting{false};

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void runHooks(const std::vector<std::function<void()>>& list) {
  for (const auto& hook : list) hook();
  std::fflush(nullptr);
}

}  // namespace

void addExitHook(std::function<void()> hook) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.list.push_back(std::move(hook));
}

void exitProcess(int status, std::chrono::milliseconds bound) {
  if (exiting.exchange(true)) {
    // Another thread is already ending the process (or a hook called us): it will _exit.
    for (;;) ::pause();
  }
  std::vector<std::function<void()>> list;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    list = h.list;
  }
  // The hooks run on a thread of their own so that one that hangs (a report stuck on the
  // network) cannot keep the process alive past the bound.
  auto done = std::make_shared<Done>();
  bool started = false;
  try {
    std::thread([list, done] {
      runHooks(list);
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
    started = true;
  } catch (...) {
  }
  if (started) {
    std::unique_lock lock(done->mu);
    done->cv.wait_for(lock, bound, [&] { return done->done; });
  } else {
    runHooks(list);
  }
  ::_exit(status);
}

}  // namespace tessor::platform
