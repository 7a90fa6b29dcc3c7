#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "testing/assert.h"
#include "testing/bounds.h"

namespace fs = std::filesystem;
using namespace tessor::platform;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessor-platform-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The descriptor the process holds on `path`, found through /proc/self/fd, or -1.
int descriptorOf(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == path) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

struct EnvGuard {
  std::string name;
  std::optional<std::string> saved;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
  }
  ~EnvGuard() {
    if (saved) {
      ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

}  // namespace

TEST(Paths, HomeFromEnvironmentElsePasswordDatabase) {
  EnvGuard guard("HOME");
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(homeDir(), "/some/where");

  ::setenv("HOME", "", 1);
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(homeDir(), std::string(pw->pw_dir));
  ::unsetenv("HOME");
  EXPECT_EQ(homeDir(), std::string(pw->pw_dir));
}

TEST(Paths, ExecutableIsThisTestProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_EQ(fs::path(*exe).filename(), "platform_tests");
  EXPECT_OK(hideFile(*exe));
}

TEST(FileLock, OneHolderAtATimeAndRemovedOnRelease) {
  TempDir dir;
  std::string path = dir / ".lock";
  FileLock first(path);
  FileLock second(path);

  ASSERT_OK(first.tryLock());
  EXPECT_TRUE(first.held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  tessor::Status busy = second.tryLock();
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().is(tessor::ErrorDomain::Errno, EWOULDBLOCK)) << busy.error().message();
  EXPECT_EQ(busy.error().message(), path + " is locked by another process");
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(second.busy());

  EXPECT_OK(first.unlockAndRemove());
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(fs::exists(path));

  EXPECT_OK(second.tryLock());
  EXPECT_TRUE(second.held());
  EXPECT_FALSE(second.busy());
}

TEST(FileLock, DescriptorIsCloseOnExec) {
  TempDir dir;
  FileLock lock(dir / ".lock");
  ASSERT_OK(lock.tryLock());
  int fd = descriptorOf(dir / ".lock");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  lock.unlock();
  EXPECT_EQ(descriptorOf(dir / ".lock"), -1);
  EXPECT_TRUE(fs::exists(dir / ".lock"));  // unlock alone keeps the file
}

TEST(FileLock, FileLeftByAnEndedHolderIsTakenAsItIs) {
  TempDir dir;
  std::string path = dir / ".lock";
  std::ofstream(path) << "";
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  FileLock lock(path);
  ASSERT_OK(lock.tryLock());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(FileLock, FileThatCannotBeMadeIsAnErrorNotContention) {
  TempDir dir;
  std::ofstream(dir / "plain") << "x";
  struct Case {
    std::string path;
    int err;
  };
  for (const Case& c : {Case{dir / "missing/.lock", ENOENT}, Case{dir / "plain/.lock", ENOTDIR}}) {
    FileLock lock(c.path);
    tessor::Status st = lock.tryLock();
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_TRUE(st.error().is(tessor::ErrorDomain::Errno, c.err)) << st.error().message();
    EXPECT_EQ(st.error().message(), "open " + c.path + ": " + std::strerror(c.err));
    EXPECT_FALSE(lock.busy()) << c.path;
    EXPECT_FALSE(lock.held()) << c.path;
    EXPECT_OK(lock.unlockAndRemove());  // nothing held, nothing to do
  }
}

// Holders keep taking and releasing the lock while others keep trying. A lock taken on the file
// that a releasing holder has just unlinked would let two threads hold "the" lock at once.
TEST(FileLock, RaceOfTakersAndReleasersNeverYieldsTwoHolders) {
  TempDir dir;
  std::string path = dir / ".lock";
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      FileLock lock(path);
      for (int i = 0; i < 2000; ++i) {
        if (!lock.tryLock().ok()) continue;
        int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        // Hold a moment, so that a taker meeting a replaced file gets the chance to show it.
        for (int y = 0; y < 20; ++y) std::this_thread::yield();
        --holders;
        EXPECT_OK(lock.unlockAndRemove());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(taken.load(), 0);
}

class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitTest, HooksRunInOrderThenTheStatusIsReturned) {
  // The death test runs in a fresh copy of this program, whose parent is this process.
  auto hookFile = [](pid_t parent) {
    return (fs::temp_directory_path() / ("tessor-exit-hooks-" + std::to_string(parent))).string();
  };
  std::string out = hookFile(::getpid());
  fs::remove(out);
  EXPECT_EXIT(
      {
        std::string out = hookFile(::getppid());
        addExitHook([out] { std::ofstream(out, std::ios::app) << "log "; });
        addExitHook([out] { std::ofstream(out, std::ios::app) << "report"; });
        exitProcess(7);
      },
      ::testing::ExitedWithCode(7), "");
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "log report");
  fs::remove(out);
}

TEST_F(ExitTest, HookThatNeverReturnsDoesNotKeepTheProcessAlive) {
  EXPECT_EXIT(
      {
        addExitHook([] {
          for (;;) ::pause();
        });
        exitProcess(3, std::chrono::milliseconds(50));
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(ExitTest, SecondCallerWaitsForTheFirst) {
  EXPECT_EXIT(
      {
        std::atomic<bool> inHook{false};
        addExitHook([&] {
          inHook = true;
          exitProcess(9);  // blocks: the first call ends the process
        });
        exitProcess(4, std::chrono::milliseconds(200));
      },
      ::testing::ExitedWithCode(4), "");
}

TEST_F(ExitTest, TerminationSignalEndsTheWaitWithItsNumber) {
  EXPECT_EXIT(
      {
        blockTerminationSignals();
        std::optional<int> got;
        std::thread waiter([&] { got = waitForTerminationSignal({}); });
        ::kill(::getpid(), SIGTERM);
        waiter.join();
        ::_exit(got ? 100 + *got : 1);
      },
      ::testing::ExitedWithCode(100 + SIGTERM), "");
}

TEST_F(ExitTest, SignalThatCameBeforeTheWaitIsStillSeen) {
  EXPECT_EXIT(
      {
        blockTerminationSignals();
        ::kill(::getpid(), SIGHUP);
        std::optional<int> got = waitForTerminationSignal({});
        ::_exit(got ? 100 + *got : 1);
      },
      ::testing::ExitedWithCode(100 + SIGHUP), "");
}

// Whether thread `tid` of this process is blocked in poll(2) or ppoll(2).
bool inPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (in >> nr) && (nr == SYS_poll || nr == SYS_ppoll);
}

TEST(Signals, StopEndsTheWaitWithoutASignal) {
  std::stop_source stop;
  std::promise<pid_t> tid;
  std::promise<std::optional<int>> result;
  std::future<std::optional<int>> got = result.get_future();
  std::thread waiter([&] {
    tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    result.set_value(waitForTerminationSignal(stop.get_token()));
  });
  // The stop must reach a wait that is already blocked, not one about to begin.
  pid_t waiterTid = tid.get_future().get();
  auto bound = std::chrono::steady_clock::now() + tessor::testing::bound(std::chrono::seconds(10));
  while (!inPoll(waiterTid) && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_TRUE(inPoll(waiterTid));
  stop.request_stop();
  ASSERT_EQ(got.wait_for(tessor::testing::bound(std::chrono::seconds(10))), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(got.get(), std::nullopt);
  // A stop requested before the wait begins ends it at once too.
  EXPECT_EQ(waitForTerminationSignal(stop.get_token()), std::nullopt);
}

TEST_F(ExitTest, BrokenPipeIsAnErrorNotTheEnd) {
  EXPECT_EXIT(
      {
        blockTerminationSignals();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        ::close(fds[0]);
        ssize_t n = ::write(fds[1], "x", 1);
        ::_exit(n < 0 && errno == EPIPE ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Paths, MakeDirsMakesParentsWithTheModeAndStopsAtFiles) {
  TempDir dir;
  mode_t old = ::umask(022);
  EXPECT_OK(makeDirs(dir / "a/b/c", 0750));
  EXPECT_OK(makeDirs(dir / "a/b/c", 0750));  // already there
  EXPECT_OK(makeDirs(dir / "a//b/", 0750));
  ::umask(old);
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << sub;
  }
  std::ofstream(dir / "file") << "x";
  for (const std::string& path : {dir / "file", dir / "file/sub", dir / "file/sub/deeper"}) {
    tessor::Status st = makeDirs(path, 0755);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_TRUE(st.error().is(tessor::ErrorDomain::Errno, ENOTDIR)) << st.error().message();
    EXPECT_NE(st.error().message().find("mkdir " + dir / "file"), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find("Not a directory"), std::string::npos) << st.error().message();
  }
  EXPECT_FALSE(makeDirs("", 0755).ok());
}

// Whether `fd` is an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fs, UniqueFdClosesWhatItHoldsExactlyOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    a.reset(a.get());  // holding the same descriptor again keeps it open
    EXPECT_TRUE(isOpen(fds[0]));
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    moved = std::move(moved);
    EXPECT_TRUE(isOpen(fds[0]));
    int released = b.release();
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(isOpen(released));
    b.reset(released);
  }
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(Fs, ErrnoErrorCarriesTheErrnoItNames) {
  errno = EACCES;
  tessor::Error e = errnoError("open", "/a/b");
  EXPECT_EQ(e.message(), "open /a/b: Permission denied");
  EXPECT_TRUE(e.is(tessor::ErrorDomain::Errno, EACCES));
  tessor::Error given = errnoError("remove", "x", ENOENT);
  EXPECT_EQ(given.message(), "remove x: No such file or directory");
  EXPECT_EQ(given.codeIn(tessor::ErrorDomain::Errno), ENOENT);
}

TEST(Fs, PathParts) {
  struct Case {
    std::string path, base, dir, ext;
  };
  const Case cases[] = {
      {"/a/b.flac", "b.flac", "/a", ".flac"}, {"b.tar.gz", "b.tar.gz", "", ".gz"}, {"/b", "b", "/", ""},
      {"a.d/track", "track", "a.d", ""},  // a dot in a folder is no extension
      {".hidden", ".hidden", "", ".hidden"},  {"/a/b/", "", "/a/b", ""},           {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(extension(c.path), c.ext) << c.path;
  }
}

namespace {

bool descriptorFree(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A pipe holding `text`, its write end closed, its read end on descriptor `at` (close-on-exec).
UniqueFd pipeHolding(const std::string& text, int at) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return UniqueFd();
  UniqueFd read(fds[0]), write(fds[1]);
  if (::write(write.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return UniqueFd();
  write.reset();
  if (read.get() == at) return read;
  if (::dup3(read.get(), at, O_CLOEXEC) != at) return UniqueFd();
  return UniqueFd(at);
}

}  // namespace

// Handed descriptors arrive as 3, 4, ... whatever numbers they had here (their own targets
// included, swapped or not), and nothing else of this process does.
TEST(Spawn, HandedDescriptorsArriveInOrderAndNoOtherDoes) {
  struct Case {
    const char* name;
    int first, second;  // where the two pipes lie in this process
  };
  const Case cases[] = {{"above the targets", 40, 41}, {"on each other's target", 4, 3}, {"on their own", 3, 4}};
  // Without close-on-exec: the child must still not get it. Out of the way of the cases' numbers.
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd leaked(::fcntl(null.get(), F_DUPFD, 50));
  null.reset();
  ASSERT_TRUE(leaked.valid());
  for (const Case& c : cases) {
    if (!descriptorFree(c.first) || !descriptorFree(c.second)) {
      // A sanitizer's runtime may hold the low numbers for itself; the other cases still run.
      std::cout << c.name << ": not run, descriptors " << c.first << " and " << c.second
                << " are taken in this process\n";
      ASSERT_NE(c.first, 40) << "the case above the targets must always run";
      continue;
    }
    UniqueFd a = pipeHolding("one\n", c.first), b = pipeHolding("two\n", c.second);
    ASSERT_TRUE(a.valid() && b.valid()) << c.name;
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c",
              "read -r x <&3; read -r y <&4; echo \"$x $y\"; "
              "for fd in 5 $1; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\"; done; exit 0",
              "sh", std::to_string(leaked.get())};
    o.inherit = {a.get(), b.get()};
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child->stdoutPipe().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success()) << c.name;
    EXPECT_EQ(out, "one two\n") << c.name;
    // This process keeps its own descriptors as they were: still close-on-exec.
    EXPECT_EQ(::fcntl(a.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
    EXPECT_EQ(::fcntl(b.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
  }
}
