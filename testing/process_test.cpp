#include "testing/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/files.h"

namespace tessor::testing {
namespace {

using namespace std::chrono_literals;

TEST(Child, ReportsExitStatusOrSignalAndAMissingProgram) {
  Child ok({{"/bin/sh", "-c", "exit 3"}, Child::environment(), "", ""});
  ASSERT_TRUE(ok.started()) << ok.error();
  EXPECT_EQ(ok.waitExit(30s), 3);

  Child sleeper({{"/bin/sleep", "1000"}, Child::environment(), "", ""});
  ASSERT_TRUE(sleeper.started());
  EXPECT_FALSE(sleeper.endsWithin(0ms));
  sleeper.signal(SIGTERM);
  EXPECT_EQ(sleeper.waitExit(30s), 128 + SIGTERM);

  Child missing({{"/nonexistent/program"}, Child::environment(), "", ""});
  EXPECT_FALSE(missing.started());
  EXPECT_NE(missing.error().find("/nonexistent/program"), std::string::npos);
}

int pidfdOf(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool endsWithin(int pidfd, std::chrono::milliseconds bound) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

// A test process that dies without running its destructors still takes its children along.
TEST(Child, EndsWhenTheProcessThatStartedItDies) {
  int up[2], down[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    auto* child = new Child({{"/bin/sleep", "1000"}, Child::environment(), "", ""});
    pid_t pid = child->pid();
    (void)!::write(up[1], &pid, sizeof pid);
    char c;
    ::close(down[1]);
    ::close(up[0]);
    (void)!::read(down[0], &c, 1);
    ::_exit(0);  // as a crash would: no destructor runs
  }
  ::close(up[1]);
  ::close(down[0]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(up[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ASSERT_GT(grandchild, 0);
  int pidfd = pidfdOf(grandchild);
  ASSERT_GE(pidfd, 0);
  EXPECT_FALSE(endsWithin(pidfd, 0ms));
  ::close(down[1]);  // the middle process ends now
  int st = 0;
  ASSERT_EQ(::waitpid(middle, &st, 0), middle);
  EXPECT_TRUE(endsWithin(pidfd, 30s)) << "still running";
  ::close(pidfd);
  ::close(up[0]);
}

TEST(Child, TakesWhatItStartedInItsGroupAlong) {
  testing::TempDir dir;
  const std::string pidFile = dir / "pid";
  int pidfd = -1;
  {
    Child shell(
        {{"/bin/sh", "-c", "sleep 1000 & echo $! > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; wait"},
         Child::environment(),
         "",
         ""});
    ASSERT_TRUE(shell.started());
    // The shell renames the file into place only once it holds the whole pid.
    std::string text;
    for (int i = 0; i < 30000 && (text = readFile(pidFile)).empty(); ++i) shell.endsWithin(1ms);
    ASSERT_FALSE(text.empty());
    pidfd = pidfdOf(static_cast<pid_t>(std::stol(text)));
    ASSERT_GE(pidfd, 0);
    EXPECT_FALSE(endsWithin(pidfd, 0ms));
  }
  EXPECT_TRUE(endsWithin(pidfd, 30s)) << "the shell's child still runs";
  ::close(pidfd);
}

}  // namespace
}  // namespace tessor::testing
