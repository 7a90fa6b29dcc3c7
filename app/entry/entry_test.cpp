/*
 * Tests the program's entry from start-up to shutdown against real files in temporary directories,
 * a manual clock and a local report server. The free-standing tests check the start-up helpers:
 * where the data directory goes, how it and the log are made, how the lock is waited for, and when
 * error reporting is set up. The EntryRun fixture runs Entry::start and then Entry::mainRoutine
 * with MainSteps built from lambdas that note what they do. The tests then read the log file, the
 * captured standard streams and the server's events to check order, status and cleanup. Capture
 * and LoggerReset return the process-wide streams and logger to how they were, because every test
 * shares them.
 */
#include "app/entry/entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/log.h"
#include "lib/manual_clock.h"
#include "lib/report/report.h"
#include "lib/settings.h"
#include "testing/assert.h"
#include "testing/files.h"
#include "testing/latch.h"
#include "testing/pki.h"
#include "testing/report_server.h"

namespace tessor::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::modeOf;
using testing::readFile;
using testing::TempDir;

// Sends one standard stream (1 or 2) to a file while it lives.
class Capture {
 public:
  // Saves a duplicate of the stream, then puts the freshly truncated file in its place, so
  // anything written to fd 1 or 2 lands in the file until restore. The file's own descriptor is
  // closed once duplicated, because the stream number now holds it open.
  Capture(int fd, std::string file) : fd_(fd), file_(std::move(file)) {
    saved_ = ::dup(fd_);
    int f = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Capture() { restore(); }
  // Restores the stream before reading, so the text is complete, and writes made after this call
  // reach the real stream again.
  std::string text() {
    restore();
    return readFile(file_);
  }

 private:
  // saved_ set to -1 makes a second restore, from text() and then the destructor, do nothing.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::string file_;
  int saved_ = -1;
};

// The process's logger as the tests found it: warning level, standard output.
struct LoggerReset {
  // initLogger and start point the global logger at a log file inside a temporary directory;
  // putting it back to standard output drops that file before the directory is removed.
  ~LoggerReset() {
    log::global().setSinks({1});
    log::global().setLevel(log::Level::Warning);
  }
};

TEST(Entry, DataDirIsInTheHomeElseBesideTheProgramElseHere) {
  EXPECT_EQ(chooseDataDir("/home/ann", "/opt/t/tessoruploader", "/work"), "/home/ann/.tessoruploader");
  EXPECT_EQ(chooseDataDir(std::nullopt, "/opt/t/tessoruploader", "/work"), "/opt/t/data");
  // An empty home counts as no home: the executable's parent "/opt/t" gets "data", giving
  // "/opt/t/data".
  EXPECT_EQ(chooseDataDir("", "/opt/t/tessoruploader", "/work"), "/opt/t/data");
  EXPECT_EQ(chooseDataDir(std::nullopt, std::nullopt, "/work"), "/work");
}

TEST(Entry, DataDirIsMadeWithParentsAndKeptWhenThere) {
  TempDir tmp;
  // The umask is fixed so the mode check sees exactly the 0755 that makeDataDir asks for (0755
  // with 022 masked off is still 0755).
  mode_t old = ::umask(022);
  std::string dir = tmp / "home/ann/.tessoruploader";
  EXPECT_OK(makeDataDir(dir));
  EXPECT_EQ(modeOf(dir), 0755u);
  std::ofstream(dir + "/kept") << "x";
  // A second call on an existing directory succeeds and leaves its contents alone.
  EXPECT_OK(makeDataDir(dir));
  EXPECT_EQ(readFile(dir + "/kept"), "x");
  ::umask(old);
}

TEST(Entry, DataDirFailureIsWrittenToStandardErrorAndStartUpGoesOn) {
  TempDir tmp;
  // A regular file named "home" makes every directory below it impossible, so mkdir fails with
  // ENOTDIR.
  std::ofstream(tmp / "home") << "not a folder";
  Capture err(2, tmp / "stderr");
  Status s = makeDataDir(tmp / "home/.tessoruploader");
  std::string text = err.text();
  ASSERT_FALSE(s.ok());
  // The log is not set up yet, so earlyLine writes the failure to standard error in the log's
  // format, at info level.
  EXPECT_NE(text.find("level=info msg=\"could not make data dir: mkdir " + tmp / "home" + ": Not a directory\""),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(tmp / "home/.tessoruploader"));
}

TEST(Entry, LogIsAppendedToTheFileAndStandardOutputAtWarning) {
  LoggerReset reset;
  TempDir tmp;
  mode_t old = ::umask(022);
  fs::create_directories(tmp / "data/logs");
  // A line from an earlier run, which the append mode must keep at the file's start.
  std::ofstream(tmp / "data/logs/app.log") << "earlier run\n";
  {
    Capture out(1, tmp / "stdout");
    initLogger(tmp / "data");
    // Below the warning level that initLogger sets, so it reaches neither sink.
    log::info("not written");
    log::warning("written {}", 1);
    log::error("written {}", 2);
    std::string text = out.text();
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_NE(text.find("level=warning msg=\"written 1\""), std::string::npos) << text;
    EXPECT_NE(text.find("level=error msg=\"written 2\""), std::string::npos) << text;
  }
  ::umask(old);
  std::string file = readFile(tmp / "data/logs/app.log");
  // rfind from position 0 checks that the file still begins with the earlier line.
  EXPECT_EQ(file.rfind("earlier run\n", 0), 0u) << file;
  EXPECT_EQ(file.find("not written"), std::string::npos);
  EXPECT_NE(file.find("level=warning msg=\"written 1\""), std::string::npos) << file;
  EXPECT_EQ(modeOf(tmp / "data/logs"), 0755u);

  // A fresh file gets mode 0644.
  TempDir other;
  ::umask(022);
  // No logs directory exists here, so initLogger makes it and creates the file with 0644 under
  // umask 022.
  initLogger(other.path());
  ::umask(old);
  EXPECT_EQ(modeOf(other / "logs/app.log"), 0644u);
}

TEST(Entry, WithoutALogFileLinesGoToStandardOutputAlone) {
  LoggerReset reset;
  TempDir tmp;
  // A file where the logs directory should be makes both the mkdir and the open fail, so both
  // failures go to standard error.
  std::ofstream(tmp / "logs") << "a file where the folder should be";
  Capture err(2, tmp / "stderr");
  Capture out(1, tmp / "stdout");
  initLogger(tmp.path());
  log::warning("still seen");
  std::string outText = out.text();
  std::string errText = err.text();
  EXPECT_NE(outText.find("msg=\"still seen\""), std::string::npos) << outText;
  // The open is still tried after the failed mkdir and fails with "Not a directory"; the logger
  // then writes to standard output alone.
  EXPECT_NE(errText.find("msg=\"could not create log dir: mkdir " + tmp / "logs"), std::string::npos) << errText;
  EXPECT_NE(errText.find("msg=\"could not open log file (" + tmp / "logs/app.log" + "): Not a directory\""),
            std::string::npos)
      << errText;
}

TEST(Entry, LockIsTriedAtOnceThenEverySecondForThreeSeconds) {
  TempDir tmp;
  std::string path = tmp / ".lock";
  {
    ManualClock clock;
    platform::FileLock lock(path);
    // A free lock is taken on the first try, without any sleep.
    EXPECT_OK(acquireLock(lock, clock, {}));
    EXPECT_TRUE(clock.sleeps().empty());
  }
  {
    platform::FileLock other(path);
    ASSERT_OK(other.tryLock());
    ManualClock clock;
    platform::FileLock lock(path);
    // Default LockWait, 3 s limit and 1 s step: with the clock moved on by each sleep, the tries
    // come at 0, 1, 2 and 3 s, and at 3 s no time is left, which makes three sleeps and a timeout.
    Status s = acquireLock(lock, clock, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("timeout: ", 0), 0u) << s.error().message();
    // The timeout wraps the last tryLock error, so the busy lock's EWOULDBLOCK can still be
    // checked under the "timeout: " prefix.
    EXPECT_TRUE(s.error().is(ErrorDomain::Errno, EWOULDBLOCK)) << s.error().message();
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 1s, 1s}));
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(other.held());
    EXPECT_TRUE(fs::exists(path));

    // The holder ends during the second wait: the third attempt takes the lock.
    ManualClock during;
    // Sleeps are counted from 1: the holder lets go during the second sleep.
    during.onSleep([&](size_t n) {
      if (n == 2) {
        EXPECT_OK(other.unlockAndRemove());
      }
    });
    // The same lock object that timed out above takes the lock on its third try, after two sleeps.
    EXPECT_OK(acquireLock(lock, during, {}));
    EXPECT_EQ(during.sleeps().size(), 2u);
    EXPECT_TRUE(lock.held());
  }
}

TEST(Entry, LockWaitEndsAtOnceOnAnUnusableFileOrAStop) {
  TempDir tmp;
  {
    ManualClock clock;
    // A missing directory is not a busy lock, so acquireLock returns the ENOENT error at once,
    // with no sleep.
    platform::FileLock lock(tmp / "missing/.lock");
    Status s = acquireLock(lock, clock, {});
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("missing/.lock"), std::string::npos);
    EXPECT_TRUE(s.error().is(ErrorDomain::Errno, ENOENT)) << s.error().message();
    EXPECT_TRUE(clock.sleeps().empty());
  }
  {
    platform::FileLock other(tmp / ".lock");
    ASSERT_OK(other.tryLock());
    ManualClock clock;
    std::stop_source stop;
    // The stop comes during the first sleep, so sleepFor returns false and acquireLock ends with
    // "interrupted" after that one sleep.
    clock.onSleep([&](size_t) { stop.request_stop(); });
    platform::FileLock lock(tmp / ".lock");
    Status s = acquireLock(lock, clock, stop.get_token());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "interrupted");
    EXPECT_TRUE(s.error().is(ErrorDomain::Errno, ECANCELED));
    EXPECT_EQ(clock.sleeps().size(), 1u);
  }
}

TEST(Entry, ErrorReportingIsSkippedForNoVersionAndOffAfterABadDsn) {
  // Starts from a reporter that is off, since it is process-wide and other tests turn it on.
  report::Shutdown();
  testing::ReportServer server;
  EXPECT_FALSE(initErrorReporting("0.0.0", server.dsn(), "production"));
  EXPECT_FALSE(report::Enabled());
  EXPECT_FALSE(initErrorReporting("", server.dsn(), "production"));
  EXPECT_FALSE(report::Enabled());
  // A DSN the reporter cannot use makes report::Init fail; the failure is only logged and
  // reporting stays off.
  EXPECT_FALSE(initErrorReporting("0.3.0", "https://no-key-here/2", "production"));
  EXPECT_FALSE(report::Enabled());
  EXPECT_TRUE(initErrorReporting("0.3.0", server.dsn(), "production"));
  EXPECT_TRUE(report::Enabled());
  report::Shutdown();
}

// Each test gets a running report server, a fresh temporary directory and a manual clock, so lock
// waits take no real time.
class EntryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    // The server's certificate comes from the test PKI, and pointing SSL_CERT_FILE at its root
    // lets the reporter reach it.
    roots_ = testing::TestPki::writeFile(tmp_.path(), "roots.pem", testing::sharedPki().root().certPem);
    ::setenv("SSL_CERT_FILE", roots_.c_str(), 1);
  }
  void TearDown() override {
    report::Shutdown();
    ::unsetenv("SSL_CERT_FILE");
  }
  // Each Entry built from these options uses the same data directory, so two Entries in one test
  // compete for one lock.
  Entry::Options options(std::shared_ptr<Clock> clock = std::make_shared<ManualClock>()) {
    Entry::Options o;
    o.version = "0.3.0";
    o.environment = "production";
    o.dsn = server_.dsn();
    o.dataDir = tmp_ / "data";
    o.clock = std::move(clock);
    return o;
  }

  LoggerReset reset_;
  TempDir tmp_;
  std::string roots_;
  testing::ReportServer server_;
};

TEST_F(EntryRun, SecondInstanceEndsWithOneAndLeavesTheFirstAlone) {
  Entry first(options());
  ASSERT_EQ(first.start({}), std::nullopt);
  EXPECT_TRUE(first.lockHeld());
  EXPECT_EQ(first.lockPath(), tmp_ / "data/.lock");

  auto clock = std::make_shared<ManualClock>();
  Entry second(options(clock));
  // The second instance waits out all three sleeps, finds the lock busy and returns 1; since the
  // lock was busy, the failure is only logged at info level.
  EXPECT_EQ(second.start({}), 1);
  EXPECT_EQ(clock->sleeps().size(), 3u);
  EXPECT_FALSE(second.lockHeld());
  EXPECT_TRUE(first.lockHeld());
  EXPECT_TRUE(fs::exists(tmp_ / "data/.lock"));

  MainSteps steps;
  // With every step empty, the main routine runs only the shutdown, which removes the lock file
  // and returns 0.
  EXPECT_EQ(first.mainRoutine(steps, {}), 0);
  EXPECT_FALSE(fs::exists(tmp_ / "data/.lock"));
}

// A termination signal during the lock wait ends the start as a stop does (status 0); a lock that
// cannot be had at all is said at warning level, one held by another instance only at
// information level, and both end it with 1.
TEST_F(EntryRun, LockWaitEndsWithZeroOnAStopAndUnusableLocksAreToldAtWarning) {
  struct Case {
    std::string name;
    // The returned pointer keeps the other FileLock alive, and so holding the lock, until the end
    // of the iteration.
    std::function<std::shared_ptr<void>()> make;  // holds what keeps the lock from being had
    bool stopDuringWait;
    int status;
    std::string logged;  // in the log file at warning level; empty: nothing
  };
  const std::string lockPath = tmp_ / "data/.lock";
  const std::vector<Case> cases = {
      {"held by another instance, stopped during the wait",
       [&] {
         auto other = std::make_shared<platform::FileLock>(lockPath);
         EXPECT_OK(other->tryLock());
         return std::shared_ptr<void>(other);
       },
       true, 0, ""},
      {"held by another instance",
       [&] {
         auto other = std::make_shared<platform::FileLock>(lockPath);
         EXPECT_OK(other->tryLock());
         return std::shared_ptr<void>(other);
       },
       false, 1, ""},
      {"a directory in its place",
       [&] {
         fs::create_directories(lockPath);
         return std::shared_ptr<void>();
       },
       false, 1, "level=warning msg=\"lock file error: open " + lockPath + ": Is a directory\""},
  };
  // Each case starts from an empty data directory, so the log file read below holds only that
  // case's lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "data");
    fs::create_directories(tmp_ / "data");
    auto holder = c.make();
    auto clock = std::make_shared<ManualClock>();
    std::stop_source stop;
    // The stop makes sleepFor fail, and start returns 0 because stop_requested is true, even
    // though the lock is not held.
    if (c.stopDuringWait) clock->onSleep([&](size_t) { stop.request_stop(); });
    Entry entry(options(clock));
    {
      Capture out(1, tmp_ / "stdout");
      // Only the directory case logs at warning; a busy lock is logged at info, which is filtered
      // out, so standard output stays empty.
      EXPECT_EQ(entry.start(stop.get_token()), c.status);
      std::string text = out.text();
      if (c.logged.empty()) {
        EXPECT_EQ(text, "");
      } else {
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
      }
    }
    EXPECT_FALSE(entry.lockHeld());
    std::string log = readFile(tmp_ / "data/logs/app.log");
    if (c.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_TRUE(fs::exists(lockPath));  // the other holder's, or what stands in its place
    // Drops this case's log file before the next case removes the data directory.
    log::global().setSinks({1});
  }
  // Lock failures are only logged, never sent to the report server.
  EXPECT_TRUE(server_.events().empty());
}

// A stop before or during the store's opening goes straight to the shutdown: nothing runs, no
// fatal line, no report, the lock is released and removed, and the status is 0.
TEST_F(EntryRun, StopDuringTheStoreOpeningEndsWithTheShutdownAndZero) {
  for (bool beforeOpening : {true, false}) {
    SCOPED_TRACE(beforeOpening ? "stopped before the opening" : "stopped during the opening");
    Entry entry(options());
    std::stop_source stop;
    ASSERT_EQ(entry.start(stop.get_token()), std::nullopt);
    // The token is stopped before mainRoutine builds its stop callbacks, which then run at once,
    // so the opening is skipped and the run cannot start.
    if (beforeOpening) stop.request_stop();
    bool opened = false, ran = false, closed = false;
    MainSteps steps;
    // Requesting the stop runs mainRoutine's callback on this thread, so the opening's own token
    // is already stopped when the error is returned, and that error is taken as the stop rather
    // than as a fatal failure.
    steps.openStore = [&](const std::string&, std::stop_token token) -> Status {
      opened = true;
      // As the real opening does: its wait ends at the stop with an error.
      stop.request_stop();
      EXPECT_TRUE(token.stop_requested());
      return Error("could not open db file: interrupted", ErrorDomain::Errno, ECANCELED);
    };
    steps.run = [&](const std::string&, std::stop_token) {
      ran = true;
      return Status::Ok();
    };
    steps.closeStore = [&] {
      closed = true;
      return Status::Ok();
    };
    Capture out(1, tmp_ / "stdout");
    // No fatal line and no panic: status 0, and standard output holds nothing at warning level or
    // above.
    EXPECT_EQ(entry.mainRoutine(steps, stop.get_token()), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(opened, !beforeOpening);
    EXPECT_FALSE(ran);
    // The store is closed on both paths, whether or not it was opened.
    EXPECT_TRUE(closed);
    EXPECT_FALSE(entry.lockHeld());
    EXPECT_FALSE(fs::exists(tmp_ / "data/.lock"));
  }
  // The log file survives both iterations, since the data directory is kept; it must hold nothing
  // from either.
  EXPECT_EQ(readFile(tmp_ / "data/logs/app.log"), "");
  EXPECT_TRUE(report::Flush(5s));
  EXPECT_TRUE(server_.events().empty());
}

TEST_F(EntryRun, MainRoutineRunsUntilStoppedThenClosesTheStoreBeforeTheLock) {
  Entry entry(options());
  ASSERT_EQ(entry.start({}), std::nullopt);
  std::string openedIn;
  bool lockHeldAtClose = false;
  MainSteps steps;
  steps.openStore = [&](const std::string& dir, std::stop_token) {
    openedIn = dir;
    return Status::Ok();
  };
  steps.closeStore = [&] {
    // Records whether the lock was still there when the store closed, because shutdown closes the
    // store before removing the lock.
    lockHeldAtClose = fs::exists(tmp_ / "data/.lock") && entry.lockHeld();
    return Status::Ok();
  };
  std::promise<void> running;
  std::string ranIn;
  // Blocks until the stop, so the routine stays in its run step while the stopper thread ends it.
  steps.run = [&](const std::string& dataDir, std::stop_token stop) {
    ranIn = dataDir;
    running.set_value();
    waitForStop(stop);
    return Status::Ok();
  };
  std::stop_source stop;
  // The stop comes while the program runs.
  std::thread stopper([&, started = running.get_future()] {
    started.wait();
    stop.request_stop();
  });
  EXPECT_EQ(entry.mainRoutine(steps, stop.get_token()), 0);
  stopper.join();
  EXPECT_EQ(openedIn, tmp_ / "data/db");
  EXPECT_EQ(ranIn, tmp_ / "data");
  EXPECT_TRUE(lockHeldAtClose);
  EXPECT_FALSE(entry.lockHeld());
  EXPECT_FALSE(fs::exists(tmp_ / "data/.lock"));
  EXPECT_TRUE(report::Flush(5s));
  EXPECT_TRUE(server_.events().empty());
}

TEST_F(EntryRun, PanicIsReportedAfterShutdownAndEndsWithOne) {
  Entry entry(options());
  ASSERT_EQ(entry.start({}), std::nullopt);
  MainSteps steps;
  steps.closeStore = [] { return Status(Error("disk gone")); };
  // An exception thrown from the run is caught in mainRoutine and treated as a panic, but only
  // after the shutdown.
  steps.run = [](const std::string&, std::stop_token) -> Status { throw std::out_of_range("vector::_M_range_check"); };
  Capture out(1, tmp_ / "stdout");
  EXPECT_EQ(entry.mainRoutine(steps, {}), 1);
  EXPECT_FALSE(fs::exists(tmp_ / "data/.lock"));
  ASSERT_TRUE(report::Flush(10s));
  auto events = server_.events();
  // The close failure is captured during the shutdown, before the panic is, so it is the first
  // event; the panic follows at fatal level.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["exception"]["values"].back()["value"], "could not close data file: disk gone");
  EXPECT_EQ(events[1]["level"], "fatal");
  EXPECT_EQ(events[1]["exception"]["values"][0]["value"], "vector::_M_range_check");
  std::string log = readFile(tmp_ / "data/logs/app.log");
  EXPECT_NE(log.find("level=error msg=\"panic: vector::_M_range_check\""), std::string::npos) << log;
  // The close failure is logged at info, so it reaches the report server but not the warning-level
  // log.
  EXPECT_EQ(log.find("could not close data file"), std::string::npos) << log;  // information only
  EXPECT_NE(out.text().find("panic: vector::_M_range_check"), std::string::npos);
}

// The update step comes once the lock is held: a hand-over ends the start with 0 and gives the
// lock up for the uploader that the updater starts; otherwise its checks run until the shutdown.
TEST_F(EntryRun, UpdateStepHandsOverWithZeroOrKeepsItsChecksUntilShutdown) {
  {
    Entry::Options o = options();
    bool lockHeldDuringUpdate = false;
    std::string gotDir, gotVersion;
    o.update = [&](const std::string& dir, const std::string& version) {
      lockHeldDuringUpdate = fs::exists(tmp_ / "data/.lock");
      gotDir = dir;
      gotVersion = version;
      // handedOver is true: start gives the lock up and returns 0 before setting up assets and
      // error reporting.
      return update::Outcome{true, nullptr, {}};
    };
    Entry entry(std::move(o));
    EXPECT_EQ(entry.start({}), 0);
    EXPECT_TRUE(lockHeldDuringUpdate);
    EXPECT_EQ(gotDir, tmp_ / "data");
    EXPECT_EQ(gotVersion, "0.3.0");
    EXPECT_FALSE(entry.lockHeld());
    EXPECT_FALSE(fs::exists(tmp_ / "data/.lock"));
    // Nothing else of the program is set up in this run.
    EXPECT_FALSE(report::Enabled());
  }
  {
    Entry::Options o = options();
    std::promise<std::stop_token> checked;
    o.update = [&](const std::string&, const std::string&) {
      // The check sends out the stop token it was given, so the test can see when shutdown resets
      // the checks.
      auto checks = std::make_unique<update::Checks>([&](std::stop_token stop) { checked.set_value(stop); },
                                                     systemClock(), std::chrono::hours(12));
      return update::Outcome{false, std::move(checks), {}};
    };
    Entry entry(std::move(o));
    ASSERT_EQ(entry.start({}), std::nullopt);
    EXPECT_TRUE(entry.lockHeld());
    std::stop_token check = checked.get_future().get();
    EXPECT_FALSE(check.stop_requested());
    MainSteps steps;
    // Shutdown resets updateChecks_, after which the token that the check received is stopped.
    EXPECT_EQ(entry.mainRoutine(steps, {}), 0);
    EXPECT_TRUE(check.stop_requested());
  }
}

// A program that cannot run at all (no file server, no window runtime) ends with status 1 and a
// fatal line once the store is closed and the lock released.
TEST_F(EntryRun, ARunThatCannotStartEndsWithOneAfterTheShutdown) {
  Entry entry(options());
  ASSERT_EQ(entry.start({}), std::nullopt);
  bool closed = false;
  MainSteps steps;
  steps.closeStore = [&] {
    closed = true;
    return Status::Ok();
  };
  // A failed run, not a panic: it is written at fatal level after the shutdown, and the routine
  // returns 1.
  steps.run = [](const std::string&, std::stop_token) -> Status {
    return Error::wrap("could not start app", Error("provisioning failed: no room"));
  };
  Capture out(1, tmp_ / "stdout");
  EXPECT_EQ(entry.mainRoutine(steps, {}), 1);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(fs::exists(tmp_ / "data/.lock"));
  std::string log = readFile(tmp_ / "data/logs/app.log");
  EXPECT_NE(log.find("level=fatal msg=\"could not start app: provisioning failed: no room\""), std::string::npos)
      << log;
}

// Whether `stop` is requested within the bound (scaled by the suite's factor).
bool stoppedWithin(std::stop_token stop, std::chrono::milliseconds bound) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so the wait ends only at a stop or at the bound; stop_requested
  // then says which one it was.
  return cv.wait_for(lock, stop, testing::bound(bound), [] { return false; }) || stop.stop_requested();
}

// Prepare (the window's runtime) runs beside the store's opening: the runtime is spawned before
// the opening ends, either failing ends the other's wait and the program, and a termination
// signal ends both. What is left of the runtime ends before the store closes or the fatal line.
TEST_F(EntryRun, PrepareRunsBesideTheOpeningAndEitherEndsTheOther) {
  enum class Prep { Ready, Holds, Fails };
  enum class Open { OnceSpawned, FailsOnceSpawned, Holds, AtOnce };
  enum class Signal { None, WhileBothWait, WhilePrepareWaits };
  struct Case {
    std::string name;
    Prep prepare;
    Open open;
    Signal signal;
    int status;
    std::vector<std::string> journal;
    std::string fatalLine;  // in the log; empty: none
  };
  // Each case lists the journal in the order the steps must note it; where two threads both note,
  // the prepare step waits for openingEnded first, which fixes their order.
  const std::vector<Case> cases = {
      // The opening waits for the spawn: one after the other, it would never see it.
      {"the runtime is spawned before the opening ends",
       Prep::Ready,
       Open::OnceSpawned,
       Signal::None,
       0,
       {"opened", "run", "endPrepared", "closed"},
       ""},
      {"the opening fails while the runtime starts",
       Prep::Holds,
       Open::FailsOnceSpawned,
       Signal::None,
       1,
       {"opening failed", "prepare stopped", "endPrepared", "fatal: could not open db file: timeout"},
       ""},
      {"the runtime fails while the store opens",
       Prep::Fails,
       Open::Holds,
       Signal::None,
       1,
       {"prepare failed", "opening cut short", "endPrepared", "closed"},
       "level=fatal msg=\"could not start app: Electron did not report ready\""},
      {"a termination signal during the opening and the runtime's start",
       Prep::Holds,
       Open::Holds,
       Signal::WhileBothWait,
       0,
       {"opening cut short", "prepare stopped", "endPrepared", "closed"},
       ""},
      {"a termination signal during the runtime's start, the store open",
       Prep::Holds,
       Open::AtOnce,
       Signal::WhilePrepareWaits,
       0,
       {"opened", "prepare stopped", "endPrepared", "closed"},
       ""},
  };
  // The data directory is removed so each case starts with a fresh log and a free lock.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "data");
    std::mutex mu;
    std::vector<std::string> journal;
    auto note = [&](std::string what) {
      std::lock_guard lock(mu);
      journal.push_back(std::move(what));
    };
    Entry::Options o = options();
    // A fatal hook that returns instead of ending the process: mainRoutine returns 1 at once, with
    // no shutdown, so "closed" is missing from that case's journal and the lock stays.
    o.fatal = [&](const Error& e) { note("fatal: " + e.message()); };
    Entry entry(std::move(o));
    ASSERT_EQ(entry.start({}), std::nullopt);
    // The latches let the steps and the signal task see each other's progress across the prepare
    // thread and the main thread.
    testing::Latch spawned, prepareWaits, openingWaits, openingEnded;
    MainSteps steps;
    steps.prepare = [&](const std::string& dataDir, std::stop_token stop) -> Status {
      EXPECT_EQ(dataDir, tmp_ / "data");
      if (c.prepare == Prep::Fails) {
        note("prepare failed");
        return Error::wrap("could not start app", Error("Electron did not report ready"));
      }
      spawned.set();
      if (c.prepare == Prep::Ready) return Status::Ok();
      prepareWaits.set();
      // Returns at prepareStop, which comes from a termination signal or from endPrepare after a
      // failed opening, or otherwise after 10 s.
      const bool stopped = stoppedWithin(stop, 10s);
      // Noted after the opening's end, which a stop or a failure of either comes with.
      EXPECT_TRUE(openingEnded.waitFor(10s));
      note(stopped ? "prepare stopped" : "prepare ran out");
      return Status::Ok();
    };
    steps.endPrepared = [&] { note("endPrepared"); };
    steps.openStore = [&](const std::string&, std::stop_token stop) -> Status {
      Status outcome = Status::Ok();
      switch (c.open) {
        case Open::OnceSpawned:
        case Open::FailsOnceSpawned:
          // Waiting for the spawn works only if prepare runs beside the opening; if they ran one
          // after the other, this wait would time out with "no spawn seen".
          if (!spawned.waitFor(10s)) {
            note("no spawn seen");
            outcome = Error("no spawn seen");
          } else if (c.open == Open::FailsOnceSpawned) {
            note("opening failed");
            outcome = Error::wrap("could not open db file", Error("timeout"));
          } else {
            note("opened");
          }
          break;
        case Open::Holds:
          openingWaits.set();
          // A failed prepare stops openStop before returning, which ends this wait; so does a
          // termination signal through mainRoutine's callback.
          if (stoppedWithin(stop, 10s)) {
            note("opening cut short");
            outcome = Error("interrupted", ErrorDomain::Errno, ECANCELED);
          } else {
            note("opening ran out");
          }
          break;
        case Open::AtOnce:
          note("opened");
          break;
      }
      openingEnded.set();
      return outcome;
    };
    steps.run = [&](const std::string&, std::stop_token) {
      note("run");
      return Status::Ok();
    };
    steps.closeStore = [&] {
      note("closed");
      return Status::Ok();
    };
    std::stop_source stop;
    Task signal;
    // WhileBothWait stops while both steps wait; WhilePrepareWaits stops after the opening has
    // ended, while mainRoutine is joining prepare.
    if (c.signal != Signal::None) {
      signal = Task("signal", [&] {
        // While the runtime waits and the opening waits too, or once the store is open: a signal
        // before the opening begins skips it, which is not the case here.
        const bool waiting =
            prepareWaits.waitFor(10s) &&
            (c.signal == Signal::WhileBothWait ? openingWaits.waitFor(10s) : openingEnded.waitFor(10s));
        EXPECT_TRUE(waiting);
        stop.request_stop();
      });
    }
    int status = 0;
    {
      Capture out(1, tmp_ / "stdout");
      status = entry.mainRoutine(steps, stop.get_token());
      // Joining an empty Task is expected to return at once, for the cases without a signal.
      signal.join();
      std::string text = out.text();
      if (c.fatalLine.empty()) {
        EXPECT_EQ(text, "");
      }
    }
    EXPECT_EQ(status, c.status);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(journal, c.journal);
    }
    std::string log = readFile(tmp_ / "data/logs/app.log");
    if (c.fatalLine.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.fatalLine), std::string::npos) << log;
    }
    // The fatal end leaves the process at once, as today: the lock goes with the process.
    if (c.journal.back() == "closed") {
      // Only a path that reached the shutdown has removed the lock file.
      EXPECT_FALSE(fs::exists(tmp_ / "data/.lock"));
    }
    // Releases this case's log file before the next case removes the data directory.
    log::global().setSinks({1});
  }
}

// What the window is opened with and what app.info answers, from the build's settings.
TEST(EntryShell, ConfigurationForTheDataDirAndTheFileServer) {
  Json saved = *settings::current();
  settings::replace(settings::merged(Json{{"release_url", "https://releases.test"}}));
  // Settings are restored right after the call, so the replaced release_url reaches only this
  // configuration.
  Config c = shellConfig("/home/ann/.tessoruploader", "127.0.0.1:4711");
  settings::replace(saved);
  EXPECT_EQ(c.Title, "Tessor Uploader");
  EXPECT_EQ(c.URL, "http://127.0.0.1:4711/index.html");
  EXPECT_EQ(std::make_pair(c.Width, c.Height), std::make_pair(400, 640));
  EXPECT_FALSE(c.Debug);
  EXPECT_EQ(c.BasePath, "/home/ann/.tessoruploader");
  EXPECT_EQ(c.IconPath, "/home/ann/.tessoruploader/resources/icon.ico");
  EXPECT_EQ(c.Info, (Json{{"version", "0.3.0"},
                          {"channel", "beta"},
                          {"environment", "production"},
                          {"platform", "linux"},
                          {"arch", "amd64"},
                          {"downloadUrl", "https://releases.test/dl/tessoruploader/beta/linux/amd64"},
                          {"latestReleaseUrl", "https://releases.test/api/v1/releases/tessoruploader/beta/latest"}}));
}

}  // namespace
}  // namespace tessor::app
