#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fs.h"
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

std::optional<int> waitForTerminationSignal(std::stop_token stop) {
  sigset_t set = terminationSignals();
  // The blocked signals stay pending until read from the signal descriptor; a stop request wakes
  // the same poll through an event descriptor.
  UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!signals.valid() || !wake.valid()) {
    // No descriptors to spare: look for a signal and at the stop request in turns.
    const timespec step{0, 100'000'000};
    while (!stop.stop_requested()) {
      int sig = ::sigtimedwait(&set, nullptr, &step);
      if (sig > 0) return sig;
    }
    return std::nullopt;
  }
  std::stop_callback onStop(stop, [fd = wake.get()] {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t n = ::read(signals.get(), &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    }
  }
}

}  // namespace tessor::platform
