#include "ostrel/ostrel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ostrel/test_peer_test.h"
#include "testing/latch.h"

namespace tessor::ostrel {
namespace {

using testing::kLineBound;
using testing::NoProvisioner;
using testing::PeerExecuter;
using testing::TestPeer;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records the bridge's own events as listeners see them.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  void watch(Ostrel& b) {
    for (const char* name : {"app.close", "app.crash", "app.no.accept", "app.too.many.accept", "app.error.accept"}) {
      b.On(name, [this](Event e) {
        std::lock_guard lock(mu);
        names.push_back(e.name);
        cv.notify_all();
        return false;
      });
    }
  }
  bool waitFor(const std::string& name) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLineBound, [&] { return std::find(names.begin(), names.end(), name) != names.end(); });
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mu);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

// A stand-in for the Electron executable: a bash script that connects back to the address it is
// given with the token it reads, as the bridge script does, from the descriptor its environment
// names, and then closes. Its mode is the first switch:
//   serve        reads lines until the connection ends
//   crash        exits with status 3 after reporting ready
//   quit         announces that it quits, then reads lines
//   ignore-term  as serve, but ignores SIGTERM
//   last-words   as ignore-term, and once its connection has ended it writes a last line to each
//                stream, the one to standard output without a line end, and exits with status 0
//   fail         writes why to standard error and exits with status 1 before it connects
// Before it connects it writes its arguments, its environment, its standard input, whether the
// descriptor named by its third switch is open, and its pid, next to the output path given as its
// second switch, and a line to each stream, the one to standard output without a line end.
constexpr const char* kFakeElectron = R"(#!/bin/bash
main=$1; addr=$2; mode=$4; out=$5; fd=$6
read -r token <&"$OSTREL_PEER_TOKEN_FD"
exec {OSTREL_PEER_TOKEN_FD}<&-
printf '%s\n' "$@" > "$out.args"
tr '\0' '\n' < /proc/$$/environ > "$out.environ"
readlink /proc/$$/fd/0 > "$out.stdin"
if [ -e /proc/$$/fd/$fd ]; then echo open > "$out.fd"; else echo closed > "$out.fd"; fi
case $mode in ignore-term|last-words) trap '' TERM;; esac
echo $$ > "$out.pid"
echo "hello out"; echo "hello err" >&2; printf 'no line end'
if [ "$mode" = fail ]; then
  echo "first of it" >&2; echo >&2; printf 'the browser is missing' >&2; exit 1
fi
exec 3<>"/dev/tcp/${addr%:*}/${addr##*:}" || exit 9
printf '{"name":"app.peer.token","targetID":"app","token":"%s"}\n' "$token" >&3
printf '{"name":"app.event.ready","targetID":"app","supported":{"notification":false}}\n' >&3
case $mode in
  crash) exit 3;;
  quit) printf '{"name":"app.cmd.quit","targetID":"app","data":{"event":{}}}\n' >&3;;
esac
while read -r line <&3; do :; done
if [ "$mode" = last-words ]; then echo "last err" >&2; printf '\nlast out'; fi
)";

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    exe_ = dir_ + "/electron";
    std::ofstream(exe_) << kFakeElectron;
    ::chmod(exe_.c_str(), 0755);
    std::ofstream(dir_ + "/main.js") << "";
    // A descriptor without close-on-exec, which the child must still not get; above the ones
    // the child is handed.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    leaked_ = ::fcntl(null, F_DUPFD, 10);
    ::close(null);
    logPath_ = dir_ + "/log";
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    logger_.setSinks({fd}, {fd});
  }
  void TearDown() override {
    ::close(leaked_);
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Ostrel> make(const std::string& mode, Options o = {}, std::string exe = {}) {
    o.electronSwitches = {mode, dir_ + "/out", std::to_string(leaked_)};
    if (o.terminateTimeout.count() == 0) o.terminateTimeout = std::chrono::seconds(10);
    Paths p;
    p.appExecutable = exe.empty() ? exe_ : exe;
    p.ostrelApplication = dir_ + "/main.js";
    auto [b, s] = Ostrel::New(o, testing::fixedPaths(p), logger_);
    EXPECT_TRUE(s.ok());
    b->SetProvisioner(std::make_shared<NoProvisioner>());
    events_.watch(*b);
    return std::move(b);
  }
  // The child's pid, which it writes before it connects.
  pid_t childPid() { return static_cast<pid_t>(std::stol(readFile(dir_ + "/out.pid"))); }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::string dir_, exe_, logPath_;
  int leaked_ = -1;
  log::Logger logger_{log::Level::Debug};
  Events events_;
};

TEST_F(ProcessTest, StartsElectronWithItsArgumentsAndEndsItWithTheBridge) {
  auto b = make("serve");
  ASSERT_TRUE(b->Start().ok());
  EXPECT_EQ(b->supported()->notification, false);
  const std::string args = readFile(dir_ + "/out.args");
  EXPECT_EQ(args, fmt::format("{}/main.js\n{}\nfalse\nserve\n{}/out\n{}\n", dir_, b->address(), dir_, leaked_));
  EXPECT_EQ(b->address().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(readFile(dir_ + "/out.stdin"), "/dev/null\n");
  EXPECT_EQ(readFile(dir_ + "/out.fd"), "closed\n");
  pid_t pid = childPid();
  const std::string token = b->PeerToken();
  ASSERT_EQ(token.size(), 64u);
  // The child identified itself (Start returned ready) with a token that is in neither its
  // environment nor its arguments, where other processes could read it.
  const std::string environ = readFile(dir_ + "/out.environ");
  EXPECT_NE(environ.find("\nOSTREL_PEER_TOKEN_FD=3\n"), std::string::npos) << environ;
  EXPECT_EQ(environ.find(token), std::string::npos) << "the peer token is in the child's environment";
  EXPECT_EQ(args.find(token), std::string::npos);

  b->Stop();
  b->Wait();  // returns once the process has ended and been reaped
  EXPECT_TRUE(gone(pid));
  b->Close();
  b.reset();
  EXPECT_TRUE(events_.waitFor("app.close"));
  EXPECT_FALSE(events_.has("app.crash"));
  const std::string log = readFile(logPath_);
  EXPECT_NE(log.find("msg=\"Stdout says: hello out\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Stderr says: hello err\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"Stdout says: no line end\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"App has closed\""), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << "the peer token reached the log";
  // Electron ending because it was asked to, and the acceptor ending at the close, are no errors.
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

// The bridge stops, and Electron ends before the watcher has looked at the stop (a slow machine):
// the end still counts as the one asked for.
TEST_F(ProcessTest, AnEndAfterTheStopIsTheOneAskedForHoweverLateTheWatcherLooks) {
  tessor::testing::Latch release;
  auto b = make("serve");
  b->SetWatcherStartHook([&] { EXPECT_TRUE(release.waitFor(kLineBound)); });
  ASSERT_TRUE(b->Start().ok());
  pid_t pid = childPid();
  platform::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(ended.valid());
  b->Stop();
  // Ended the instant it was told to, by a signal, as the runtime does.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  pollfd p{ended.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLineBound).count())), 1);
  release.set();
  b->Wait();
  b->Close();
  b.reset();
  EXPECT_TRUE(events_.waitFor("app.close"));
  const std::string log = readFile(logPath_);
  EXPECT_NE(log.find(fmt::format("level=debug msg=\"'{}' exited with code: -1\"", exe_)), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

// What Electron writes while it ends, after the bridge has begun to close, is read to the end of
// both streams and logged, an unterminated last line included.
TEST_F(ProcessTest, WhatElectronWritesAsItEndsIsLogged) {
  auto b = make("last-words");
  ASSERT_TRUE(b->Start().ok());
  b->Close();  // without waiting first: the close itself waits for the output
  const std::string log = readFile(logPath_);
  EXPECT_NE(log.find("msg=\"Stderr says: last err\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"Stdout says: last out\""), std::string::npos) << log;
  EXPECT_TRUE(events_.waitFor("app.close"));
}

// Electron that ends before it reports ready leaves its reason: its exit status and the last lines
// of its standard error, logged at error level too.
TEST_F(ProcessTest, ElectronEndingBeforeReadyLeavesItsReason) {
  auto b = make("fail");
  ASSERT_TRUE(b->Start().ok());
  b->Wait();
  EXPECT_FALSE(b->supported());
  EXPECT_FALSE(b->GetDock());
  const std::string lines = "hello err; first of it; the browser is missing";
  auto reason = b->EndReason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->message(), fmt::format("'{}' exited with code: 1: {}", exe_, lines));
  b.reset();
  EXPECT_TRUE(events_.waitFor("app.crash"));
  const std::string log = readFile(logPath_);
  EXPECT_NE(log.find(fmt::format("level=error msg=\"Electron's last error output: {}\"", lines)), std::string::npos)
      << log;
}

// Node reads its arguments as UTF-8 and loses any other byte, so the runtime's launcher refuses a
// path that holds one with a line that says so, and that line is the reason of the bridge's end.
TEST_F(ProcessTest, TheRuntimeRefusesAPathThatIsNotUTF8WithItsReason) {
  const std::string folder = dir_ + "/lat\xE9";
  std::filesystem::create_directories(folder);
  const std::string launcher = folder + "/electron";
  std::filesystem::copy_file(std::string(TESSOR_SOURCE_DIR) + "/ostrel/runtime/bin/electron", launcher);
  ::chmod(launcher.c_str(), 0755);
  auto b = make("serve", {}, launcher);
  ASSERT_TRUE(b->Start().ok());
  b->Wait();
  ASSERT_TRUE(b->EndReason());
  EXPECT_EQ(b->EndReason()->message(),
            fmt::format("'{}' exited with code: 1: electron: the path {} holds bytes that are not UTF-8, which Node "
                        "cannot open",
                        launcher, folder));
}

TEST_F(ProcessTest, ElectronEndingByItselfIsACrashAndStopsTheBridge) {
  auto b = make("crash");
  ASSERT_TRUE(b->Start().ok());
  b->Wait();
  EXPECT_TRUE(b->runContext().done());
  auto w = b->NewWindow("http://127.0.0.1:1/", {});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->Create().error().message(), "context canceled");
  ASSERT_TRUE(events_.waitFor("app.crash"));
  b.reset();
  const std::string log = readFile(logPath_);
  EXPECT_NE(log.find(fmt::format("msg=\"'{}' exited with code: 3\"", exe_)), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"App has crashed\""), std::string::npos);
}

TEST_F(ProcessTest, ElectronAnnouncingItsQuitStopsTheBridge) {
  auto b = make("quit");
  ASSERT_TRUE(b->Start().ok());
  b->Wait();
  b.reset();
  EXPECT_TRUE(events_.waitFor("app.close"));
}

TEST_F(ProcessTest, AProcessThatIgnoresTheRequestToEndIsKilled) {
  Options o;
  o.terminateTimeout = std::chrono::milliseconds(50);
  auto b = make("ignore-term", o);
  ASSERT_TRUE(b->Start().ok());
  pid_t pid = childPid();
  b->Stop();
  b->Wait();
  EXPECT_TRUE(gone(pid));
  b.reset();
  // Asked to end and made to: the end the user asked for, whatever the machine's speed.
  const std::string log = readFile(logPath_);
  EXPECT_NE(log.find(fmt::format("level=debug msg=\"'{}' exited with code: -1\"", exe_)), std::string::npos) << log;
  EXPECT_NE(log.find("did not end within 50ms of being asked and was killed"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

TEST_F(ProcessTest, AMissingExecutableFailsTheStartAndStopsTheBridge) {
  const std::string missing = dir_ + "/none/electron";
  auto b = make("serve", {}, missing);
  Status s = b->Start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            fmt::format("executing failed: executing cmd failed: executer failed: starting cmd {} {}/main.js {} false "
                        "serve {}/out {} failed: fork/exec {}: No such file or directory",
                        missing, dir_, b->address(), dir_, leaked_, missing));
  b->Wait();
  auto w = b->NewWindow("http://127.0.0.1:1/", {});
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Show().ok());
  EXPECT_FALSE(b->Quit().ok());
}

TEST(OstrelTest, AFailedProvisioningFailsTheStartAndStopsTheBridge) {
  struct Failing : Provisioner {
    Status Provision(const Context&, const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const Paths&) override {
      return Error("no space left");
    }
  };
  auto [b, made] = Ostrel::New({}, testing::fixedPaths({}));
  ASSERT_TRUE(made.ok());
  b->SetProvisioner(std::make_shared<Failing>());
  Status s = b->Start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "provisioning failed: no space left");
  b->Wait();
  EXPECT_TRUE(b->address().empty());
}

TEST(OstrelTest, CommandsFailWhileThereIsNoConnection) {
  auto [b, made] = Ostrel::New({}, testing::fixedPaths({}));
  auto w = b->NewWindow("http://127.0.0.1:1/", {});
  ASSERT_TRUE(w.ok());
  for (Status s : {(*w)->Create(), (*w)->Log("x"), (*w)->SendMessage(1), (*w)->session()->FlushStorage(), b->Quit()}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "no connection to Electron");
  }
}

TEST(OstrelTest, PathsThatCannotBeComputedFailTheBridgesMaking) {
  auto [b, made] = Ostrel::New(
      {}, [](const std::string&, const std::string&, const Options&) -> Result<Paths> { return Error("no home"); });
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "creating new paths failed: no home");
  EXPECT_TRUE(b);
}

// Connections that do not identify themselves are closed and do not count; a second identified one
// stops the bridge.
TEST(OstrelTest, OnlyOneIdentifiedConnectionIsServed) {
  const std::string wrongToken(64, '0');
  struct Case {
    const char* name;
    std::function<void(TestPeer&, const std::string& token)> speak;
    bool stops;
  };
  const Case cases[] = {
      {"no token line", [](TestPeer& p, const std::string&) { p.sendReady(); }, false},
      {"a wrong token", [&](TestPeer& p, const std::string&) { p.sendToken(wrongToken); }, false},
      {"a shorter token", [](TestPeer& p, const std::string& t) { p.sendToken(t.substr(1)); }, false},
      {"a token on another target",
       [](TestPeer& p, const std::string& t) {
         p.send(Json{{"name", "app.peer.token"}, {"targetID", "1"}, {"token", t}});
       },
       false},
      {"not JSON", [](TestPeer& p, const std::string&) { p.sendLine("hello"); }, false},
      {"the right token again", [](TestPeer& p, const std::string& t) { p.sendToken(t); }, true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TestPeer> impostor, peer;
    Events events;
    auto [b, made] = Ostrel::New({}, testing::fixedPaths({}));
    events.watch(*b);
    b->SetProvisioner(std::make_shared<NoProvisioner>());
    // The impostor comes first, before Electron connects.
    b->SetExecuter([&](Ostrel& bridge, const ElectronCommand& cmd) -> Status {
      if (!c.stops) {
        impostor = TestPeer::connect(cmd.args.at(1));
        c.speak(*impostor, bridge.PeerToken());
      }
      return PeerExecuter{&peer}(bridge, cmd);
    });
    ASSERT_TRUE(b->Start().ok()) << c.name;
    ASSERT_TRUE(peer) << c.name;
    if (c.stops) {
      auto second = TestPeer::connect(b->address());
      c.speak(*second, b->PeerToken());
      EXPECT_TRUE(second->endsWithin()) << c.name;
      b->Wait();
      EXPECT_TRUE(events.waitFor("app.too.many.accept"));
    } else {
      EXPECT_TRUE(impostor->endsWithin()) << c.name;
      // The real peer is the one served.
      ASSERT_TRUE(b->Quit().ok());
      EXPECT_EQ(*peer->readLine(), R"({"name":"app.cmd.quit","badge":""})") << c.name;
      EXPECT_FALSE(b->runContext().done()) << c.name;
    }
  }
}

// Other local processes that connect before Electron and say nothing, or send without end, keep
// neither the real runtime out nor the bridge waiting on them: each gets a short bound of its own
// and a limit on what it may send before its token, and they are identified side by side.
TEST(OstrelTest, SilentAndFloodingPeersDoNotKeepTheRuntimeOut) {
  struct Case {
    const char* name;
    int silent;
    bool flood;
  };
  const Case cases[] = {
      {"a silent peer", 1, false},
      {"several silent peers", 5, false},
      {"more silent peers than wait to be identified at a time", 40, false},
      {"a flooding peer", 0, true},
      {"a flooding peer among silent ones", 3, true},
  };
  // One run per case, all alive together, so that the silent peers' bounds pass side by side.
  struct Run {
    std::vector<std::unique_ptr<TestPeer>> silent;
    std::unique_ptr<TestPeer> flooder, peer;
    std::atomic<bool> floodWhole{false};
    tessor::testing::Latch flooding;
    std::thread flood;
    log::Logger quiet{log::Level::Fatal};
    std::unique_ptr<Ostrel> bridge;
    ~Run() {
      // The close ends a flood that is still under way.
      bridge.reset();
      if (flood.joinable()) flood.join();
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    Run& r = *runs.emplace_back(std::make_unique<Run>());
    r.bridge = Ostrel::New({}, testing::fixedPaths({}), r.quiet).first;
    r.bridge->SetProvisioner(std::make_shared<NoProvisioner>());
    r.bridge->SetExecuter([&r, &c](Ostrel& bridge, const ElectronCommand& cmd) -> Status {
      for (int i = 0; i < c.silent; ++i) {
        r.silent.push_back(TestPeer::connect(cmd.args.at(1)));
        if (!r.silent.back()) return Error("a silent peer could not connect");
      }
      if (c.flood) {
        r.flooder = TestPeer::connect(cmd.args.at(1));
        if (!r.flooder) return Error("the flooding peer could not connect");
        // Far more than any buffer between the two ends holds, so only a drop ends it early.
        r.flood = std::thread([&r] {
          const std::string chunk(64 * 1024, 'x');
          bool whole = true;
          for (int i = 0; i < 4096 && whole; ++i) {
            whole = r.flooder->sendRaw(chunk);
            r.flooding.set();
          }
          r.floodWhole = whole;
        });
        if (!r.flooding.waitFor(kLineBound)) return Error("the flood did not begin");
      }
      return PeerExecuter{&r.peer}(bridge, cmd);
    });
    ASSERT_TRUE(r.bridge->Start().ok()) << c.name;
    ASSERT_TRUE(r.peer) << c.name;
    // The real runtime is served: the bridge runs and its commands reach it.
    EXPECT_FALSE(r.bridge->runContext().done()) << c.name;
    ASSERT_TRUE(r.bridge->Quit().ok()) << c.name;
    EXPECT_EQ(r.peer->readLine().value_or(""), R"({"name":"app.cmd.quit","badge":""})") << c.name;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& r = *runs[i];
    // The others are dropped, by their bound or their flood, and the bridge goes on.
    for (auto& p : r.silent) EXPECT_TRUE(p->endsWithin()) << cases[i].name;
    if (r.flood.joinable()) r.flood.join();
    EXPECT_FALSE(r.floodWhole) << cases[i].name << ": the flood was taken whole";
    EXPECT_FALSE(r.bridge->runContext().done()) << cases[i].name;
  }
}

TEST(OstrelTest, NoConnectionInTimeStopsTheBridge) {
  Options o;
  o.acceptTCPTimeout = std::chrono::milliseconds(20);
  log::Logger quiet(log::Level::Fatal);
  Events events;  // outlives the bridge, whose listeners it holds
  auto [b, made] = Ostrel::New(o, testing::fixedPaths({}), quiet);
  events.watch(*b);
  b->SetProvisioner(std::make_shared<NoProvisioner>());
  b->SetExecuter([](Ostrel&, const ElectronCommand&) { return Status::Ok(); });
  ASSERT_TRUE(b->Start().ok());
  b->Wait();
  EXPECT_TRUE(events.waitFor("app.no.accept"));
  // A peer that comes now is not served.
  auto late = TestPeer::connect(b->address());
  ASSERT_TRUE(late);
  late->sendToken(b->PeerToken());
  late->sendReady();
  EXPECT_TRUE(late->endsWithin());
  ASSERT_TRUE(b->EndReason());
  EXPECT_EQ(b->EndReason()->message(), "No TCP connection has been accepted in the past 20ms");
}

TEST(OstrelTest, ATerminationSignalStopsTheBridgeAndRunsTheExtraHandlers) {
  auto c = testing::startConnected();
  ASSERT_TRUE(c.peer);
  std::stop_source signalled;
  std::atomic<int> extra{0};
  c.bridge->HandleSignals(signalled.get_token(), {[&] { ++extra; }, [&] { ++extra; }});
  signalled.request_stop();
  c.bridge->Wait();
  EXPECT_TRUE(c.bridge->runContext().done());
  EXPECT_EQ(extra.load(), 2);
  c.bridge->Close();
  EXPECT_TRUE(c.peer->endsWithin());
}

TEST(OstrelTest, SignalHandlingEndsWithTheBridgeWithoutASignal) {
  auto c = testing::startConnected();
  ASSERT_TRUE(c.peer);
  std::stop_source never;
  std::atomic<int> extra{0};
  c.bridge->HandleSignals(never.get_token(), {[&] { ++extra; }});
  ASSERT_TRUE(c.peer->sendLine(R"({"name":"app.cmd.stop","targetID":"app"})"));
  c.bridge->Wait();
  EXPECT_EQ(extra.load(), 0);
}

TEST(OstrelTest, EmptyOptionsTakeTheirDefaults) {
  struct Case {
    const char* name;
    Options given;
    std::chrono::milliseconds accept;
    const char* ostrel;
    const char* electron;
  };
  Options set;
  set.acceptTCPTimeout = std::chrono::milliseconds(250);
  set.versionOstrel = "0.40.0";
  set.versionElectron = "8.0.0";
  const Case cases[] = {
      {"empty", {}, std::chrono::seconds(30), "0.39.0", "7.1.10"},
      {"set", set, std::chrono::milliseconds(250), "0.40.0", "8.0.0"},
  };
  for (const auto& c : cases) {
    auto [b, made] = Ostrel::New(c.given, testing::fixedPaths({}));
    ASSERT_TRUE(made.ok()) << c.name;
    EXPECT_EQ(b->options().acceptTCPTimeout, c.accept) << c.name;
    EXPECT_EQ(b->options().versionOstrel, c.ostrel) << c.name;
    EXPECT_EQ(b->options().versionElectron, c.electron) << c.name;
  }
}

// A port the system picks and lets go of again.
uint16_t freePort() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

TEST(OstrelTest, TheListenerAndTheCommandLineFollowTheOptions) {
  struct Case {
    const char* name;
    bool singleInstance;
    bool fixedPort;
    const char* instanceArg;
  };
  const Case cases[] = {
      {"defaults", false, false, "false"},
      {"one instance", true, false, "true"},
      {"a fixed port", false, true, "false"},
  };
  for (const auto& c : cases) {
    Options o;
    o.singleInstance = c.singleInstance;
    if (c.fixedPort) o.tcpPort = freePort();
    std::unique_ptr<TestPeer> peer;
    std::vector<std::string> args;
    auto [b, made] = Ostrel::New(o, testing::fixedPaths({}));
    b->SetProvisioner(std::make_shared<NoProvisioner>());
    b->SetExecuter([&](Ostrel& bridge, const ElectronCommand& cmd) {
      args = cmd.args;
      return PeerExecuter{&peer}(bridge, cmd);
    });
    ASSERT_TRUE(b->Start().ok()) << c.name;
    ASSERT_EQ(args.size(), 3u) << c.name;
    EXPECT_EQ(args[1], b->address()) << c.name;
    EXPECT_EQ(args[2], c.instanceArg) << c.name;
    if (c.fixedPort) {
      EXPECT_EQ(b->address(), fmt::format("127.0.0.1:{}", *o.tcpPort)) << c.name;
    }
  }
}

// With SkipSetup someone else starts Electron: nothing is provisioned or executed, and even after
// its ready report there is no dock and no record of what it supports.
TEST(OstrelTest, SkipSetupOnlyListensAndWaitsForReady) {
  struct Counting : Provisioner {
    std::atomic<int> calls{0};
    Status Provision(const Context&, const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const Paths&) override {
      ++calls;
      return Status::Ok();
    }
  };
  Options o;
  o.skipSetup = true;
  auto [b, made] = Ostrel::New(o, testing::fixedPaths({}));
  auto provisioner = std::make_shared<Counting>();
  std::atomic<int> executed{0};
  b->SetProvisioner(provisioner);
  b->SetExecuter([&](Ostrel&, const ElectronCommand&) {
    ++executed;
    return Status::Ok();
  });
  Status started = Error("not returned");
  Task start("start", [&] { started = b->Start(); });
  // The address is there once the bridge listens.
  const auto until = std::chrono::steady_clock::now() + kLineBound;
  while (b->address().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  auto peer = TestPeer::connect(b->address());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendToken(b->PeerToken()));
  ASSERT_TRUE(peer->sendReady());
  start.join();
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(b->runContext().done());
  EXPECT_EQ(provisioner->calls.load(), 0);
  EXPECT_EQ(executed.load(), 0);
  EXPECT_FALSE(b->GetDock());
  EXPECT_FALSE(b->supported());
  ASSERT_TRUE(b->Quit().ok());
  EXPECT_EQ(peer->readLine().value_or(""), R"({"name":"app.cmd.quit","badge":""})");
}

// Electron connects and identifies itself but never reports ready: the bound ends the wait and
// stops the bridge, whoever started Electron.
TEST(OstrelTest, NoReadyReportInTimeStopsTheBridge) {
  for (bool skipSetup : {false, true}) {
    SCOPED_TRACE(skipSetup ? "skipping the setup" : "starting Electron");
    testing::RecordingLog log;
    Options o;
    o.skipSetup = skipSetup;
    o.answerTimeout = std::chrono::milliseconds(50);
    std::unique_ptr<TestPeer> peer;
    auto [b, made] = Ostrel::New(o, testing::fixedPaths({}), log.logger);
    b->SetProvisioner(std::make_shared<NoProvisioner>());
    b->SetExecuter(PeerExecuter{&peer, true, false});
    Task identify;
    if (skipSetup) {
      identify = Task("identify", [&] {
        const auto until = std::chrono::steady_clock::now() + kLineBound;
        while (b->address().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        peer = TestPeer::connect(b->address());
        if (peer) peer->sendToken(b->PeerToken());
      });
    }
    ASSERT_TRUE(b->Start().ok());
    identify.join();
    b->Wait();
    EXPECT_FALSE(b->supported());
    const std::string said = "Electron has not reported ready in the past 50ms";
    EXPECT_NE(log.text().find(fmt::format("level=error msg=\"{}\"", said)), std::string::npos) << log.text();
    ASSERT_TRUE(b->EndReason());
    EXPECT_EQ(b->EndReason()->message(), said);
    b.reset();
  }
}

TEST(OstrelTest, StartsTheProvisionedElectronWithTheProvisionedScript) {
  Options o;
  o.dataDirectoryPath = "/tmp/tessor-data";
  o.appIconDefaultPath = "resources/icon.ico";
  auto [b, made] = Ostrel::New(o);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Paths p = b->GetPaths();
  EXPECT_EQ(p.appExecutable, "/tmp/tessor-data/vendor/electron-linux-amd64/electron");
  EXPECT_EQ(p.ostrelApplication, "/tmp/tessor-data/vendor/ostrel/main.js");
  EXPECT_EQ(p.appIconDefaultSrc, "/tmp/tessor-data/resources/icon.ico");
}

}  // namespace
}  // namespace tessor::ostrel
