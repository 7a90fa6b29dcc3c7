#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/platform.h"

namespace tessor::platform {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its end must give a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

void watchTerminationSignals(std::function<void(int)> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    sigset_t set = terminationSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onSignal(sig);
  }).detach();
}

}  // namespace tessor::platform
