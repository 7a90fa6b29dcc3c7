#include "app/shell/shell.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "lib/fatal.h"
#include "lib/report/report.h"
#include "ostrel/provision.h"
#include "platform/platform.h"

namespace tessor::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVersionOstrel = "0.40.0";
constexpr const char* kAppId = "tessoruploader";

struct DefaultAssets {
  std::mutex mu;
  AssetFunc asset;
  RestoreAssetsFunc restore;
};

DefaultAssets& defaultAssets() {
  static DefaultAssets* d = new DefaultAssets();
  return *d;
}

void logAt(log::Logger& logger, log::Level level, const std::string& text) {
  if (logger.enabled(level)) logger.write(level, text);
}

class InfoCmd final : public rpc::CmdInterface {
 public:
  explicit InfoCmd(Json data) : data_(std::move(data)) {}
  rpc::CmdResult Execute(const rpc::Cmd&) override { return std::optional<Json>(data_); }
  std::string Name() const override { return "info"; }
  std::string Type() const override { return "app"; }

 private:
  Json data_;
};

class NetStatusCmd final : public rpc::CmdInterface {
 public:
  explicit NetStatusCmd(ebus::Bus& bus) : bus_(bus) {}
  rpc::CmdResult Execute(const rpc::Cmd& cmd) override {
    const Json* status = cmd.Param("status");
    if (!status || !status->is_boolean()) return Error("parameter 'status' does not exists or has wrong format");
    bus_.Publish(ebus::NetStatusChanged, status->get<bool>());
    return std::optional<Json>();
  }
  std::string Name() const override { return "netStatus"; }
  std::string Type() const override { return "app"; }

 private:
  ebus::Bus& bus_;
};

}  // namespace

void Config::SetBasePath(const std::string& path) {
  BasePath = path;
  IconDarwinPath = (fs::path(path) / "resources" / "icon.icns").string();
  IconPath = (fs::path(path) / "resources" / "icon.ico").string();
  TrayIconPath = (fs::path(path) / "resources" / "trayTemplate.png").string();
}

void SetDefaultAssets(AssetFunc asset, RestoreAssetsFunc restore) {
  DefaultAssets& d = defaultAssets();
  std::lock_guard lock(d.mu);
  d.asset = std::move(asset);
  d.restore = std::move(restore);
}

Config DefaultAppConfig() {
  Config c;
  c.Title = "App title";
  c.URL = "http://localhost:4000";
  c.Width = 400;
  c.Height = 640;
  c.Resizable = true;
  c.Debug = false;
  c.SetBasePath(platform::executablePath().value_or(""));
  DefaultAssets& d = defaultAssets();
  std::lock_guard lock(d.mu);
  c.Asset = d.asset;
  c.RestoreAssets = d.restore;
  return c;
}

App::App(Config config, AppEnvironment env)
    : config_(std::move(config)),
      env_(std::move(env)),
      log_(env_.logger ? *env_.logger : log::global()),
      bus_(env_.bus ? *env_.bus : ebus::Default()),
      registry_(env_.registry ? *env_.registry : rpc::Default()) {
  if (!env_.captureError) env_.captureError = [](const Error& e) { report::CaptureError(e); };
  if (!env_.fatal) env_.fatal = [](const Error& e) { fatal(e); };
  if (!env_.setAfterLoginURL) env_.setAfterLoginURL = [](const std::string&) {};
  if (!env_.createPipeline) env_.createPipeline = [] {};
  if (!env_.executablePath) env_.executablePath = platform::executablePath().value_or("");
  if (env_.pushQueueBound > 0) pushBound_ = env_.pushQueueBound;
  trayMenu_ = makeTrayMenu();
  start();
}

std::vector<ostrel::MenuItemOptions> App::makeTrayMenu() {
  auto toggle = [this](ostrel::Event) {
    toggleMainWindow();
    return false;
  };
  auto item = [](std::string label, bool shown, ostrel::Listener onClick) {
    ostrel::MenuItemOptions o;
    o.label = std::move(label);
    o.visible = shown;
    o.enabled = shown;
    o.onClick = std::move(onClick);
    return o;
  };
  ostrel::MenuItemOptions separator;
  separator.type = "separator";
  // Quit ends the run as before-quit does: Wait closes the bridge, off its dispatch threads.
  auto quit = [this](ostrel::Event) {
    if (bridge_) bridge_->Stop();
    return false;
  };
  return {item("Hide app window", true, toggle), separator, item("Uploading...", false, toggle), separator,
          item("Quit", true, quit)};
}

void App::toggleMainWindow() {
  auto w = mainWindow();
  if (!w) return;
  if (w->IsShown()) {
    if (Status s = w->Hide(); !s.ok())
      logAt(log_, log::Level::Info, "could not hide main window: " + s.error().message());
  } else if (Status s = w->Show(); !s.ok()) {
    logAt(log_, log::Level::Info, "could not show main window: " + s.error().message());
  }
}

std::unique_ptr<App> App::Make(Config config, AppEnvironment env) {
  std::unique_ptr<App> app = Start(std::move(config), std::move(env));
  app->OpenWindow(app->config_.URL);
  return app;
}

std::unique_ptr<App> App::Start(Config config, AppEnvironment env) {
  std::unique_ptr<App> app(new App(std::move(config), std::move(env)));
  app->startBridge();
  return app;
}

void App::OpenWindow(const std::string& url) {
  std::call_once(opened_, [&] { openWindow(url); });
}

bool App::started() const {
  std::lock_guard lock(mu_);
  return bridge_ && !startError_ && !notUp_;
}

App::~App() {
  if (subscribed_) bus_.Unsubscribe(this);
  if (bridge_) bridge_->Stop();
  (void)Wait();
  stop();
  tasks_.joinAll();
}

void App::report(const Error& e) {
  // Once the program is asked to end, the bridge's start and the window fail because of that.
  if (!env_.terminate.stop_requested()) env_.captureError(e);
  logAt(log_, log::Level::Info, e.message());
}

std::shared_ptr<ostrel::Window> App::mainWindow() const {
  std::lock_guard lock(mu_);
  return mainWindow_;
}

void App::spawn(const char* name, std::function<void()> fn) {
  // Held while the task starts, so that Wait's join sees every task started before it closed.
  std::lock_guard lock(mu_);
  if (closed_) return;
  tasks_.start(name, std::move(fn));
}

ostrel::WindowOptions App::windowOptions() const {
  ostrel::WindowOptions o;
  o.center = true;
  o.width = o.minWidth = o.maxWidth = config_.Width;
  o.height = o.minHeight = config_.Height;
  o.backgroundColor = "#1c1c1c";
  // The page draws its own title bar.
  o.frame = false;
  o.fullscreenable = false;
  o.skipTaskbar = false;
  o.titleBarStyle = ostrel::kTitleBarStyleDefault;
  o.custom = ostrel::WindowCustomOptions{};
  o.custom->hideOnClose = true;
  o.custom->minimizeOnClose = false;
  o.webPreferences = ostrel::WebPreferences{};
  o.webPreferences->allowRunningInsecureContent = true;
  o.appDetails = ostrel::WindowAppDetails{};
  o.appDetails->appId = kAppId;
  o.appDetails->appIconPath = config_.IconPath;
  o.appDetails->relaunchCommand = *env_.executablePath;
  o.appDetails->relaunchDisplayName = config_.Title;
  return o;
}

void App::startBridge() {
  log_.setLevel(log::Level::Warning);

  ostrel::Options o;
  o.appName = config_.Title;
  o.appIconDarwinPath = config_.IconDarwinPath;
  o.appIconDefaultPath = config_.IconPath;
  o.baseDirectoryPath = config_.BasePath;
  o.dataDirectoryPath = config_.BasePath;
  o.singleInstance = true;
  o.versionOstrel = kVersionOstrel;
  o.acceptTCPTimeout = env_.acceptTimeout;
  o.answerTimeout = env_.answerTimeout;
  auto [bridge, made] = env_.paths ? ostrel::Ostrel::New(o, env_.paths, log_) : ostrel::Ostrel::New(o, log_);
  if (!made.ok()) {
    env_.fatal(Error::wrap("ostrel.New error", made.error()));
    return;
  }
  bridge_ = std::move(bridge);

  bridge_->On("app.event.activate", [this](ostrel::Event) {
    if (auto w = mainWindow()) {
      if (Status s = w->Show(); !s.ok())
        logAt(log_, log::Level::Info, "could not show main window: " + s.error().message());
      if (Status s = w->Focus(); !s.ok())
        logAt(log_, log::Level::Info, "could not focus window: " + s.error().message());
    }
    return false;
  });
  // Ends the run; Wait closes the bridge (closing it from one of its own dispatch threads could
  // wait on that thread).
  bridge_->On("app.event.before-quit", [this](ostrel::Event) {
    bridge_->Stop();
    return false;
  });
  bridge_->HandleSignals(env_.terminate);
  bridge_->SetProvisioner(env_.provisioner ? env_.provisioner
                                           : std::shared_ptr<ostrel::Provisioner>(ostrel::NewProvisioner(
                                                 config_.Asset ? config_.Asset : AssetFunc([](const std::string& n) {
                                                   return Result<std::string>(Error::format("Asset {} not found", n));
                                                 }),
                                                 log_)));
  if (env_.executer) bridge_->SetExecuter(env_.executer);

  Status restored =
      config_.RestoreAssets ? config_.RestoreAssets(config_.BasePath, "resources") : Status(Error("no asset restorer"));
  if (!restored.ok()) report(Error::wrap("could not restore assets", restored.error()));

  Status started = bridge_->Start();
  if (started.ok() && !bridge_->supported()) {
    // Reported by Wait, once the bridge knows why: Electron's end is known only then.
    std::lock_guard lock(mu_);
    notUp_ = "Electron did not report ready";
    return;
  }
  if (!started.ok()) {
    // Without Electron there is no window to make, and nothing more would end the run.
    Error e = Error::wrap("could not start app", started.error());
    report(e);
    std::lock_guard lock(mu_);
    startError_ = e;
  }
}

void App::openWindow(const std::string& page) {
  // Only now: what the bus said before the window exists (a sign-in while the store opened) is
  // the page's to ask for when it loads, not a push to a window that is not there.
  bus_.Subscribe(this, 0,
                 {ebus::UIMessage, ebus::LoginStarted, ebus::LoggedIn, ebus::UploadStarted, ebus::UploadQueueEmpty});
  subscribed_ = true;
  if (!started()) return;
  config_.URL = page;

  std::string url = config_.URL;
  if (url.rfind("http", 0) != 0) {
    url = (fs::path(bridge_->GetPaths().dataDirectory) / "resources" / "app" / url).string();
  }
  env_.setAfterLoginURL(url);

  auto window = bridge_->NewWindow(url, windowOptions());
  if (!window.ok()) {
    report(Error::wrap("could not create new window", window.error()));
  } else {
    {
      std::lock_guard lock(mu_);
      mainWindow_ = *window;
    }
    (*window)->OnMessage([this](const ostrel::EventMessage& m) { return messageHandler(m); });
    // On the reader's thread, so it has run once the bridge is closed.
    (*window)->listen(
        "window.event.did.finish.load",
        [this](ostrel::Event) {
          std::lock_guard lock(mu_);
          loaded_ = true;
          return true;
        },
        ostrel::Delivery::Inline);
  }
  // Before the page loads: its first requests come as soon as it has.
  registry_.Register({std::make_shared<InfoCmd>(config_.Info), std::make_shared<NetStatusCmd>(bus_)});
  if (window.ok()) {
    if (Status s = (*window)->Create(); !s.ok()) report(Error::wrap("could not create main window", s.error()));
    std::lock_guard lock(mu_);
    // A window whose page never loaded never came up; Wait tells why once the bridge has ended.
    if (!loaded_) notUp_ = "the window did not come up";
  }
  logAt(log_, log::Level::Info, "new app created");

  if (Status s = removeVendorZips(config_.BasePath); !s.ok()) {
    logAt(log_, log::Level::Info, "could not remove vendor zips: " + s.error().message());
  }
  env_.createPipeline();
}

void App::WriteMessage(const Json& value) { writeText(dumpJson(value)); }

void App::writeText(std::string text) {
  auto window = mainWindow();
  Status sent = window ? window->SendMessage(Json(std::move(text)), {[](const ostrel::EventMessage&) {}})
                       : Status(Error("no main window"));
  if (sent.ok()) return;
  {
    std::lock_guard lock(mu_);
    // The run is over: nothing is listening any more.
    if (closed_) return;
  }
  report(Error::wrap("could not send message to the electron", sent.error()));
}

void App::writeMade(const ostrel::TextMaker& make) {
  auto window = mainWindow();
  bool made = false;
  auto once = [&](const ostrel::TextSink& out) {
    made = true;
    return make(out);
  };
  Status sent =
      window ? window->SendMessageText(once, {[](const ostrel::EventMessage&) {}}) : Status(Error("no main window"));
  if (!made) (void)make([](std::string_view) { return Status::Ok(); });
  if (sent.ok()) return;
  {
    std::lock_guard lock(mu_);
    // The run is over: nothing is listening any more.
    if (closed_) return;
  }
  report(Error::wrap("could not send message to the electron", sent.error()));
}

void App::writePushes() {
  for (;;) {
    std::string next;
    {
      std::lock_guard lock(pushMu_);
      if (pushes_.empty()) {
        pushing_ = false;
        return;
      }
      next = std::move(pushes_.front());
      pushes_.pop_front();
    }
    pushRoom_.notify_one();
    writeText(std::move(next));
  }
}

void App::enqueuePush(const rpc::Message& m) {
  std::string text = dumpJson(m.ToJson());
  bool start = false;
  {
    std::unique_lock lock(pushMu_);
    if (!pushesClosed_ && pushes_.size() >= pushBound_ && env_.pushQueueFull) env_.pushQueueFull();
    pushRoom_.wait(lock, [&] { return pushesClosed_ || pushes_.size() < pushBound_; });
    if (pushesClosed_) return;
    pushes_.push_back(std::move(text));
    start = !std::exchange(pushing_, true);
  }
  if (start) spawn("app-push", [this] { writePushes(); });
}

// The shell's own pushes go behind the components' ones, so the page sees them all in the bus's
// order ("upload.ended" after the last file's outcome).
void App::push(rpc::PushName name, std::optional<Json> data) { enqueuePush(rpc::push(name, std::move(data))); }

void App::EventHandler(const ebus::Event& event) {
  switch (event.Type) {
    case ebus::LoginStarted: {
      const auto* url = std::any_cast<std::string>(&event.Data);
      push("account.loginStart", url ? Json(*url) : Json(nullptr));
      break;
    }
    case ebus::LoggedIn:
      push("account.loggedIn");
      spawn("app-focus", [this] {
        auto w = mainWindow();
        Status s = w ? w->Focus() : Status(Error("no main window"));
        if (!s.ok()) logAt(log_, log::Level::Info, "could not send main window to foreground: " + s.error().message());
      });
      break;
    case ebus::UIMessage:
      // Written off the handler task, but in order: one file's pushes follow each other closely (a
      // file that cannot be read is "uploading", then "error" at once), and a window given the
      // later one first would end on the earlier one for good.
      if (const auto* m = std::any_cast<rpc::Message>(&event.Data)) enqueuePush(*m);
      break;
    case ebus::UploadStarted:
      push("upload.started");
      break;
    case ebus::UploadQueueEmpty:
      push("upload.ended");
      break;
    default:
      break;
  }
}

std::optional<Json> App::messageHandler(const ostrel::EventMessage& message) {
  std::string text;
  if (Status s = message.Unmarshal(text); !s.ok()) {
    return Json(Error::wrap("could not unmarshal message", s.error()).message());
  }
  spawn("app-request", [this, text = std::move(text)] { handleRequest(text); });
  return std::nullopt;
}

void App::handleRequest(const std::string& text) {
  auto cmd = rpc::Cmd::FromJson(text);
  if (!cmd.ok()) {
    rpc::Message reply;
    reply.Error = fmt::format("ui connector message read error: {}, message: {}", cmd.error().message(), text);
    WriteMessage(reply.ToJson());
    return;
  }
  // A list's reply (a whole library's files) is written as it is made, never held at once.
  rpc::PendingReply reply = registry_.Run(*cmd);
  writeMade([&](const ostrel::TextSink& out) {
    return reply.write(out, [&](const Error& e) {
      logAt(log_, log::Level::Info, Error::wrap(fmt::format("{} command error", cmd->CmdName), e).message());
    });
  });
}

Status App::Wait() {
  std::call_once(waited_, [this] {
    if (bridge_) bridge_->Wait();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    {
      std::lock_guard lock(pushMu_);
      pushesClosed_ = true;
    }
    pushRoom_.notify_all();
    if (bridge_) bridge_->Close();
    tasks_.joinAll();
    std::optional<std::string> notUp;
    {
      std::lock_guard lock(mu_);
      if (notUp_ && !loaded_ && !startError_) notUp = notUp_;
    }
    if (notUp && !env_.terminate.stop_requested()) {
      // The run ended before the window came up: the program failed to start, and the bridge's
      // reason (Electron's exit and its last error lines) says why.
      auto reason = bridge_->EndReason();
      Error e = Error::wrap("could not start app", reason ? Error::wrap(*notUp, *reason) : Error(*notUp));
      env_.captureError(e);
      logAt(log_, log::Level::Error, e.message());
      std::lock_guard lock(mu_);
      startError_ = e;
    }
  });
  std::lock_guard lock(mu_);
  if (startError_) return *startError_;
  return Status::Ok();
}

App& StartApp(const Config& config, AppEnvironment env) {
  // Lives for the whole run, as the bridge's threads and the bus's deliveries to it do; the
  // program ends without static destructors, a test binary ends it with them.
  static std::unique_ptr<App> instance;
  static std::once_flag once;
  std::call_once(once, [&] {
    log::Logger& logger = env.logger ? *env.logger : log::global();
    logAt(logger, log::Level::Info, "create new app...");
    instance = App::Start(config, std::move(env));
  });
  return *instance;
}

App& NewApp(const Config& config, AppEnvironment env) {
  App& app = StartApp(config, std::move(env));
  app.OpenWindow(app.config().URL);
  return app;
}

Status removeVendorZips(const std::string& basePath) {
  const fs::path vendor = fs::path(basePath) / "vendor";
  std::error_code ec;
  std::vector<fs::path> zips;
  for (fs::directory_iterator it(vendor, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".zip") zips.push_back(it->path());
  }
  std::sort(zips.begin(), zips.end());
  for (const auto& zip : zips) {
    if (!fs::remove(zip, ec) && ec) {
      return Error(fmt::format("remove {}: {}", zip.string(), ec.message()), ErrorDomain::Errno, ec.value());
    }
  }
  return Status::Ok();
}

}  // namespace tessor::app
