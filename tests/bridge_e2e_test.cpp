// The desktop bridge on the real programs: the bridge unpacks the window runtime and the bridge
// script out of the program's own asset table into a fresh data directory, starts them on
// Debian's Chromium (headless, whatever display the test runs under), and a window on the web
// UI's file server talks to the back end both ways. Every process of a run is followed by its
// pid to its end.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/fileserver.h"
#include "lib/json.h"
#include "lib/log.h"
#include "ostrel/ostrel.h"
#include "ostrel/provision.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/latch.h"
#include "testing/process.h"
#include "testing/zip_writer.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;
using ostrel::Ostrel;
using testing::descendantsOf;
using testing::Latch;
using testing::Proc;
using testing::processEndsWithin;
using testing::processes;

// Generous on purpose: Chromium's first start on a loaded two-core machine is slow.
const std::chrono::milliseconds kBound = tessor::testing::bound(60s);
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr int64_t kWidth = 800, kHeight = 600;

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The bridge's own lines at debug level, in a file the test reads back.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) logger_.setSinks({fd}, {fd});
  }
  log::Logger& logger() { return logger_; }
  std::string text() const { return testing::readFile(path_); }

 private:
  std::string path_;
  log::Logger logger_{log::Level::Debug};
};

Json jsonOf(const ostrel::EventMessage& m) {
  if (m.value()) return *m.value();
  Json j;
  if (m.Unmarshal(j).ok()) return j;
  return nullptr;
}

// Messages as they come, from any thread; a test waits for the one it checks.
class Inbox {
 public:
  void put(Json j) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(j));
    }
    cv_.notify_all();
  }
  // The first message with this "kind", once it has come; nothing after `bound`.
  std::optional<Json> waitFor(const std::string& kind, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mu_);
    std::optional<Json> got;
    cv_.wait_for(lock, bound, [&] {
      for (const auto& j : items_) {
        if (j.is_object() && j.value("kind", "") == kind) {
          got = j;
          return true;
        }
      }
      return false;
    });
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> items_;
};

// What the page runs: it answers the back end's messages with an echo, and reports what it
// evaluated (executeJavaScript answers without a value, so the value travels back as a message).
constexpr const char* kPageScript = R"js(
ostrel.onMessage((m) => ({ echo: m }));
ostrel.sendMessage({ kind: 'evaluated', type: typeof ostrel, value: 6 * 7 });
ostrel.sendMessage({ kind: 'ask' }, (answer) => ostrel.sendMessage({ kind: 'answered', answer }));
)js";

// One start of the real bridge in `dataDir`, with a window on a bare page of its own. The run
// ends whatever happens to the test: the destructor stops the bridge (which ends Electron, by
// force after its bound) and joins everything.
class Desktop {
 public:
  Desktop(std::string dataDir, log::Logger& logger) : dataDir_(std::move(dataDir)), logger_(logger) {}

  ~Desktop() {
    if (bridge_) bridge_->Stop();
    if (waiter_.joinable()) waiter_.join();
    window_.reset();
    if (bridge_) bridge_->Close();
    if (files_) files_->shutdown();
  }

  void open() {
    ostrel::Options o;
    o.appName = "Tessor Uploader";
    o.baseDirectoryPath = dataDir_;
    o.dataDirectoryPath = dataDir_;
    o.versionOstrel = "0.40.0";
    o.versionElectron = "7.1.10";
    o.acceptTCPTimeout = kBound;
    o.answerTimeout = kBound;
    auto [bridge, made] = Ostrel::New(o, logger_);
    ASSERT_OK(made);
    bridge_ = std::move(bridge);
    bridge_->SetProvisioner(ostrel::NewProvisioner(&app::Asset, logger_));
    // The real executer, on a command that drops the display (so Chromium runs headless however
    // the test is run) and keeps Chromium's profile inside the test's folder.
    const std::string configHome = dataDir_ + "/xdg-config";
    bridge_->SetExecuter([configHome](Ostrel& b, const ostrel::ElectronCommand& c) {
      ostrel::ElectronCommand headless;
      headless.program = "/usr/bin/env";
      headless.args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", c.program};
      headless.args.insert(headless.args.end(), c.args.begin(), c.args.end());
      headless.env = c.env;
      headless.inherit = c.inherit;  // the token's descriptor
      headless.env.push_back("XDG_CONFIG_HOME=" + configHome);
      // The capture reaches the page through the DevTools port, which only this opens.
      headless.env.push_back("OSTREL_REMOTE_DEBUGGING_PORT=0");
      return Ostrel::DefaultExecuter(b, headless);
    });
    bridge_->On("app.crash", [this](ostrel::Event) {
      crashed_.set();
      return false;
    });
    bridge_->On("app.close", [this](ostrel::Event) {
      closed_.set();
      return false;
    });
    Status started = bridge_->Start();
    waiter_ = std::thread([this] {
      bridge_->Wait();
      ended_.set();
    });
    ASSERT_OK(started);
    ASSERT_TRUE(bridge_->supported().has_value()) << "Electron never reported ready";

    // A bare page of the test's own: the web UI's page would install its own message handler
    // first and answer the back end itself.
    static const std::string page = testing::zipBytes(
        {testing::zipFile("index.html",
                          "<!doctype html><html><head><meta charset=\"utf-8\"><title>bridge</title></head>"
                          "<body><p>bridge</p></body></html>")});
    static const bool registered = app::registerZipFs("bridge-e2e", page).ok();
    ASSERT_TRUE(registered);
    auto files = app::runFileServer("bridge-e2e");
    ASSERT_OK(files);
    files_ = std::move(*files);
    pageURL_ = "http://" + files_->address() + "/";

    ostrel::WindowOptions w;
    w.width = kWidth;
    w.height = kHeight;
    auto window = bridge_->NewWindow(pageURL_, w);
    ASSERT_OK(window);
    window_ = *window;
    window_->OnMessage([this](const ostrel::EventMessage& m) -> std::optional<Json> {
      Json j = jsonOf(m);
      inbox_.put(j);
      if (j.is_object() && j.value("kind", "") == "ask") return Json{{"from", "the back end"}};
      return std::nullopt;
    });
    ASSERT_OK(window_->Create(kBound));
    findProcesses();
  }

  // The page object is there, and a message goes each way with its answer.
  void talk() {
    ASSERT_OK(window_->ExecuteJavaScript(kPageScript, kBound));
    auto evaluated = inbox_.waitFor("evaluated");
    ASSERT_TRUE(evaluated) << "the page's code never reported back";
    EXPECT_EQ((*evaluated)["type"], "object") << "no page object in the window";
    EXPECT_EQ((*evaluated)["value"], 42);

    auto answered = inbox_.waitFor("answered");
    ASSERT_TRUE(answered) << "the page never got the back end's answer";
    EXPECT_EQ((*answered)["answer"], (Json{{"from", "the back end"}}));

    ASSERT_OK(window_->SendMessage(Json{{"ping", 7}}, {[this](const ostrel::EventMessage& m) {
                                     inbox_.put(Json{{"kind", "callback"}, {"message", jsonOf(m)}});
                                   }}));
    auto callback = inbox_.waitFor("callback");
    ASSERT_TRUE(callback) << "the page never answered the back end's message";
    EXPECT_EQ((*callback)["message"], (Json{{"echo", {{"ping", 7}}}}));
  }

  // Every process of the run has ended within the bound.
  void expectNothingLeft() {
    for (const auto& p : started_) {
      EXPECT_TRUE(processEndsWithin(p.pid, kBound))
          << "process " << p.pid << " (" << (p.argv.empty() ? "" : p.argv[0]) << ") outlived the bridge";
    }
  }

  bool waitReturnsWithin(std::chrono::milliseconds bound) { return ended_.waitFor(bound); }

  Ostrel& bridge() { return *bridge_; }
  const std::string& pageURL() const { return pageURL_; }
  pid_t electron() const { return electron_; }
  pid_t browser() const { return browser_; }
  const std::string& profile() const { return profile_; }
  Latch& crashed() { return crashed_; }
  Latch& closed() { return closed_; }

 private:
  // Electron is this process's child running the bridge script; its browser is the descendant
  // that holds the DevTools pipe and is no helper of another Chromium process.
  void findProcesses() {
    const std::string script = bridge_->GetPaths().ostrelApplication;
    for (const auto& p : descendantsOf(::getpid())) {
      if (p.ppid == ::getpid() && p.has(script)) electron_ = p.pid;
    }
    ASSERT_GT(electron_, 0) << "no Electron process among this process's children";
    for (const auto& p : descendantsOf(electron_)) {
      if (p.has("--remote-debugging-pipe") && !p.has("--type=") && !p.argv.empty() &&
          p.argv[0].find("sh") == std::string::npos) {
        browser_ = p.pid;
        for (const auto& a : p.argv) {
          if (a.rfind("--user-data-dir=", 0) == 0) profile_ = a.substr(std::string("--user-data-dir=").size());
        }
      }
    }
    ASSERT_GT(browser_, 0) << "no Chromium under Electron";
    // The browser leads a group of its own with its helpers; Electron's group holds the rest.
    for (const auto& p : processes()) {
      if (p.pgid == electron_ || p.pgid == browser_ || p.pid == electron_ || p.pid == browser_) started_.push_back(p);
    }
  }

  std::string dataDir_;
  log::Logger& logger_;
  Inbox inbox_;
  Latch crashed_, closed_, ended_;
  std::unique_ptr<app::FileServer> files_;
  std::unique_ptr<Ostrel> bridge_;
  std::shared_ptr<ostrel::Window> window_;
  std::thread waiter_;
  std::string pageURL_;
  pid_t electron_ = 0, browser_ = 0;
  std::string profile_;
  std::vector<Proc> started_;
};

class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    node_ = onPath("node");
    if (node_.empty()) GTEST_SKIP() << "node is not on PATH";
  }
  std::string node_;
};

// The width and height of a PNG from its header; nothing when it is no PNG.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const std::string& bytes) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return {};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

TEST_F(BridgeE2E, WindowTalksBothWaysAndEverythingEndsOnQuit) {
  testing::TempDir data("tessor-bridge-e2e");
  const std::string launcher = data / "vendor/electron-linux-amd64/electron";
  ino_t launcherInode = 0;
  {
    LogFile log(data / "bridge-1.log");
    Desktop desktop(data.path(), log.logger());
    ASSERT_NO_FATAL_FAILURE(desktop.open());
    ASSERT_NO_FATAL_FAILURE(desktop.talk());

    // The capture goes through the DevTools port the runtime's browser announces in its
    // profile; the bridge's own protocol has no call for it.
    const std::string artefacts = std::string(TESSOR_BINARY_DIR) + "/tests/artefacts";
    std::filesystem::create_directories(artefacts);
    const std::string png = artefacts + "/bridge_window.png";
    std::filesystem::remove(png);
    ASSERT_FALSE(desktop.profile().empty());
    testing::Child capture(
        {.argv = {node_, "--experimental-websocket", std::string(TESSOR_SOURCE_DIR) + "/tests/devtools_capture.js",
                  desktop.profile() + "/DevToolsActivePort", desktop.pageURL(), png},
         .env = testing::Child::environment(),
         .stdoutPath = {},
         .stderrPath = data / "capture.stderr"});
    ASSERT_TRUE(capture.started()) << capture.error();
    EXPECT_EQ(capture.waitExit(kBound + 30s), 0) << testing::readFile(data / "capture.stderr");
    auto size = pngSize(testing::readFile(png));
    ASSERT_TRUE(size) << png << " is no PNG";
    EXPECT_EQ(*size, std::make_pair(static_cast<uint32_t>(kWidth), static_cast<uint32_t>(kHeight)))
        << "the page's viewport is not the window's size";

    ASSERT_OK(desktop.bridge().Quit());
    ASSERT_TRUE(desktop.waitReturnsWithin(kBound)) << "Wait did not return after Quit";
    // The bridge's own events reach their listeners on its dispatch threads, maybe after Wait.
    EXPECT_TRUE(desktop.closed().waitFor(kBound)) << "no app.close after Quit";
    EXPECT_FALSE(desktop.crashed().isSet()) << "a quit was taken for a crash";
    desktop.expectNothingLeft();

    struct stat st {};
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0) << launcher << " was not unpacked";
    launcherInode = st.st_ino;
  }

  // A second start in the same data directory finds both packages in place and unpacks nothing.
  LogFile log(data / "bridge-2.log");
  Desktop desktop(data.path(), log.logger());
  ASSERT_NO_FATAL_FAILURE(desktop.open());
  for (const char* package : {"Ostrel", "Electron"}) {
    EXPECT_NE(log.text().find(fmt::format("{} has already been provisioned", package)), std::string::npos)
        << log.text();
  }
  struct stat st {};
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, launcherInode) << "the runtime was unpacked again";
  ASSERT_NO_FATAL_FAILURE(desktop.talk());
  ASSERT_OK(desktop.bridge().Quit());
  ASSERT_TRUE(desktop.waitReturnsWithin(kBound)) << "Wait did not return after Quit";
  desktop.expectNothingLeft();
}

// However a run ends mid-way, Wait returns, the bridge tells a crash from a close, and no
// process of the run is left.
TEST_F(BridgeE2E, RunEndedMidWayLeavesNoProcess) {
  struct Case {
    const char* name;
    std::function<void(Desktop&)> end;
    bool crash;
  };
  const Case cases[] = {
      {"the browser is killed", [](Desktop& d) { ASSERT_EQ(::kill(d.browser(), SIGKILL), 0); }, true},
      // Its browser holds a DevTools pipe to it and has to end by itself.
      {"Electron is killed", [](Desktop& d) { ASSERT_EQ(::kill(d.electron(), SIGKILL), 0); }, true},
      // As on the program's termination signal: Electron is asked to end.
      {"the bridge stops", [](Desktop& d) { d.bridge().Stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data("tessor-bridge-e2e");
    LogFile log(data / "bridge.log");
    Desktop desktop(data.path(), log.logger());
    ASSERT_NO_FATAL_FAILURE(desktop.open());
    ASSERT_NO_FATAL_FAILURE(desktop.talk());

    ASSERT_NO_FATAL_FAILURE(c.end(desktop));
    Latch& expected = c.crash ? desktop.crashed() : desktop.closed();
    Latch& other = c.crash ? desktop.closed() : desktop.crashed();
    EXPECT_TRUE(expected.waitFor(kBound)) << "no " << (c.crash ? "app.crash" : "app.close") << "\n" << log.text();
    ASSERT_TRUE(desktop.waitReturnsWithin(kBound)) << "Wait did not return";
    EXPECT_FALSE(other.isSet()) << (c.crash ? "a crash was taken for a close" : "a close was taken for a crash");
    EXPECT_NE(log.text().find(c.crash ? "App has crashed" : "App has closed"), std::string::npos) << log.text();
    desktop.expectNothingLeft();
  }
}

}  // namespace
}  // namespace tessor
