#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/utils/utils.h"
#include "platform/fs.h"

extern char** environ;

namespace tessor::utils {

namespace {

using platform::UniqueFd;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// Reads both pipes to their ends together, so a child that fills one while we wait on the
// other cannot stall.
void drain(UniqueFd& out, UniqueFd& err, std::string& outText, std::string& errText) {
  char buf[65536];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out.get() >= 0) fds[n++] = {out.get(), POLLIN, 0};
    if (err.get() >= 0) fds[n++] = {err.get(), POLLIN, 0};
    if (n == 0) return;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = fds[i].fd == out.get() ? out : err;
      std::string& text = &fd == &out ? outText : errText;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return name ? fmt::format("signal: SIG{}", name) : fmt::format("signal: {}", WTERMSIG(status));
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

Result<std::string> GetCommandOutput(const std::string& program, const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return platform::errnoError("could not run", program);
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return platform::errnoError("could not run", program);
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  // The child gets no input, the pipes as its output and nothing else: every other descriptor of
  // the process is close-on-exec. dup2 onto 1 and 2 clears that flag for the child's copies.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);

  // The process blocks the termination signals and ignores SIGPIPE; the child starts with the
  // defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) return platform::errnoError("could not run", program, rc);

  std::string outText, errText;
  drain(outRead, errRead, outText, errText);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return platform::errnoError("could not wait for", program);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return outText;
  std::string message = fmt::format("{}: {}", program, exitText(status));
  errText = trimRight(std::move(errText));
  if (!errText.empty()) message += ": " + errText;
  return Error(message, ErrorDomain::Own, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace tessor::utils
