#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/detached.h"

extern char** environ;

namespace tessor::platform {

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = nameOf(entry);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == name;
    if (!replaced) out.push_back(std::move(entry));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Where a started program's descriptor `target` comes from: `source`, or /dev/null (read) for -1.
struct Redirect {
  int target;
  int source;
};

// The first descriptor a started program does not get.
int firstClosed(const std::vector<Redirect>& redirects) {
  int first = 3;
  for (const Redirect& r : redirects) first = std::max(first, r.target + 1);
  return first;
}

// How every program this process starts begins: the given descriptors and no other of this
// process's (every one is meant to be close-on-exec; this also covers one a library opened
// without the flag), no signal blocked and the termination signals and SIGPIPE at their defaults
// (this process blocks or ignores them), and in a process group (`POSIX_SPAWN_SETPGROUP`) or a
// session (`POSIX_SPAWN_SETSID`) of its own.
Result<pid_t> startProgram(const std::string& program, const std::vector<std::string>& args, char* const* envp,
                           bool searchPath, short own, const std::vector<Redirect>& redirects) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const Redirect& r : redirects) {
    if (r.source < 0)
      posix_spawn_file_actions_addopen(&actions, r.target, "/dev/null", O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, r.source, r.target);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, firstClosed(redirects));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (own == POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | own);

  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = searchPath ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp)
                      : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error(fmt::format("fork/exec {}: {}", program, std::strerror(rc)), ErrorDomain::Errno, rc);
  return pid;
}

}  // namespace

ChildProcess::~ChildProcess() {
  // A child nobody waited for is ended and reaped here, so it never stays a zombie.
  if (pid_ > 0 && !status_) {
    signalGroup(SIGKILL);
    (void)wait();
  }
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return errnoError("pipe for", options.program);
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errnoError("pipe for", options.program);
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  std::vector<std::string> envText = mergedEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<Redirect> redirects = {{0, -1}, {1, outWrite.get()}, {2, errWrite.get()}};
  // Each inherited descriptor is first copied above every target: a source that already has its
  // target's number would otherwise keep its close-on-exec flag, and one with a later target's
  // number would be overwritten before its turn.
  const int above = 3 + static_cast<int>(options.inherit.size());
  std::vector<UniqueFd> copies;
  for (size_t i = 0; i < options.inherit.size(); ++i) {
    UniqueFd copy(::fcntl(options.inherit[i], F_DUPFD_CLOEXEC, above));
    if (!copy) return errnoError("passing a descriptor to", options.program);
    redirects.push_back({3 + static_cast<int>(i), copy.get()});
    copies.push_back(std::move(copy));
  }
  auto pid =
      startProgram(options.program, options.args, envp.data(), options.searchPath, POSIX_SPAWN_SETPGROUP, redirects);
  if (!pid.ok()) return pid.error();

  ChildProcess child;
  child.pid_ = *pid;
  // The child is not reaped before wait(), so its pid cannot name another process meanwhile.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!child.pidfd_.valid()) {
    Error e = errnoError("pidfd_open for", options.program);
    return e;  // the destructor ends and reaps the child
  }
  ::fcntl(child.pidfd_.get(), F_SETFD, FD_CLOEXEC);
  child.stdout_ = std::move(outRead);
  child.stderr_ = std::move(errRead);
  return child;
}

void ChildProcess::signalGroup(int sig) const {
  if (pid_ <= 0 || status_) return;
  // The group is the child's own (it leads it); while it is not reaped, its id stays its own.
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Error("no process", ErrorDomain::Errno, ECHILD);
  int raw = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return errnoError("waiting for", std::to_string(pid_));
  }
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  status_ = s;
  return s;
}

Result<Detached> startDetached(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe for", program);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto pid = startProgram(program, args, environ, false, POSIX_SPAWN_SETSID, {{0, readEnd.get()}});
  if (!pid.ok()) return pid.error();
  return Detached{*pid, std::move(writeEnd)};
}

}  // namespace tessor::platform
