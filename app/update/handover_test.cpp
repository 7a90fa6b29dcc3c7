/*
 * Checks the Windows script text byte for byte, and runs the real sh script against small shell
 * programs that record their arguments and what they observe. The fixture builds a tree whose
 * directory name holds blanks, quotes and a command substitution, and writes the marker and the
 * two programs there. run() starts the script the way startHandOver does, but it keeps the
 * lifeline, so each test chooses whether the uploader ends. waitEnd reaps the detached shell
 * through a pidfd with a bound, so a hung script fails the test instead of blocking it.
 */
#include "app/update/handover.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/detached.h"
#include "testing/assert.h"
#include "testing/files.h"

namespace tessor::app::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

TEST(WindowsScript, EightLinesEndedByCrLfWithThePathsAsGiven) {
  const std::string text = windowsScript(R"(C:\Users\Ann Lee\.tessoruploader\updates\updater.exe)",
                                         R"(C:\Users\Ann Lee\.tessoruploader)", R"(C:\Program Files\Tessor\up.exe)");
  EXPECT_EQ(text,
            "Set updaterObjShell = CreateObject(\"Shell.Application\")\r\n"
            "updaterObjShell.ShellExecute \"C:\\Users\\Ann Lee\\.tessoruploader\\updates\\updater.exe\", "
            "\"-data-dir \"\"C:\\Users\\Ann Lee\\.tessoruploader\"\" -binary-path \"\"C:\\Program "
            "Files\\Tessor\\up.exe\"\"\", \"C:\\Users\\Ann Lee\\.tessoruploader\", \"runas\", 0\r\n"
            "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n"
            "Do While fso.FileExists(\"C:\\Users\\Ann Lee\\.tessoruploader\\updates\\.update\")\r\n"
            "  WScript.Sleep 1000\r\n"
            "Loop\r\n"
            "Set appObjShell = CreateObject(\"Shell.Application\")\r\n"
            "appObjShell.ShellExecute \"C:\\Program Files\\Tessor\\up.exe\", \"\", \"\", \"open\", 1\r\n");
  size_t lines = 0;
  // Counts CR LF pairs by stepping past each pair it finds. Eight lines give 8, and the next check
  // confirms that the first LF directly follows a CR.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 8u);
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
}

// Waits (bounded) for the end of a child started by startDetached and reaps it: its exit status.
std::optional<int> waitEnd(pid_t pid, std::chrono::milliseconds bound) {
  // pidfd_open is called through syscall. If it fails, no status is reported instead of falling
  // back to a blocking wait.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  // The pidfd becomes readable once the process ends. poll gives 0 on timeout and a negative value
  // on error, and both lead to nullopt with the child left unreaped.
  int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
  ::close(fd);
  if (ready <= 0) return std::nullopt;
  int raw = 0;
  if (::waitpid(pid, &raw, 0) != pid) return std::nullopt;
  // A death by signal is reported the way a shell reports it: SIGKILL (9) gives 137.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

void writeProgram(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// The sh hand-over on stand-ins of the updater and the uploader that write down what they see.
class ShHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths a careless script would split or run: blanks, quotes, a command substitution.
    root_ = tmp_ / "a b \"c\" $(touch INJECTED) 'd'";
    fs::create_directories(root_ + "/data/updates");
    fs::create_directories(root_ + "/install");
    h_.updaterPath = root_ + "/data/updates/updater";
    h_.dataDir = root_ + "/data";
    h_.binaryPath = root_ + "/install/tessor uploader";
    h_.processBound = 30s;
    // A zero bound makes the script skip its wait loop, so a marker left behind leads straight to
    // starting the uploader.
    h_.markerBound = 0s;
    // Only the marker's existence matters to the script; its content is never read.
    std::ofstream(h_.dataDir + "/updates/.update") << "archive";
    // The updater: its arguments one per line, whether the uploader had ended, the marker gone.
    writeProgram(h_.updaterPath,
                 "#!/bin/sh\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                     tmp_ / "updater.args" +
                     "\"\n"
                     "[ -e \"" +
                     tmp_ / "ended" + "\" ] && echo ended > \"" + tmp_ / "updater.saw" +
                     "\"\n"
                     "[ -n \"$REMOVE_MARKER\" ] && rm \"$2/updates/.update\"\n"
                     "exit 0\n");
    // The uploader records how many arguments it got. The script passes none, so a correct start
    // reads "started 0".
    writeProgram(h_.binaryPath, "#!/bin/sh\necho started \"$#\" > \"" + tmp_ / "uploader.started" + "\"\n");
  }

  // Runs the script, holding its lifeline until the uploader "ends"; the script's exit status.
  std::optional<int> run(bool end) {
    auto started = platform::startDetached(
        "/bin/sh", {"-c", kHandOverScript, "handover", h_.updaterPath, h_.dataDir, h_.binaryPath,
                    std::to_string(h_.processBound.count()), std::to_string(h_.markerBound.count())});
    EXPECT_OK(started);
    if (!started.ok()) return std::nullopt;
    if (end) {
      // The file is written before the lifeline is released. The updater runs only after the end
      // of input, so it always finds the file.
      std::ofstream(tmp_ / "ended") << "";
      started->lifeline.reset();
    }
    auto status = waitEnd(started->pid, 60s);
    // Also drops the lifeline in the case where the uploader does not end, but only after the
    // wait; by then the script's timeout has ended it.
    started->lifeline.reset();
    return status;
  }

  TempDir tmp_;
  std::string root_;
  HandOver h_;
};

TEST_F(ShHandOver, WaitsForTheUploaderRunsTheUpdaterAndStartsTheUploaderAgain) {
  ::setenv("REMOVE_MARKER", "1", 1);
  EXPECT_EQ(run(true), 0);
  ::unsetenv("REMOVE_MARKER");
  EXPECT_EQ(readFile(tmp_ / "updater.args"), "-data-dir\n" + h_.dataDir + "\n-binary-path\n" + h_.binaryPath + "\n");
  EXPECT_EQ(readFile(tmp_ / "updater.saw"), "ended\n");
  EXPECT_EQ(readFile(tmp_ / "uploader.started"), "started 0\n");
  EXPECT_FALSE(fs::exists(h_.dataDir + "/updates/.update"));
  // The $(touch INJECTED) in the paths must not have run, either inside the tree or in the working
  // directory.
  EXPECT_FALSE(fs::exists(root_ + "/INJECTED"));
  EXPECT_FALSE(fs::exists("INJECTED"));
}

TEST_F(ShHandOver, MarkerLeftBehindStillStartsTheUploaderOnceTheBoundPasses) {
  EXPECT_EQ(run(true), 0);
  EXPECT_TRUE(fs::exists(h_.dataDir + "/updates/.update"));
  EXPECT_EQ(readFile(tmp_ / "uploader.started"), "started 0\n");
}

TEST_F(ShHandOver, AnUploaderThatDoesNotEndIsNotReplaced) {
  h_.processBound = 1s;
  // With a 1 s bound and the lifeline held, timeout ends cat and the script exits 1 before it runs
  // the updater or the uploader.
  EXPECT_EQ(run(false), 1);
  EXPECT_FALSE(fs::exists(tmp_ / "updater.args"));
  EXPECT_FALSE(fs::exists(tmp_ / "uploader.started"));
  EXPECT_TRUE(fs::exists(h_.dataDir + "/updates/.update"));
}

}  // namespace
}  // namespace tessor::app::update
