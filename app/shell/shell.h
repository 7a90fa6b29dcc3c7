#pragma once
// The uploader's window side: one App that starts the desktop bridge, shows the web UI in the
// main window, runs the page's requests through the command registry and turns bus events into
// pushes to the page. Every reply and push reaches the page as a window message whose payload is
// a JSON string holding the JSON text of an rpc::Message.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "lib/ebus/ebus.h"
#include "lib/json.h"
#include "lib/log.h"
#include "lib/rpc/push.h"
#include "lib/rpc/rpc.h"
#include "lib/task.h"
#include "ostrel/menu.h"
#include "ostrel/ostrel.h"
#include "ostrel/window.h"

namespace tessor::app {

// Name → the asset's bytes.
using AssetFunc = std::function<Result<std::string>(const std::string& name)>;
// Folder name → the names of its children.
using AssetDirFunc = std::function<Result<std::vector<std::string>>(const std::string& name)>;
// Writes an asset, or every asset under a folder, under a directory.
using RestoreAssetsFunc = std::function<Status(const std::string& dir, const std::string& name)>;

struct Config {
  std::string Title;
  std::string URL;
  int Width = 0;
  int Height = 0;
  bool Resizable = false;
  bool Debug = false;
  std::string BasePath;
  std::string IndexPath;
  std::string IconDarwinPath;
  std::string IconPath;
  std::string TrayIconPath;
  AssetFunc Asset;
  AssetDirFunc AssetDir;
  RestoreAssetsFunc RestoreAssets;
  // What app.info answers.
  Json Info = Json::object();

  // The base path and the three icon paths under its `resources`.
  void SetBasePath(const std::string& path);
};

// The program hands its asset reader and restorer over at start-up; DefaultAppConfig gives them.
void SetDefaultAssets(AssetFunc asset, RestoreAssetsFunc restore);

// "App title", "http://localhost:4000", 400×640, resizable, the running executable's folder as
// the base path and the assets handed over by SetDefaultAssets.
Config DefaultAppConfig();

// What the App uses of the process; every empty member takes the process-wide one. Tests give
// their own bus, registry and a stand-in for Electron.
struct AppEnvironment {
  ebus::Bus* bus = nullptr;
  rpc::Registry* registry = nullptr;
  log::Logger* logger = nullptr;
  // The program's termination signal: once requested, the bridge stops.
  std::stop_token terminate;
  // Error reporting; default: report::CaptureError.
  std::function<void(const Error&)> captureError;
  // The bridge cannot be made: the program cannot go on. Default: report, fatal line, status 1.
  std::function<void(const Error&)> fatal;
  // Where the account holder sends the browser after a sign-in; default: nowhere.
  std::function<void(const std::string&)> setAfterLoginURL;
  // Creates the upload pipeline, the last step of the App's making; default: nothing.
  std::function<void()> createPipeline;
  // The bridge's paths, provisioner and process start; defaults: the bridge's own, the
  // disembedding provisioner over Config::Asset.
  ostrel::PathsMaker paths;
  std::shared_ptr<ostrel::Provisioner> provisioner;
  ostrel::Executer executer;
  // The bridge's bounds; zero: its defaults.
  std::chrono::milliseconds acceptTimeout{0};
  std::chrono::milliseconds answerTimeout{0};
  // The relaunch command of the window's taskbar details; default: the running executable.
  std::optional<std::string> executablePath;
  // How many pushes wait for the window at most; zero: kPushQueueBound. Told (on the shell's event
  // loop) each time a push has to wait for room.
  size_t pushQueueBound = 0;
  std::function<void()> pushQueueFull;
};

// Pushes waiting to be written to the window. A window that reads slower than the program pushes
// holds the shell's event loop back at this many, so what waits stays in the bus's order and is
// bounded here, rather than growing for as long as the window lags.
inline constexpr size_t kPushQueueBound = 1024;

class App final : public ebus::EventLoop {
 public:
  // Makes an App and runs the steps of NewApp on it: the bridge started, then the window opened
  // (OpenWindow on the configuration's URL). The program has one, through NewApp.
  static std::unique_ptr<App> Make(Config config, AppEnvironment env);
  // Makes an App and starts its bridge only: Electron provisioned, started and ready, or the
  // reason it is not. Nothing of it needs the store, the service or the bus, so it can run while
  // they are being made; the App is neither subscribed nor has a window until OpenWindow.
  static std::unique_ptr<App> Start(Config config, AppEnvironment env);
  // The rest of the making, once: subscribed to the bus, the main window created on `url` (this
  // returns once its page has loaded), the app.* commands registered, vendor archives removed, the
  // upload pipeline created. A bridge that did not start gets the subscription only; Wait tells why.
  void OpenWindow(const std::string& url);
  // Whether the bridge's start ended with Electron ready.
  bool started() const;
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Sends a value to the main window as a message; failures are reported and logged.
  void WriteMessage(const Json& value);
  // Blocks until the bridge has stopped, closes it and joins every task of the App. Returns why
  // the window never ran when the bridge could not start; later calls return at once.
  Status Wait();

  // The main window's message handler: the payload is a JSON string holding a request.
  std::optional<Json> messageHandler(const ostrel::EventMessage& message);

  ostrel::Ostrel* bridge() { return bridge_.get(); }
  std::shared_ptr<ostrel::Window> mainWindow() const;
  const Config& config() const { return config_; }
  // The tray's menu, made with the App. No tray is ever made on the platforms the uploader runs
  // on, so it is never shown; its items still do what they say when clicked.
  const std::vector<ostrel::MenuItemOptions>& trayMenu() const { return trayMenu_; }

 protected:
  void EventHandler(const ebus::Event& event) override;

 private:
  App(Config config, AppEnvironment env);
  // The bridge's start, then the window's opening.
  void startBridge();
  void openWindow(const std::string& url);
  void push(rpc::PushName name, std::optional<Json> data = std::nullopt);
  // Queues a push behind those already waiting, waiting while the queue is full; once the run is
  // over the push is dropped (nothing listens any more).
  void enqueuePush(const rpc::Message& m);
  // Writes the queued pushes, oldest first, until none is left.
  void writePushes();
  // Sends a message's JSON text to the main window; failures are reported and logged.
  void writeText(std::string text);
  // A message whose text `make` makes while it is written; `make` runs even when there is no
  // window to take it.
  void writeMade(const ostrel::TextMaker& make);
  void handleRequest(const std::string& text);
  void report(const Error& e);
  // Runs `fn` on a short task of its own, joined at the latest by Wait.
  void spawn(const char* name, std::function<void()> fn);
  ostrel::WindowOptions windowOptions() const;
  std::vector<ostrel::MenuItemOptions> makeTrayMenu();
  void toggleMainWindow();

  Config config_;
  AppEnvironment env_;
  log::Logger& log_;
  ebus::Bus& bus_;
  rpc::Registry& registry_;
  std::unique_ptr<ostrel::Ostrel> bridge_;
  std::vector<ostrel::MenuItemOptions> trayMenu_;
  mutable std::mutex mu_;  // guards mainWindow_, closed_, startError_, notUp_ and loaded_
  std::shared_ptr<ostrel::Window> mainWindow_;
  std::optional<Error> startError_;
  // Set when the run began without Electron ready or without the window's page loaded: what did
  // not come up, reported by Wait unless the page loaded meanwhile.
  std::optional<std::string> notUp_;
  bool loaded_ = false;
  bool closed_ = false;
  // Set by the window's opening; read by the destructor, on the thread that opened it or after it.
  bool subscribed_ = false;
  std::once_flag opened_;
  std::mutex pushMu_;  // guards pushes_, pushing_ and pushesClosed_
  std::condition_variable pushRoom_;
  std::deque<std::string> pushes_;  // JSON texts, oldest first
  bool pushing_ = false;            // a task is writing pushes_
  bool pushesClosed_ = false;       // the run is over
  size_t pushBound_ = kPushQueueBound;
  std::once_flag waited_;
  TaskGroup tasks_;
};

// The process-wide App: made on the first call (subscribed, the bridge started, the main window
// up, the app.* commands registered, the upload pipeline created); later calls return it and
// ignore their arguments.
App& NewApp(const Config& config, AppEnvironment env = {});
// The same App with its bridge started only (App::Start), for a caller that opens its window
// later; a later NewApp returns it with its window opened on the configuration's URL.
App& StartApp(const Config& config, AppEnvironment env = {});

// Deletes every vendor/*.zip under the base path; stops at the first failure.
Status removeVendorZips(const std::string& basePath);

}  // namespace tessor::app
