#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/platform.h"

namespace tessor::platform {

namespace {

struct Hooks {
  Mutex mu;
  std::vector<std::function<void()>> list GUARDED_BY(mu);
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: read while the process ends
  return *h;
}

std::atomic<bool> exiting{false};
volatile std::sig_atomic_t boundStatus = 0;

// The bound has passed with a hook still running (a report stuck on the network): the process
// ends now, on whichever thread takes the signal, and the hook with it.
void onBoundPassed(int) { ::_exit(boundStatus); }

// Arms a one-shot timer whose signal ends the process with `status` after `bound`.
bool armBound(int status, std::chrono::milliseconds bound) {
  boundStatus = status;
  struct sigaction sa {};
  sa.sa_handler = onBoundPassed;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGALRM, &sa, nullptr) != 0) return false;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

}  // namespace

void addExitHook(std::function<void()> hook) {
  Hooks& h = hooks();
  MutexLock lock(h.mu);
  h.list.push_back(std::move(hook));
}

void exitProcess(int status, std::chrono::milliseconds bound) {
  if (exiting.exchange(true)) {
    // Another thread is already ending the process (or a hook called us): it will _exit, at the
    // latest when its bound passes.
    for (;;) ::pause();
  }
  std::vector<std::function<void()>> list;
  {
    Hooks& h = hooks();
    MutexLock lock(h.mu);
    list = h.list;
  }
  if (bound > std::chrono::milliseconds::zero()) {
    // Without a timer the hooks still run, unbounded: the log's last lines matter more.
    (void)armBound(status, bound);
    for (const auto& hook : list) hook();
    std::fflush(nullptr);
  }
  ::_exit(status);
}

}  // namespace tessor::platform
