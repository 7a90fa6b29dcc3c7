#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "lib/utils/utils.h"
#include "platform/fs.h"
#include "platform/process.h"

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

std::string exitText(const platform::ExitStatus& status) {
  if (status.signal == 0) return fmt::format("exit status {}", status.code);
  const char* name = ::sigabbrev_np(status.signal);
  return name ? fmt::format("signal: SIG{}", name) : fmt::format("signal: {}", status.signal);
}

}  // namespace

Result<std::string> GetCommandOutput(const std::string& program, const std::vector<std::string>& args) {
  auto child = platform::ChildProcess::spawn({.program = program, .args = args, .env = {}, .searchPath = true});
  if (!child.ok()) {
    const Error& e = child.error();
    if (auto err = e.codeIn(ErrorDomain::Errno)) return platform::errnoError("could not run", program, *err);
    return e;
  }
  std::string outText, errText;
  drain(child->stdoutPipe(), child->stderrPipe(), outText, errText);

  auto status = child->wait();
  if (!status.ok())
    return platform::errnoError("could not wait for", program, status.error().codeIn(ErrorDomain::Errno).value_or(0));
  if (status->success()) return outText;
  std::string message = fmt::format("{}: {}", program, exitText(*status));
  errText = trimRight(std::move(errText));
  if (!errText.empty()) message += ": " + errText;
  return Error(message, ErrorDomain::Own, status->signal == 0 ? status->code : -1);
}

}  // namespace tessor::utils
