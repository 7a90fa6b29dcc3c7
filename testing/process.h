#pragma once
// A program started by a test. It cannot outlive the test: it gets SIGKILL when the thread
// that started it ends (so a test process that crashes or is killed takes it along), and it
// leads a process group of its own that is killed, and the program reaped, when the object
// goes. Start children from the test's own thread, which outlives them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessor::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment
  std::string stdoutPath;         // empty: /dev/null
  std::string stderrPath;         // empty: /dev/null
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when the program could not be started (the reason is in error()).
  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  void signal(int sig) const;
  // Every process of its group, the program's own children too.
  void killGroup(int sig) const;

  // Waits up to `bound` for the end and reaps the program: its exit status, or 128 + the
  // signal that ended it; nothing when it is still running after the bound.
  std::optional<int> waitExit(std::chrono::milliseconds bound);
  // Waits up to `bound` for the end without reaping it.
  bool endsWithin(std::chrono::milliseconds bound) const;

  // The environment of this test process, with `extra` entries added or replacing theirs.
  static std::vector<std::string> environment(const std::vector<std::string>& extra = {});
  // A clean environment for a program under test: `entries`, and this process's sanitizer
  // options, so that a sanitizer build's programs keep the suppressions the test run was given.
  static std::vector<std::string> programEnvironment(std::vector<std::string> entries);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::string error_;
};

// A process as /proc shows it.
struct Proc {
  pid_t pid = 0, ppid = 0, pgid = 0;
  std::vector<std::string> argv;
  // Whether an argument begins with `prefix`.
  bool has(std::string_view prefix) const;
};

// Every process of the machine now.
std::vector<Proc> processes();
// The processes below `root` (children, their children, ...) now.
std::vector<Proc> descendantsOf(pid_t root);
// Whether the process has ended (a zombie counts: nothing of it runs) within `bound`. Works for
// processes that are not this one's children, through a pidfd.
bool processEndsWithin(pid_t pid, std::chrono::milliseconds bound);

// A write flock some process holds now, as /proc/locks lists it (reading it disturbs no one).
struct HeldWriteFlock {
  pid_t pid = 0;
  ino_t inode = 0;
};
std::vector<HeldWriteFlock> writeFlocks();

}  // namespace tessor::testing
