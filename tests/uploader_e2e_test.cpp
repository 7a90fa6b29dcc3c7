// The uploader program itself, started with HOME pointed at a temporary folder and the
// error-reporting service stood in for on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json.h"
#include "platform/platform.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/raw_connection.h"
#include "testing/report_server.h"
#include "testing/silent_peer.h"

namespace tessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using testing::modeOf;
using testing::readFile;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// One started program with its output kept in files.
class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& env, const std::string& outDir, int n)
      : out_(outDir + "/stdout." + std::to_string(n)),
        err_(outDir + "/stderr." + std::to_string(n)),
        child_(testing::ChildOptions{{binary}, env, out_, err_}) {
    if (!child_.started()) ADD_FAILURE() << "could not start " << binary << ": " << child_.error();
  }

  pid_t pid() const { return child_.pid(); }
  void signal(int sig) { child_.signal(sig); }
  // The exit status, or 128 + the signal that ended it; nothing while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds bound) { return child_.waitExit(bound); }
  bool endsWithin(std::chrono::milliseconds d) { return child_.endsWithin(d); }

  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_;
  std::string err_;
  testing::Child child_;
};

// The inode a process's descriptor on `path` (or on what was unlinked from there) refers to.
std::set<ino_t> inodesOpenedBy(pid_t pid, const std::string& path) {
  std::set<ino_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    std::string target = fs::read_symlink(entry.path(), lec).string();
    if (lec || target.rfind(path, 0) != 0) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) out.insert(st.st_ino);
  }
  return out;
}

// The processes among `pids` that hold a write flock on a file opened from `path` (the file at
// the path now, or one unlinked from it), read from /proc/locks, which does not disturb them.
std::vector<pid_t> lockHolders(const std::vector<pid_t>& pids, const std::string& path) {
  std::map<pid_t, std::set<ino_t>> locked;
  for (const auto& f : testing::writeFlocks()) locked[f.pid].insert(f.inode);
  std::vector<pid_t> holders;
  for (pid_t pid : pids) {
    for (ino_t ino : inodesOpenedBy(pid, path)) {
      if (locked[pid].count(ino)) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

// An exclusive flock on a file, taken by the test as another process would hold it.
class HeldFlock {
 public:
  explicit HeldFlock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldFlock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFlock(const HeldFlock&) = delete;
  HeldFlock& operator=(const HeldFlock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

using testing::SilentPeer;

// The processes other than this one whose command line or environment names `path`: what a
// program started from a test's home left running.
std::vector<pid_t> processesNaming(const std::string& path) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    if (readFile(it->path() / "cmdline").find(path) != std::string::npos ||
        readFile(it->path() / "environ").find(path) != std::string::npos)
      found.push_back(pid);
  }
  return found;
}

class Uploader : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/home");
    ::umask(022);
    server_.start();
    writeSettings(Json{{"sentry_dsn", server_.dsn()}});
    testing::TestPki::writeFile(root_, "roots.pem", testing::sharedPki().root().certPem);
  }
  void TearDown() override { processes_.clear(); }

  // Opening the store sets up the service-API connection, whose trust comes from the web site's
  // chain: the report stand-in's TLS chain serves as that site. The API host itself is only
  // dialled lazily.
  void writeSettings(Json settings) {
    if (!settings.contains("sentry_dsn")) settings["sentry_dsn"] = server_.dsn();
    if (!settings.contains("cert_source_address")) settings["cert_source_address"] = server_.address();
    if (!settings.contains("api_address")) settings["api_address"] = "127.0.0.1:1";
    fs::remove_all(settingsPath());
    std::ofstream(settingsPath()) << dumpJson(settings);
  }
  std::string settingsPath() const { return root_ + "/settings.json"; }

  std::vector<std::string> env(const std::string& settings) const {
    return testing::Child::programEnvironment({"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin",
                                               "TESSOR_SETTINGS=" + settings, "SSL_CERT_FILE=" + root_ + "/roots.pem"});
  }

  // `settings`: the settings file to name instead of the test's own.
  Process& start(const std::string& binary = TESSOR_UPLOADER_BINARY, const std::string& settings = {}) {
    processes_.push_back(std::make_unique<Process>(binary, env(settings.empty() ? settingsPath() : settings), root_,
                                                   static_cast<int>(processes_.size())));
    return *processes_.back();
  }

  std::string dataDir() const { return root_ + "/home/.tessoruploader"; }
  std::string lockPath() const { return dataDir() + "/.lock"; }
  std::string logPath() const { return dataDir() + "/logs/app.log"; }
  std::string storePath() const { return dataDir() + "/db/data"; }

  // What the program does raises no event another process could wait on (it gives no sign at
  // warning level, and taking a flock or opening a file tells no one), so this looks between
  // short waits on the process's end (which cut the wait short when it ends first), within a
  // bound. False when the process ended first or the bound ran out.
  bool waitUntil(Process& p, const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
    auto deadline = Steady::now() + tessor::testing::bound(bound);
    while (Steady::now() < deadline) {
      if (condition()) return true;
      if (p.endsWithin(10ms)) return condition();
    }
    return false;
  }
  bool holds(Process& p, const std::string& path) { return lockHolders({p.pid()}, path).size() == 1; }
  bool waitForHolder(Process& p, std::chrono::milliseconds bound = 10s) {
    return waitUntil(
        p, [&] { return holds(p, lockPath()); }, bound);
  }
  // The store is opened once its file is there and locked by the process.
  bool waitForStore(Process& p, std::chrono::milliseconds bound = 10s) {
    return waitUntil(
        p, [&] { return holds(p, lockPath()) && holds(p, storePath()); }, bound);
  }

  // Samples the lock's holders among `pids` until all of `running` but one have ended (those
  // are taken out of it), within a bound; the most holders seen at once.
  size_t mostHoldersUntilOneIsLeft(std::vector<Process*>& running, const std::vector<pid_t>& pids) {
    size_t most = 0;
    auto deadline = Steady::now() + tessor::testing::bound(20s);
    while (running.size() > 1 && Steady::now() < deadline) {
      most = std::max(most, lockHolders(pids, lockPath()).size());
      std::erase_if(running, [](Process* p) { return p->endsWithin(0ms); });
      if (!running.empty()) running.front()->endsWithin(10ms);
    }
    return most;
  }

  testing::TempDir tmp_{"tessor-e2e"};
  const std::string root_ = tmp_.path();
  testing::ReportServer server_;
  std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(Uploader, StartMakesItsFilesAndEachTerminationSignalEndsItCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    Process& p = start();
    ASSERT_TRUE(waitForStore(p)) << p.err();
    EXPECT_EQ(modeOf(dataDir()), 0755u);
    EXPECT_EQ(modeOf(dataDir() + "/logs"), 0755u);
    EXPECT_EQ(modeOf(logPath()), 0644u);
    EXPECT_EQ(modeOf(lockPath()), 0600u);
    EXPECT_EQ(modeOf(dataDir() + "/db"), 0700u);
    EXPECT_EQ(modeOf(dataDir() + "/db/data"), 0600u);
    p.signal(sig);
    EXPECT_EQ(p.waitExit(10s), 0);
    EXPECT_FALSE(fs::exists(lockPath()));
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
  }
  EXPECT_EQ(readFile(logPath()), "");  // nothing at warning or above happened
  EXPECT_TRUE(server_.requests().empty());
}

// Without the web site's chain there is no trust for the service API, so the program does not
// start: the store's opening fails, is reported, and the process ends with status 1.
TEST_F(Uploader, UnreachableCertificateSourceEndsStartWithStatusOne) {
  writeSettings(Json{{"sentry_dsn", server_.dsn()}, {"cert_source_address", "127.0.0.1:1"}});
  Process& p = start();
  EXPECT_EQ(p.waitExit(20s), 1);
  EXPECT_NE(readFile(logPath()).find("could not fetch certs"), std::string::npos) << readFile(logPath());
  EXPECT_TRUE(server_.waitForEvents(1));
}

TEST_F(Uploader, LogIsAppendedAcrossRunsAndInformationLinesStayOut) {
  fs::create_directories(dataDir() + "/logs");
  const std::string earlier = "time=\"2026-01-01T00:00:00Z\" level=warning msg=\"from an earlier run\"\n";
  std::ofstream(logPath()) << earlier;
  // A DSN that cannot be used only gives an information line ("Sentry initialization failed").
  writeSettings(Json{{"sentry_dsn", "not a dsn"}});
  for (int run = 0; run < 2; ++run) {
    Process& p = start();
    ASSERT_TRUE(waitForHolder(p)) << p.err();
    // A second start meanwhile writes its lock error at information level too.
    Process& second = start();
    EXPECT_EQ(second.waitExit(15s), 1);
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(10s), 0);
    EXPECT_EQ(p.out() + second.out(), "");
  }
  EXPECT_EQ(readFile(logPath()), earlier);
}

TEST_F(Uploader, SecondInstanceGivesUpAfterAboutThreeSecondsAndLeavesTheFirstAlone) {
  Process& first = start();
  ASSERT_TRUE(waitForHolder(first)) << first.err();
  struct stat before {};
  ASSERT_EQ(::stat(lockPath().c_str(), &before), 0);

  auto started = Steady::now();
  Process& second = start();
  EXPECT_EQ(second.waitExit(15s), 1);
  auto took = Steady::now() - started;
  // Four attempts a second apart: the first at once, the last three seconds later. The upper end
  // only shows that it gave up rather than going on trying: a busy machine may take seconds to
  // start a program at all.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, tessor::testing::bound(10s));
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(second.err(), "");

  struct stat after {};
  ASSERT_EQ(::stat(lockPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(lockHolders({first.pid(), second.pid()}, lockPath()), std::vector<pid_t>{first.pid()});
  EXPECT_FALSE(first.endsWithin(0ms));

  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(10s), 0);
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(Uploader, LockLeftByAKilledInstanceIsTakenByTheNextStart) {
  Process& killed = start();
  ASSERT_TRUE(waitForHolder(killed)) << killed.err();
  killed.signal(SIGKILL);
  EXPECT_EQ(killed.waitExit(10s), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(lockPath()));
  struct stat left {};
  ASSERT_EQ(::stat(lockPath().c_str(), &left), 0);

  Process& next = start();
  ASSERT_TRUE(waitForHolder(next)) << next.err();
  struct stat taken {};
  ASSERT_EQ(::stat(lockPath().c_str(), &taken), 0);
  EXPECT_EQ(taken.st_ino, left.st_ino);  // the file that was left, not a new one
  next.signal(SIGTERM);
  EXPECT_EQ(next.waitExit(10s), 0);
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(Uploader, RacingStartsNeverGiveTwoHolders) {
  std::vector<Process*> racers;
  for (int i = 0; i < 3; ++i) racers.push_back(&start());
  std::vector<pid_t> pids;
  for (auto* p : racers) pids.push_back(p->pid());

  std::vector<Process*> running(racers);
  EXPECT_LE(mostHoldersUntilOneIsLeft(running, pids), 1u);
  ASSERT_EQ(running.size(), 1u) << racers[0]->err() << racers[1]->err() << racers[2]->err();
  Process* winner = running.front();
  for (auto* p : racers) {
    if (p != winner) {
      EXPECT_EQ(p->waitExit(1s), 1);
    }
  }
  ASSERT_TRUE(waitForHolder(*winner));

  winner->signal(SIGTERM);
  EXPECT_EQ(winner->waitExit(10s), 0);
  EXPECT_FALSE(fs::exists(lockPath()));

  // The holder lets go while two newcomers are trying: one of them takes over, the other gives up,
  // and at no time do two hold a lock on a file opened from the lock's path. The holder here is
  // this test with the program's own lock, so its release falls inside the newcomers' three
  // seconds of attempts however slowly the machine runs (an uploader ending on a busy machine can
  // take longer than that, and then both give up, as they should).
  platform::FileLock holder(lockPath());
  ASSERT_TRUE(holder.tryLock().ok());
  Process& a = start();
  Process& b = start();
  pids = {::getpid(), a.pid(), b.pid()};
  ASSERT_TRUE(holder.unlockAndRemove().ok());
  running = {&a, &b};
  EXPECT_LE(mostHoldersUntilOneIsLeft(running, pids), 1u);
  ASSERT_EQ(running.size(), 1u) << a.err() << b.err();
  Process* other = running.front() == &a ? &b : &a;
  EXPECT_EQ(other->waitExit(1s), 1);
  ASSERT_TRUE(waitForHolder(*running.front()));
  running.front()->signal(SIGTERM);
  EXPECT_EQ(running.front()->waitExit(10s), 0);
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(Uploader, FatalStartFailureIsReportedBeforeTheProcessEnds) {
  Process& p = start(TESSOR_FATAL_START_BINARY);
  ASSERT_EQ(p.waitExit(15s), 1);
  // No waiting here: the report was out before the process ended.
  auto events = server_.events();
  ASSERT_EQ(events.size(), 1u);
  const std::string message = "could not open db file: open " + dataDir() + "/db/data: timeout";
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["exception"]["values"].back()["value"], message);
  EXPECT_EQ(events[0]["release"], "0.3.0");
  EXPECT_EQ(events[0]["environment"], "production");

  std::string out = p.out();
  std::string log = readFile(logPath());
  EXPECT_EQ(count(out, "level=fatal"), 1u) << out;
  EXPECT_EQ(count(log, "level=fatal"), 1u) << log;
  EXPECT_NE(log.find("msg=\"" + message + "\""), std::string::npos) << log;
  EXPECT_EQ(out, log);

  // Nothing it left behind stands in the way of the next start.
  Process& next = start();
  ASSERT_TRUE(waitForHolder(next)) << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.waitExit(10s), 0);
  EXPECT_EQ(count(readFile(logPath()), "level=fatal"), 1u);
}

// The window's runtime starts beside the store's opening; an opening that fails, at once or once
// the runtime has been spawned, ends it before the fatal line: one fatal line, status 1, and
// nothing started from the data directory is left running.
TEST_F(Uploader, AFailedOpeningEndsTheRuntimeStartedBesideIt) {
  struct Case {
    const char* name;
    std::string binary;
  };
  const Case cases[] = {{"the opening fails at once", TESSOR_FATAL_START_BINARY},
                        {"the opening fails once the runtime is spawned", TESSOR_FATAL_ONCE_SPAWNED_BINARY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    Process& p = start(c.binary);
    ASSERT_EQ(p.waitExit(60s), 1) << p.out() << p.err();
    const std::string log = readFile(logPath());
    EXPECT_EQ(count(log, "level=fatal"), 1u) << log;
    EXPECT_NE(log.find("msg=\"could not open db file: open " + dataDir() + "/db/data: timeout\""), std::string::npos)
        << log;
    EXPECT_EQ(count(log, "level=error"), 0u) << log;
    EXPECT_EQ(processesNaming(root_), std::vector<pid_t>{});
  }
}

TEST_F(Uploader, UnusableDataDirIsToldOnStandardErrorAndLeavesNothingBehind) {
  std::ofstream(dataDir()) << "a file where the data directory should be";
  Process& p = start();
  EXPECT_EQ(p.waitExit(15s), 1);
  std::string err = p.err();
  EXPECT_NE(err.find("msg=\"could not make data dir: mkdir " + dataDir() + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"could not create log dir: mkdir " + dataDir()), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"could not open log file (" + logPath() + "): "), std::string::npos) << err;
  EXPECT_EQ(readFile(dataDir()), "a file where the data directory should be");

  fs::remove(dataDir());
  Process& next = start();
  ASSERT_TRUE(waitForHolder(next)) << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.waitExit(10s), 0);
}

// Each wait of the start-up ends at a termination signal as a stop while running does: the lock
// released and removed, status 0, and nothing logged or reported. The fetch's own bound (30 s)
// is far above the bound of the process's end here; the store's lock wait (5 s), had it run
// out, would have ended in a fatal failure with status 1.
TEST_F(Uploader, TerminationSignalEndsEachStartUpWaitCleanly) {
  // Whether the process is in the wait; it keeps what holds the wait up.
  using Waiting = std::function<bool(Process&)>;
  struct Case {
    std::string name;
    std::function<Waiting()> setUp;
    bool ownLock;  // whether the process holds the single-instance lock during the wait
  };
  const std::vector<Case> cases = {
      {"certificate source that never answers",
       [&]() -> Waiting {
         auto peer = std::make_shared<SilentPeer>();
         writeSettings(Json{{"cert_source_address", peer->address()}});
         // The program's connection: it is past the store's lock and in the handshake.
         return [peer](Process&) { return peer->acceptWithin(10ms); };
       },
       true},
      {"store file locked by someone else",
       [&]() -> Waiting {
         fs::create_directories(dataDir() + "/db");
         auto lock = std::make_shared<HeldFlock>(storePath());
         EXPECT_TRUE(lock->held());
         return
             [this, lock](Process& p) { return holds(p, lockPath()) && !inodesOpenedBy(p.pid(), storePath()).empty(); };
       },
       true},
      {"single-instance lock held by another instance",
       [&]() -> Waiting {
         fs::create_directories(dataDir());
         auto lock = std::make_shared<HeldFlock>(lockPath());
         EXPECT_TRUE(lock->held());
         // The log is opened just before the lock's first attempt; the attempts go on for 3 s.
         return [this, lock](Process& p) { return !inodesOpenedBy(p.pid(), logPath()).empty(); };
       },
       false},
      {"settings file that is a FIFO, while another instance holds the lock",
       [&]() -> Waiting {
         fs::create_directories(dataDir());
         auto lock = std::make_shared<HeldFlock>(lockPath());
         EXPECT_TRUE(lock->held());
         fs::remove(settingsPath());
         EXPECT_EQ(::mkfifo(settingsPath().c_str(), 0600), 0);
         return [this, lock](Process& p) {
           return p.out().find("is not a regular file") != std::string::npos &&
                  !inodesOpenedBy(p.pid(), logPath()).empty();
         };
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    writeSettings(Json::object());
    Waiting waiting = c.setUp();
    Process& p = start();
    ASSERT_TRUE(waitUntil(p, [&] { return waiting(p); })) << p.out() << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(10s), 0) << p.out() << p.err();
    if (c.ownLock) {
      EXPECT_FALSE(fs::exists(lockPath()));
    } else {
      EXPECT_TRUE(fs::exists(lockPath()));  // the other holder's, untouched
    }
    EXPECT_EQ(readFile(logPath()), "");  // no fatal line, nothing at warning or above
    EXPECT_EQ(p.err(), "");
  }
  EXPECT_TRUE(server_.requests().empty());  // no report: a stop is no failure
}

// The window's runtime starts beside the store's opening: a termination signal that comes while
// the opening waits and the runtime has been spawned ends both, with status 0, the lock removed,
// nothing logged, and nothing started from the data directory left running.
TEST_F(Uploader, TerminationSignalDuringTheOpeningEndsTheRuntimeStartedBesideIt) {
  // The opening waits on the certificate fetch (bounded at 30 s), far longer than the runtime's
  // spawn; a store lock held by someone else would give it only 5 s.
  SilentPeer peer;
  writeSettings(Json{{"cert_source_address", peer.address()}});
  Process& p = start();
  bool fetching = false;
  ASSERT_TRUE(waitUntil(p,
                        [&] {
                          fetching = fetching || peer.acceptWithin(10ms);
                          return fetching && !testing::descendantsOf(p.pid()).empty();
                        }))
      << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(30s), 0) << p.out() << p.err();
  EXPECT_FALSE(fs::exists(lockPath()));
  EXPECT_EQ(readFile(logPath()), "");
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(processesNaming(root_), std::vector<pid_t>{});
  EXPECT_TRUE(server_.requests().empty());
}

// The loopback ports the process listens on (its own sockets in /proc/PID/net/tcp).
std::vector<int> listeningPorts(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    std::string target = fs::read_symlink(entry.path(), lec).string();
    if (!lec && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.rfind("0100007F:", 0) == 0 && sockets.count(inode))
      ports.push_back(std::stoi(local.substr(9), nullptr, 16));
  }
  return ports;
}

// The answer to GET / on a loopback port, read to the server's close; empty when the server has
// not closed within a short bound (the bridge's own port says nothing to an HTTP request).
std::string getRoot(int port) {
  tessor::testing::RawConnection c(port);
  if (!c.connected() ||
      !c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"))
    return "";
  return c.closedWithin(tessor::testing::bound(1s)) ? c.received() : "";
}

// The page's file server needs neither the store nor the service: it serves the page while the
// opening still waits on the certificate fetch, and the termination signal ends it with the rest.
TEST_F(Uploader, ThePagesFileServerAnswersWhileTheStoreOpens) {
  SilentPeer peer;
  writeSettings(Json{{"cert_source_address", peer.address()}});
  Process& p = start();
  bool fetching = false;
  std::string page;
  ASSERT_TRUE(waitUntil(p,
                        [&] {
                          fetching = fetching || peer.acceptWithin(10ms);
                          if (!fetching) return false;
                          for (int port : listeningPorts(p.pid())) {
                            std::string answer = getRoot(port);
                            if (answer.rfind("HTTP/1.1 200", 0) == 0) page = answer;
                          }
                          return !page.empty();
                        }))
      << p.out() << p.err();
  EXPECT_NE(page.find("<title>Tessor Uploader</title>"), std::string::npos) << page.substr(0, 400);
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(30s), 0) << p.out() << p.err();
  EXPECT_FALSE(fs::exists(lockPath()));
  EXPECT_EQ(readFile(logPath()), "");
  EXPECT_EQ(processesNaming(root_), std::vector<pid_t>{});
}

// A settings file that cannot be one is told in a line and the built-in settings serve, as for
// one that is not JSON; nothing waits on it or reads it without end. Another instance holds the
// lock here, so that the built-in hosts are never dialled: each start ends with status 1.
TEST_F(Uploader, SettingsFileThatIsNoRegularFileOrTooLargeIsToldAndNotRead) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the path to name in TESSOR_SETTINGS
    std::string says;
  };
  const std::vector<Case> cases = {
      {"FIFO",
       [&] {
         std::string path = root_ + "/fifo.json";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       "is not a regular file"},
      {"endless device", [] { return std::string("/dev/zero"); }, "is not a regular file"},
      {"directory",
       [&] {
         fs::create_directories(root_ + "/dir.json");
         return root_ + "/dir.json";
       },
       "is not a regular file"},
      {"file of 64 MiB",
       [&] {
         std::string path = root_ + "/large.json";
         std::ofstream(path) << "{}";
         fs::resize_file(path, size_t{64} << 20);  // sparse: no disk is used
         return path;
       },
       "is larger than 1048576 bytes"},
  };
  fs::create_directories(dataDir());
  HeldFlock other(lockPath());
  ASSERT_TRUE(other.held());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    Process& p = start(TESSOR_UPLOADER_BINARY, path);
    EXPECT_EQ(p.waitExit(15s), 1) << p.out() << p.err();
    EXPECT_NE(p.out().find("level=warning msg=\"settings file " + path + " " + c.says + "\""), std::string::npos)
        << p.out();
    EXPECT_EQ(p.err(), "");
  }
  EXPECT_TRUE(fs::exists(lockPath()));
}

// A lock that cannot be had for any reason but another holder is the user's to mend: it is
// told at warning level, and start-up ends with status 1.
TEST_F(Uploader, LockThatCannotBeHadIsToldAndEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"directory", [&] { fs::create_directories(lockPath()); }, "Is a directory"},
      {"symbolic link to itself", [&] { fs::create_symlink(lockPath(), lockPath()); },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    fs::create_directories(dataDir());
    c.make();
    Process& p = start();
    EXPECT_EQ(p.waitExit(15s), 1) << p.out() << p.err();
    const std::string line = "level=warning msg=\"lock file error: open " + lockPath() + ": " + c.cause + "\"";
    EXPECT_NE(p.out().find(line), std::string::npos) << p.out();
    EXPECT_NE(readFile(logPath()).find(line), std::string::npos) << readFile(logPath());
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tessor
