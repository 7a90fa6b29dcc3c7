#include "platform/map_guard.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <ucontext.h>

#include <cstdio>
#include <mutex>

namespace tessor::platform {

namespace {

// The guarded call running on this thread: where to jump, and the signal mask to put back after
// a jump out of a signal handler (what blocked the signal there stays blocked otherwise, and the
// next fault would end the process).
struct Frame {
  sigjmp_buf jump;
  sigset_t mask;
  bool restoreMask = false;
};

// A plain pointer: the handler reads it, and a thread_local of trivial type needs no
// initialisation there.
thread_local Frame* tFrame = nullptr;

struct sigaction gPreviousBus {};
struct sigaction gPreviousSegv {};

void onFault(int sig, siginfo_t* info, void* context) {
  Frame* frame = tFrame;
  // Only a fault the kernel raised for the running instruction; a signal someone sent with kill
  // is not a read that failed.
  if (frame != nullptr && info != nullptr && info->si_code > 0) {
    tFrame = nullptr;
    // The mask of the interrupted call; saving it at every call would cost a system call each.
    if (context != nullptr) {
      frame->mask = static_cast<ucontext_t*>(context)->uc_sigmask;
      frame->restoreMask = true;
    }
    siglongjmp(frame->jump, 1);
  }
  const struct sigaction& previous = sig == SIGBUS ? gPreviousBus : gPreviousSegv;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: back in place, the faulting instruction runs again and ends the process
  // as it would have without us.
  ::signal(sig, SIG_DFL);
}

void install() {
  struct sigaction sa {};
  sa.sa_sigaction = onFault;
  // Not deferred, so that the signal is not blocked by us during the handler.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &gPreviousBus);
  ::sigaction(SIGSEGV, &sa, &gPreviousSegv);
}

}  // namespace

namespace detail {

bool runGuarded(void (*fn)(void*), void* arg) {
  static std::once_flag installed;
  std::call_once(installed, install);
  Frame frame;
  Frame* const outer = tFrame;
  if (sigsetjmp(frame.jump, 0) != 0) {
    tFrame = outer;
    if (frame.restoreMask) ::pthread_sigmask(SIG_SETMASK, &frame.mask, nullptr);
    return false;
  }
  tFrame = &frame;
  fn(arg);
  tFrame = outer;
  return true;
}

}  // namespace detail

void failGuardedCall() {
  Frame* frame = tFrame;
  if (frame == nullptr) return;
  tFrame = nullptr;
  siglongjmp(frame->jump, 1);
}

std::optional<Mapping> mappingOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::nullopt;
  std::optional<Mapping> found;
  bool twice = false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0, offset = 0, inode = 0;
    unsigned devMajor = 0, devMinor = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &from, &to, perms, &offset, &devMajor, &devMinor, &inode) != 7)
      continue;
    if (inode != st.st_ino || devMajor != major(st.st_dev) || devMinor != minor(st.st_dev) || perms[3] != 's') continue;
    auto* at = reinterpret_cast<const char*>(from);
    if (found && found->at + found->size == at && offset == found->size) {
      found->size += to - from;  // the same map, listed in two parts
    } else if (offset == 0 && !found) {
      found = Mapping{at, static_cast<size_t>(to - from)};
    } else {
      twice = true;
    }
  }
  std::fclose(maps);
  if (twice) return std::nullopt;
  return found;
}

}  // namespace tessor::platform
