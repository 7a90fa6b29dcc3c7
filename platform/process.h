#pragma once
// Starting a long-lived child program and following it to its end: the child gets no input, its
// output on two pipes, the parent's environment with some entries added or replaced, and no other
// descriptor of the parent but those it is handed explicitly. It leads a process group of its own, so ending it reaches
// the programs it started too.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace tessor::platform {

struct SpawnOptions {
  std::string program;            // a path, or with searchPath a name looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  // "NAME=value" entries that replace the parent's entry of that name or are added.
  std::vector<std::string> env;
  bool searchPath = false;
  // Descriptors the program inherits, as its descriptors 3, 4, ... in this order. They stay
  // close-on-exec here, so no other program this process starts gets them.
  std::vector<int> inherit{};
};

struct ExitStatus {
  int code = -1;   // the exit status, or -1 when a signal ended the program
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool success() const { return code == 0; }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Fails with the errno of the start (ENOENT for a missing program, EACCES for one that may not
  // be run).
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  // Readable when the program has ended; for poll().
  int endFd() const { return pidfd_.get(); }
  // The read ends of the program's standard output and standard error; the caller may take them.
  UniqueFd& stdoutPipe() { return stdout_; }
  UniqueFd& stderrPipe() { return stderr_; }

  // Sends `sig` to the program's process group; nothing once it has been reaped.
  void signalGroup(int sig) const;
  // Reaps the program once it has ended (endFd readable): its status. Blocks until it ends.
  Result<ExitStatus> wait();
  bool reaped() const { return status_.has_value(); }

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

}  // namespace tessor::platform
