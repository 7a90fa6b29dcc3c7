#include "app/shell/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <set>

#include "cloud/account/account.h"
#include "ostrel/test_peer_test.h"
#include "testing/assert.h"
#include "testing/files.h"
#include "testing/latch.h"

namespace tessor::app {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::kLineBound;
using ostrel::testing::NoProvisioner;
using ostrel::testing::PeerExecuter;
using ostrel::testing::TestPeer;
using testing::Latch;

// Events of one type as a subscriber of the bus sees them.
class Recorder final : public ebus::EventLoop {
 public:
  explicit Recorder(ebus::Bus& bus, ebus::EventType type) : bus_(bus) {
    start();
    bus_.Subscribe(this, 0, {type});
  }
  ~Recorder() override {
    bus_.Unsubscribe(this);
    stop();
  }
  std::optional<std::any> waitFirst() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kLineBound, [&] { return !seen_.empty(); })) return std::nullopt;
    return seen_.front();
  }

 protected:
  void EventHandler(const ebus::Event& e) override {
    std::lock_guard lock(mu_);
    seen_.push_back(e.Data);
    cv_.notify_all();
  }

 private:
  ebus::Bus& bus_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::any> seen_;
};

Json infoTable() {
  return Json{{"version", "0.3.0"},
              {"channel", "beta"},
              {"environment", "production"},
              {"platform", "linux"},
              {"arch", "amd64"},
              {"downloadUrl", "https://releases.test/dl/tessoruploader/beta/linux/amd64"},
              {"latestReleaseUrl", "https://releases.test/api/v1/releases/tessoruploader/beta/latest"}};
}

// What the page gets: a window message whose payload is a JSON string holding a Message.
struct PageMessage {
  Json message;
  std::string callbackId;
};

// An App on a bus and registry of its own, with a test peer in Electron's place over a real
// loopback connection; the peer answers the main window's creation as the runtime would.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Title = "Tessor Uploader";
    config_.URL = "http://127.0.0.1:1/index.html";
    config_.Width = 400;
    config_.Height = 640;
    config_.SetBasePath(dir_.path());
    config_.Info = infoTable();
    config_.RestoreAssets = [this](const std::string& dir, const std::string& name) {
      std::lock_guard lock(mu_);
      restored_.push_back(dir + "|" + name);
      return Status::Ok();
    };
    env_.bus = &bus_;
    env_.registry = &registry_;
    env_.logger = &logger_;
    env_.captureError = [this](const Error& e) {
      std::lock_guard lock(mu_);
      reported_.push_back(e.message());
    };
    env_.fatal = [this](const Error& e) { env_.captureError(Error::wrap("fatal", e)); };
    env_.setAfterLoginURL = [this](const std::string& url) {
      std::lock_guard lock(mu_);
      afterLogin_ = url;
    };
    env_.createPipeline = [this] {
      std::lock_guard lock(mu_);
      ++pipelines_;
    };
    ostrel::Paths paths;
    paths.dataDirectory = dir_.path();
    env_.paths = ostrel::testing::fixedPaths(paths);
    env_.provisioner = std::make_shared<NoProvisioner>();
    env_.executer = [this](ostrel::Ostrel& b, const ostrel::ElectronCommand& c) {
      Status s = PeerExecuter{&peer_}(b, c);
      connected_.set();
      return s;
    };
    env_.executablePath = "/opt/tessor/tessoruploader";
  }

  void TearDown() override {
    if (app_ && app_->bridge()) app_->bridge()->Stop();
    maker_.join();
    app_.reset();
  }

  // Makes the App; the peer answers the window's creation. Returns the creation's line.
  Json start() {
    maker_ = Task("make-app", [this] { app_ = App::Make(config_, env_); });
    EXPECT_TRUE(connected_.waitFor(kLineBound)) << "the bridge never started Electron";
    if (!peer_) return nullptr;
    auto line = peer_->readLine();
    EXPECT_TRUE(line) << "no window creation";
    if (!line) return nullptr;
    Json create = Json::parse(*line);
    peer_->sendLine(R"({"name":"window.event.did.finish.load","targetID":"1"})");
    maker_.join();
    return create;
  }

  // The page sends a text (the JSON string payload holding `text`).
  void send(const std::string& text) {
    ASSERT_TRUE(peer_->send(Json{{"name", "window.event.message"}, {"targetID", "1"}, {"message", text}}));
  }

  // The next line of the given name; the others are kept for later.
  std::optional<Json> next(const std::string& name) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)["name"] == name) {
        Json j = *it;
        pending_.erase(it);
        return j;
      }
    }
    while (auto line = peer_->readLine()) {
      Json j = Json::parse(*line);
      if (j["name"] == name) return j;
      pending_.push_back(j);
    }
    return std::nullopt;
  }

  // The next message to the page, decoded.
  std::optional<PageMessage> nextMessage() {
    auto line = next("window.cmd.message");
    if (!line) return std::nullopt;
    EXPECT_TRUE((*line)["message"].is_string()) << line->dump();
    EXPECT_FALSE((*line)["callbackId"].get<std::string>().empty()) << "a message without a reply callback";
    return PageMessage{Json::parse((*line)["message"].get<std::string>()), (*line)["callbackId"]};
  }

  // Every message the bridge still writes, once the App's run has ended.
  std::vector<Json> messagesAfterClose() {
    app_->bridge()->Stop();
    EXPECT_OK(app_->Wait());
    std::vector<Json> out;
    for (auto& j : pending_) {
      if (j["name"] == "window.cmd.message") out.push_back(Json::parse(j["message"].get<std::string>()));
    }
    pending_.clear();
    while (auto line = peer_->readLine()) {
      Json j = Json::parse(*line);
      if (j["name"] == "window.cmd.message") out.push_back(Json::parse(j["message"].get<std::string>()));
    }
    return out;
  }

  std::vector<std::string> reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }

  testing::TempDir dir_{"tessor-shell"};
  ebus::Bus bus_;
  rpc::Registry registry_;
  log::Logger logger_{log::Level::Debug};
  Config config_;
  AppEnvironment env_;
  std::unique_ptr<TestPeer> peer_;
  Latch connected_;
  std::unique_ptr<App> app_;
  Task maker_;
  std::vector<Json> pending_;

  std::mutex mu_;
  std::vector<std::string> restored_, reported_;
  std::string afterLogin_;
  int pipelines_ = 0;
};

TEST_F(ShellTest, NewAppMakesTheMainWindowWithExactlyItsOptions) {
  Json create = start();
  ASSERT_TRUE(create.is_object());
  EXPECT_EQ(create["name"], "window.cmd.create");
  EXPECT_EQ(create["targetID"], "1");
  EXPECT_EQ(create["url"], "http://127.0.0.1:1/index.html");
  const std::string icon = dir_ / "resources/icon.ico";
  Json options = {{"backgroundColor", "#1c1c1c"},
                  {"center", true},
                  {"frame", false},
                  {"fullscreenable", false},
                  {"height", 640},
                  {"maxWidth", 400},
                  {"minHeight", 640},
                  {"minWidth", 400},
                  {"skipTaskbar", false},
                  {"title", "Tessor Uploader"},
                  {"titleBarStyle", "default"},
                  {"webPreferences", {{"allowRunningInsecureContent", true}}},
                  {"width", 400},
                  {"appDetails",
                   {{"appId", "tessoruploader"},
                    {"appIconPath", icon},
                    {"relaunchCommand", "/opt/tessor/tessoruploader"},
                    {"relaunchDisplayName", "Tessor Uploader"}}},
                  {"custom", {{"hideOnClose", true}, {"minimizeOnClose", false}}}};
  EXPECT_EQ(create["windowOptions"], options) << create["windowOptions"].dump();

  std::lock_guard lock(mu_);
  EXPECT_EQ(restored_, (std::vector<std::string>{dir_.path() + "|resources"}));
  EXPECT_EQ(afterLogin_, "http://127.0.0.1:1/index.html");
  EXPECT_EQ(pipelines_, 1);
  EXPECT_TRUE(reported_.empty()) << reported_.front();
}

// The bridge starts while the store opens: until the window opens the App is not on the bus, so
// what is published meanwhile (the saved account's sign-in) is neither pushed to a window that is
// not there nor reported; the page asks for it once it loads. The window, the commands and the
// pipeline come with the opening, on the page's address given then.
TEST_F(ShellTest, TheBridgeStartsOffTheBusAndTheWindowComesWithItsOpening) {
  app_ = App::Start(config_, env_);
  ASSERT_TRUE(app_->started());
  ASSERT_TRUE(peer_);
  bus_.Publish(ebus::LoggedIn, account::Info{});
  bus_.Publish(ebus::UploadStarted);
  EXPECT_EQ(app_->mainWindow(), nullptr);
  const auto ids = registry_.IDs();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "app.info"), 0);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(pipelines_, 0);
    EXPECT_EQ(afterLogin_, "");
  }

  maker_ = Task("open-window", [this] { app_->OpenWindow("http://127.0.0.1:2/index.html"); });
  auto create = next("window.cmd.create");
  ASSERT_TRUE(create) << "no window creation";
  EXPECT_EQ((*create)["url"], "http://127.0.0.1:2/index.html");
  ASSERT_TRUE(peer_->sendLine(R"({"name":"window.event.did.finish.load","targetID":"1"})"));
  maker_.join();
  bus_.Publish(ebus::UploadQueueEmpty);
  auto m = nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, (Json{{"cmd", "upload.ended"}}));
  EXPECT_NE(app_->mainWindow(), nullptr);
  const auto registered = registry_.IDs();
  EXPECT_EQ(std::count(registered.begin(), registered.end(), "app.info"), 1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(pipelines_, 1);
  EXPECT_EQ(afterLogin_, "http://127.0.0.1:2/index.html");
  EXPECT_TRUE(reported_.empty()) << reported_.front();
}

TEST_F(ShellTest, BasePathGivesTheIconPathsAndTheDefaultsAreTheProgramsOwn) {
  Config c = DefaultAppConfig();
  EXPECT_EQ(c.Title, "App title");
  EXPECT_EQ(c.URL, "http://localhost:4000");
  EXPECT_EQ(std::make_pair(c.Width, c.Height), std::make_pair(400, 640));
  EXPECT_TRUE(c.Resizable);
  EXPECT_FALSE(c.Debug);
  EXPECT_TRUE(c.Info.is_object() && c.Info.empty());
  c.SetBasePath("/home/ann/.tessoruploader");
  EXPECT_EQ(c.BasePath, "/home/ann/.tessoruploader");
  EXPECT_EQ(c.IconDarwinPath, "/home/ann/.tessoruploader/resources/icon.icns");
  EXPECT_EQ(c.IconPath, "/home/ann/.tessoruploader/resources/icon.ico");
  EXPECT_EQ(c.TrayIconPath, "/home/ann/.tessoruploader/resources/trayTemplate.png");
}

// Each request gets one reply with its uuid and cmd, the result as data or the error text.
TEST_F(ShellTest, RequestsAreAnsweredWithTheirUuidAndCmd) {
  ASSERT_TRUE(start().is_object());
  Recorder net(bus_, ebus::NetStatusChanged);
  struct Case {
    const char* name;
    std::string text;
    Json reply;
    std::string errorPrefix = {};
  };
  const Case cases[] = {
      {"app.info", R"({"uuid":"u1","cmd":"app.info"})",
       Json{{"uuid", "u1"}, {"cmd", "app.info"}, {"data", infoTable()}}},
      {"unknown", R"({"uuid":"u2","cmd":"x.y"})",
       Json{{"uuid", "u2"}, {"cmd", "x.y"}, {"error", "unknown command x.y"}}},
      {"not JSON", "not json at all", Json::object(), "ui connector message read error: "},
      {"status as text", R"({"uuid":"u3","cmd":"app.netStatus","params":{"status":"yes"}})",
       Json{{"uuid", "u3"},
            {"cmd", "app.netStatus"},
            {"error", "parameter 'status' does not exists or has wrong format"}}},
      {"no status", R"({"uuid":"u4","cmd":"app.netStatus"})",
       Json{{"uuid", "u4"},
            {"cmd", "app.netStatus"},
            {"error", "parameter 'status' does not exists or has wrong format"}}},
      {"status false", R"({"uuid":"u5","cmd":"app.netStatus","params":{"status":false}})",
       Json{{"uuid", "u5"}, {"cmd", "app.netStatus"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.text);
    auto m = nextMessage();
    ASSERT_TRUE(m);
    if (c.errorPrefix.empty()) {
      EXPECT_EQ(m->message, c.reply);
    } else {
      EXPECT_FALSE(m->message.contains("uuid"));
      EXPECT_FALSE(m->message.contains("cmd"));
      EXPECT_FALSE(m->message.contains("data"));
      const std::string error = m->message.value("error", "");
      EXPECT_EQ(error.rfind(c.errorPrefix, 0), 0u) << error;
      EXPECT_NE(error.find(", message: " + c.text), std::string::npos) << error;
    }
  }
  auto published = net.waitFirst();
  ASSERT_TRUE(published);
  ASSERT_NE(std::any_cast<bool>(&*published), nullptr);
  EXPECT_FALSE(std::any_cast<bool>(*published));
}

// A payload that is not a JSON string is refused at once, to a page that asked for an answer.
TEST_F(ShellTest, APayloadThatIsNoStringIsAnsweredWithTheDecodingError) {
  ASSERT_TRUE(start().is_object());
  ASSERT_TRUE(peer_->sendLine(R"({"name":"window.event.message","targetID":"1","message":{"cmd":"app.info"},)"
                              R"("callbackId":"9"})"));
  auto line = next("window.cmd.message.callback");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["callbackId"], "9");
  EXPECT_EQ((*line)["message"].get<std::string>().rfind("could not unmarshal message: ", 0), 0u) << line->dump();
  EXPECT_TRUE(messagesAfterClose().empty()) << "a refused payload still ran a request";
}

TEST_F(ShellTest, BusEventsBecomePushes) {
  ASSERT_TRUE(start().is_object());
  rpc::Message added;
  added.Cmd = "upload.added";
  added.Data = Json{{"path", "/music/a.flac"}};
  struct Case {
    const char* name;
    ebus::EventType type;
    std::any data;
    Json push;
  };
  const Case cases[] = {
      {"sign-in started", ebus::LoginStarted, std::string("https://accounts.test/oauth/authorize?x=1"),
       Json{{"cmd", "account.loginStart"}, {"data", "https://accounts.test/oauth/authorize?x=1"}}},
      {"a component's push", ebus::UIMessage, added,
       Json{{"cmd", "upload.added"}, {"data", {{"path", "/music/a.flac"}}}}},
      {"upload started", ebus::UploadStarted, {}, Json{{"cmd", "upload.started"}}},
      {"queue empty", ebus::UploadQueueEmpty, {}, Json{{"cmd", "upload.ended"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.Publish(c.type, c.data);
    auto m = nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, c.push);
  }
  // Types the shell does not push, then one it does: only the latter reaches the page.
  bus_.Publish(ebus::NetStatusChanged, true);
  bus_.Publish(ebus::FileQueued);
  bus_.Publish(ebus::UploadStarted);
  auto m = nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, (Json{{"cmd", "upload.started"}}));
}

// A file that fails at once is pushed "upload.uploading" and then "upload.error" right after: the
// window must get them in that order, or it ends on the earlier one for good.
TEST_F(ShellTest, ComponentsPushesReachThePageInTheOrderTheyWerePublished) {
  ASSERT_TRUE(start().is_object());
  constexpr int kPushes = 300;
  for (int i = 0; i < kPushes; ++i) {
    rpc::Message m;
    m.Cmd = i % 2 ? "upload.error" : "upload.uploading";
    m.Data = Json{{"n", i}};
    bus_.Publish(ebus::UIMessage, m);
  }
  std::vector<int> order;
  for (int i = 0; i < kPushes; ++i) {
    auto m = nextMessage();
    ASSERT_TRUE(m) << "after " << i;
    order.push_back(m->message["data"]["n"].get<int>());
  }
  std::vector<int> published(kPushes);
  std::iota(published.begin(), published.end(), 0);
  EXPECT_EQ(order, published);
}

// A page that reads nothing for a while: the pushes wait at the shell's bound (its event loop is
// held back instead of the queue growing), and once the page reads, every one arrives in the order
// published, the shell's own "upload.ended" after the files' pushes that came before it.
TEST_F(ShellTest, APageThatStopsReadingHoldsThePushesBackAtTheBoundInOrder) {
  constexpr size_t kBound = 4;
  env_.pushQueueBound = kBound;
  Latch full;
  env_.pushQueueFull = [&] { full.set(); };
  ASSERT_TRUE(start().is_object());
  // Large pushes, so that the connection's buffers are full after a few hundred of them.
  const std::string filler(16384, 'x');
  constexpr int kPushes = 2000;
  for (int i = 0; i < kPushes; ++i) {
    rpc::Message m;
    m.Cmd = "upload.uploaded";
    m.Data = Json{{"n", i}, {"pad", filler}};
    bus_.Publish(ebus::UIMessage, m);
  }
  bus_.Publish(ebus::UploadQueueEmpty);
  ASSERT_TRUE(full.waitFor(kLineBound)) << "no push ever waited: the shell queued all that the page did not read";
  std::vector<int> order;
  for (int i = 0; i < kPushes; ++i) {
    auto m = nextMessage();
    ASSERT_TRUE(m) << "after " << i;
    order.push_back(m->message["data"]["n"].get<int>());
  }
  std::vector<int> published(kPushes);
  std::iota(published.begin(), published.end(), 0);
  EXPECT_EQ(order, published);
  auto ended = nextMessage();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message, (Json{{"cmd", "upload.ended"}}));
}

TEST_F(ShellTest, SignedInBringsThePushAndTheWindowToTheFront) {
  ASSERT_TRUE(start().is_object());
  bus_.Publish(ebus::LoggedIn, account::Info{});
  auto m = nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, (Json{{"cmd", "account.loggedIn"}}));
  auto focus = next("window.cmd.focus");
  ASSERT_TRUE(focus) << "the main window was not focused";
  EXPECT_EQ((*focus)["targetID"], "1");
  ASSERT_TRUE(peer_->sendLine(R"({"name":"window.event.focus","targetID":"1"})"));
}

TEST_F(ShellTest, ActivationShowsAndFocusesTheMainWindow) {
  ASSERT_TRUE(start().is_object());
  ASSERT_TRUE(peer_->sendLine(R"({"name":"app.event.activate","targetID":"app"})"));
  auto show = next("window.cmd.show");
  ASSERT_TRUE(show);
  ASSERT_TRUE(peer_->sendLine(R"({"name":"window.event.show","targetID":"1"})"));
  auto focus = next("window.cmd.focus");
  ASSERT_TRUE(focus);
  ASSERT_TRUE(peer_->sendLine(R"({"name":"window.event.focus","targetID":"1"})"));
}

// The tray's menu is made with the App though no tray ever shows it: its first item hides a shown
// main window and shows a hidden one, and Quit ends the run.
TEST_F(ShellTest, TheTrayMenuTogglesTheMainWindowAndQuits) {
  ASSERT_TRUE(start().is_object());
  const auto& menu = app_->trayMenu();
  struct Row {
    const char* label;
    const char* type;
    bool shown;
  };
  const Row rows[] = {{"Hide app window", "", true},
                      {"", "separator", false},
                      {"Uploading...", "", false},
                      {"", "separator", false},
                      {"Quit", "", true}};
  ASSERT_EQ(menu.size(), std::size(rows));
  for (size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].label.value_or(""), rows[i].label);
    EXPECT_EQ(menu[i].type.value_or(""), rows[i].type);
    if (std::string(rows[i].type).empty()) {
      EXPECT_EQ(menu[i].visible, rows[i].shown);
      EXPECT_EQ(menu[i].enabled, rows[i].shown);
      EXPECT_TRUE(menu[i].onClick);
    }
  }

  // The fake Electron never said the window was shown: a click shows it, the next one hides it.
  for (const char* step : {"show", "hide"}) {
    SCOPED_TRACE(step);
    Task click("click", [&] { menu[0].onClick(ostrel::Event{}); });
    auto line = next(std::string("window.cmd.") + step);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["targetID"], "1");
    ASSERT_TRUE(peer_->sendLine(std::string(R"({"name":"window.event.)") + step + R"(","targetID":"1"})"));
    click.join();
  }

  menu[4].onClick(ostrel::Event{});
  EXPECT_OK(app_->Wait());
}

// Requests run on tasks of their own: all of them are in their command at once, and each is
// answered exactly once.
TEST_F(ShellTest, ManyRequestsAtOnceAreEachAnsweredOnce) {
  constexpr int kRequests = 24;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
  };
  auto gate = std::make_shared<Gate>();
  class Together final : public rpc::CmdInterface {
   public:
    explicit Together(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
    rpc::CmdResult Execute(const rpc::Cmd& cmd) override {
      std::unique_lock lock(g_->mu);
      ++g_->inside;
      g_->cv.notify_all();
      if (!g_->cv.wait_for(lock, kLineBound, [&] { return g_->inside >= kRequests; })) {
        return Error("the requests did not run at the same time");
      }
      return std::optional<Json>(Json(cmd.UUID));
    }
    std::string Name() const override { return "together"; }
    std::string Type() const override { return "test"; }

   private:
    std::shared_ptr<Gate> g_;
  };
  registry_.Register({std::make_shared<Together>(gate)});
  ASSERT_TRUE(start().is_object());
  std::set<std::string> sent;
  for (int i = 0; i < kRequests; ++i) {
    std::string uuid = "r" + std::to_string(i);
    sent.insert(uuid);
    send(dumpJson(Json{{"uuid", uuid}, {"cmd", "test.together"}}));
  }
  std::map<std::string, int> replies;
  for (int i = 0; i < kRequests; ++i) {
    auto m = nextMessage();
    ASSERT_TRUE(m) << "only " << i << " replies";
    EXPECT_FALSE(m->message.contains("error")) << m->message.dump();
    EXPECT_EQ(m->message["data"], m->message["uuid"]);
    ++replies[m->message["uuid"].get<std::string>()];
  }
  for (const auto& j : messagesAfterClose()) ++replies[j.value("uuid", "")];
  std::map<std::string, int> once;
  for (const auto& u : sent) once[u] = 1;
  EXPECT_EQ(replies, once);
}

// A list command's reply is written while its list is made; the page gets it whole, as the
// reply of the whole list, and a list that fails before its first item is answered with the
// error alone.
TEST_F(ShellTest, AListsReplyReachesThePageWholeWhileItIsMade) {
  class Rows final : public rpc::ListCmd {
   public:
    Rows(std::string name, size_t count, bool fails) : name_(std::move(name)), count_(count), fails_(fails) {}
    Status List(const rpc::Cmd&, const rpc::ItemSink& each) override {
      if (fails_) return Error("bucket File: damaged record");
      for (size_t i = 0; i < count_; ++i) TRY(each(Json{{"path", "/m/\xc3\xa9 \"" + std::to_string(i) + "\".mp3"}}));
      return Status::Ok();
    }
    std::string Name() const override { return name_; }
    std::string Type() const override { return "test"; }

   private:
    std::string name_;
    size_t count_;
    bool fails_;
  };
  registry_.Register({std::make_shared<Rows>("rows", 20000, false), std::make_shared<Rows>("none", 0, false),
                      std::make_shared<Rows>("broken", 20000, true)});
  ASSERT_TRUE(start().is_object());
  for (const char* name : {"test.rows", "test.none", "test.broken"}) {
    SCOPED_TRACE(name);
    rpc::Cmd cmd{std::string("u-") + name, name, Json::object()};
    send(dumpJson(cmd.ToJson()));
    auto m = nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, rpc::Reply(cmd, registry_.Execute(cmd)).ToJson());
  }
}

TEST_F(ShellTest, ABridgeThatCannotStartEndsTheWaitWithTheError) {
  struct Failing : ostrel::Provisioner {
    Status Provision(const Context&, const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const ostrel::Paths&) override {
      return Error("no room on the disk");
    }
  };
  struct Case {
    const char* name;
    std::function<void(AppEnvironment&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"provisioning fails", [](AppEnvironment& e) { e.provisioner = std::make_shared<Failing>(); },
       "could not start app: provisioning failed: no room on the disk"},
      // Started, but it never connects: the accept bound ends the run.
      {"Electron never connects",
       [](AppEnvironment& e) {
         e.executer = [](ostrel::Ostrel&, const ostrel::ElectronCommand&) { return Status::Ok(); };
         e.acceptTimeout = std::chrono::milliseconds(20);
       },
       "could not start app: Electron did not report ready: No TCP connection has been accepted in the past 20ms"},
      // Electron ends before it reports ready: its exit and its last error lines say why.
      {"Electron ends before ready",
       [](AppEnvironment& e) {
         e.executer = [](ostrel::Ostrel& b, const ostrel::ElectronCommand& c) {
           ostrel::ElectronCommand failing = c;
           failing.program = "/bin/sh";
           failing.args = {"-c", "echo starting; echo 'cannot open the browser' >&2; exit 1"};
           return ostrel::Ostrel::DefaultExecuter(b, failing);
         };
       },
       "could not start app: Electron did not report ready: '/bin/sh' exited with code: 1: cannot open the browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnvironment env = env_;
    c.change(env);
    auto app = App::Make(config_, env);
    Status waited = app->Wait();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().message(), c.error);
    EXPECT_EQ(app->mainWindow(), nullptr);
    EXPECT_EQ(reported(), (std::vector<std::string>{c.error}));
    std::lock_guard lock(mu_);
    EXPECT_EQ(pipelines_, 0);
    reported_.clear();
  }
}

// Electron was ready, but the run ended before the window's page loaded: the program did not start.
TEST_F(ShellTest, ARunThatEndsBeforeTheWindowCameUpEndsTheWaitWithAnError) {
  maker_ = Task("make-app", [this] { app_ = App::Make(config_, env_); });
  ASSERT_TRUE(connected_.waitFor(kLineBound));
  ASSERT_TRUE(peer_);
  auto line = peer_->readLine();
  ASSERT_TRUE(line) << "no window creation";
  ASSERT_TRUE(peer_->sendLine(R"({"name":"app.cmd.stop","targetID":"app"})"));
  maker_.join();
  Status waited = app_->Wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "could not start app: the window did not come up");
  EXPECT_EQ(reported(), (std::vector<std::string>{"could not start app: the window did not come up"}));
}

// A termination signal during the bridge's start cuts it short: the program is ending, and
// nothing of that is reported.
TEST_F(ShellTest, AStartCutShortByTheTerminationSignalIsNotReported) {
  struct Stopping : ostrel::Provisioner {
    std::stop_source* terminate;
    Status Provision(const Context& ctx, const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const ostrel::Paths&) override {
      terminate->request_stop();  // as the signal does: the bridge's run ends
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, ctx.stopToken(), kLineBound, [] { return false; });
      return ctx.done() ? Error("context canceled") : Error("the run went on after the signal");
    }
  };
  std::stop_source terminate;
  auto provisioner = std::make_shared<Stopping>();
  provisioner->terminate = &terminate;
  env_.terminate = terminate.get_token();
  env_.provisioner = provisioner;
  auto app = App::Make(config_, env_);
  Status waited = app->Wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "could not start app: provisioning failed: context canceled");
  EXPECT_TRUE(reported().empty()) << reported().front();
}

TEST_F(ShellTest, TheProgramsTerminationSignalEndsTheWait) {
  std::stop_source terminate;
  env_.terminate = terminate.get_token();
  ASSERT_TRUE(start().is_object());
  terminate.request_stop();
  EXPECT_OK(app_->Wait());
  EXPECT_TRUE(peer_->endsWithin());
}

TEST_F(ShellTest, MessagesAfterTheRunAreDroppedWithoutReports) {
  ASSERT_TRUE(start().is_object());
  app_->bridge()->Stop();
  ASSERT_OK(app_->Wait());
  bus_.Publish(ebus::UploadStarted);
  app_->WriteMessage(Json{{"cmd", "late"}});
  app_.reset();  // the handler has handled the event by now
  EXPECT_TRUE(reported().empty()) << reported().front();
}

// A message that cannot be sent is reported by its kind and size: what it carried (an account's
// token, say) never reaches the error reporter.
TEST_F(ShellTest, AMessageThatCannotBeSentIsReportedWithoutItsContent) {
  ASSERT_TRUE(start().is_object());
  const std::string secret = "tok-5ecr3t-a41c";
  const Json message{{"cmd", "account.token"}, {"data", secret}};
  peer_->reset();
  // Writes go through until the reset has reached the bridge's end; it fails from then on.
  for (int i = 0; i < 1000 && reported().empty(); ++i) app_->WriteMessage(message);
  auto all = reported();
  ASSERT_FALSE(all.empty()) << "no write failed";
  EXPECT_EQ(all.front().find(secret), std::string::npos) << all.front();
  EXPECT_EQ(all.front().rfind("could not send message to the electron: writing window.cmd.message line of ", 0), 0u)
      << all.front();
}

TEST(RemoveVendorZips, RemovesTheArchivesOnly) {
  testing::TempDir dir("tessor-vendor");
  EXPECT_OK(removeVendorZips(dir.path()));  // no vendor folder: nothing to do
  fs::create_directories(dir / "vendor/electron-linux-amd64");
  for (const char* name :
       {"vendor/ostrel.zip", "vendor/electron.zip", "vendor/status.json", "vendor/electron-linux-amd64/inner.zip"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_OK(removeVendorZips(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "vendor/ostrel.zip"));
  EXPECT_FALSE(fs::exists(dir / "vendor/electron.zip"));
  EXPECT_TRUE(fs::exists(dir / "vendor/status.json"));
  EXPECT_TRUE(fs::exists(dir / "vendor/electron-linux-amd64/inner.zip"));

  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from a read-only folder";
  std::ofstream(dir / "vendor/again.zip") << "x";
  ::chmod((dir / "vendor").c_str(), 0500);
  Status s = removeVendorZips(dir.path());
  ::chmod((dir / "vendor").c_str(), 0700);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("again.zip"), std::string::npos) << s.error().message();
}

// The process-wide App is made once; a later call, whatever it is given, returns it.
TEST(NewAppTest, ASecondCallReturnsTheFirstAndCreatesNothing) {
  // The App outlives the test (it is the process's), and so must what it was made with.
  static auto* bus = new ebus::Bus();
  static auto* registry = new rpc::Registry();
  static auto* logger = new log::Logger(log::Level::Debug);
  static testing::TempDir* dir = new testing::TempDir("tessor-newapp");
  static std::atomic<int> bridgesStarted{0};
  auto env = [](std::unique_ptr<TestPeer>* peer, Latch* connected) {
    AppEnvironment e;
    e.bus = bus;
    e.registry = registry;
    e.logger = logger;
    e.captureError = [](const Error&) {};
    e.setAfterLoginURL = [](const std::string&) {};
    e.createPipeline = [] {};
    ostrel::Paths paths;
    paths.dataDirectory = dir->path();
    e.paths = ostrel::testing::fixedPaths(paths);
    e.provisioner = std::make_shared<NoProvisioner>();
    e.executer = [peer, connected](ostrel::Ostrel& b, const ostrel::ElectronCommand& c) {
      ++bridgesStarted;
      Status s = PeerExecuter{peer}(b, c);
      connected->set();
      return s;
    };
    return e;
  };
  Config first;
  first.Title = "first";
  first.URL = "http://127.0.0.1:1/";
  first.RestoreAssets = [](const std::string&, const std::string&) { return Status::Ok(); };

  std::unique_ptr<TestPeer> peer;
  Latch connected;
  App* a = nullptr;
  Task maker("make-app", [&] { a = &NewApp(first, env(&peer, &connected)); });
  static bool made = false;
  if (!made) {
    // The first call of the process: the window's creation is answered.
    ASSERT_TRUE(connected.waitFor(kLineBound));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->readLine());
    ASSERT_TRUE(peer->sendLine(R"({"name":"window.event.did.finish.load","targetID":"1"})"));
    made = true;
  }
  maker.join();
  ASSERT_NE(a, nullptr);

  Config second = first;
  second.Title = "second";
  std::unique_ptr<TestPeer> otherPeer;
  Latch otherConnected;
  App& b = NewApp(second, env(&otherPeer, &otherConnected));
  EXPECT_EQ(&b, a);
  EXPECT_EQ(b.config().Title, "first");
  EXPECT_EQ(bridgesStarted.load(), 1);
  EXPECT_FALSE(otherPeer);
}

}  // namespace
}  // namespace tessor::app
