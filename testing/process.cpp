#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/bounds.h"
#include "testing/files.h"

extern char** environ;

namespace tessor::testing {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Between fork and exec only async-signal-safe calls: everything is prepared before.
[[noreturn]] void becomeChild(pid_t parent, const char* out, const char* err, char** argv, char** envp) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  int in = ::open("/dev/null", O_RDONLY);
  int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || o < 0 || e < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  // A test's own pipes and sockets must not keep the test waiting on a program that holds them.
  ::close_range(3, ~0U, 0);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

Child::Child(const ChildOptions& options) {
  if (options.argv.empty()) {
    error_ = "no program";
    return;
  }
  std::vector<char*> argv = pointers(options.argv);
  std::vector<char*> envp = pointers(options.env);
  const std::string out = options.stdoutPath.empty() ? "/dev/null" : options.stdoutPath;
  const std::string err = options.stderrPath.empty() ? "/dev/null" : options.stderrPath;
  // A program that does not exist is told here rather than as exit status 127.
  if (::access(argv[0], X_OK) != 0) {
    error_ = options.argv[0] + ": " + std::strerror(errno);
    return;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) becomeChild(parent, out.c_str(), err.c_str(), argv.data(), envp.data());
  // Also from this side, so that killGroup works before the child has run at all.
  ::setpgid(pid, pid);
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    killGroup(SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  } else if (pid_ > 0) {
    // The program has ended; what it started in its group has not necessarily.
    killGroup(SIGKILL);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Child::killGroup(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

std::optional<int> Child::waitExit(std::chrono::milliseconds bound) {
  if (status_ || pid_ <= 0) return status_;
  if (!endsWithin(bound)) return std::nullopt;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid_) return std::nullopt;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

bool Child::endsWithin(std::chrono::milliseconds bound) const {
  if (status_) return true;
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&p, 1, static_cast<int>(testing::bound(bound).count()))) < 0 && errno == EINTR) {
  }
  return rc == 1;
}

std::vector<std::string> Child::environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto overridden = [&](const std::string& entry) {
    auto name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : extra)
      if (e.compare(0, name.size(), name) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!overridden(entry)) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> Child::programEnvironment(std::vector<std::string> entries) {
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) entries.push_back(std::string(name) + "=" + v);
  }
  return entries;
}

bool Proc::has(std::string_view prefix) const {
  for (const auto& a : argv) {
    if (a.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    Proc p;
    p.pid = std::stoi(name);
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &p.ppid, &p.pgid) != 3) continue;
    std::string cmdline = readFile(entry.path().string() + "/cmdline");
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      p.argv.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Proc> descendantsOf(pid_t root) {
  std::vector<Proc> all = processes(), found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& p : all) {
      if (p.ppid == parent) {
        found.push_back(p);
        parents.push_back(p.pid);
      }
    }
  }
  return found;
}

bool processEndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(testing::bound(bound).count()));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0;
}

std::vector<HeldWriteFlock> writeFlocks() {
  std::vector<HeldWriteFlock> out;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, kind, advisory, mode, device;
    long pid = 0;
    if (!(ls >> id >> kind >> advisory >> mode >> pid >> device)) continue;
    if (kind != "FLOCK" || mode != "WRITE") continue;
    size_t colon = device.rfind(':');
    out.push_back({static_cast<pid_t>(pid), static_cast<ino_t>(std::stoull(device.substr(colon + 1)))});
  }
  return out;
}

}  // namespace tessor::testing
