#pragma once
// The desktop bridge as one object: it puts Electron and the bridge script in place, listens on
// 127.0.0.1, starts Electron with the listening address, accepts exactly one connection from it
// (the one that proves it is the process started here) and waits until Electron reports ready.
// A process watcher, an accept watchdog and the acceptor decide when the bridge stops; Wait
// returns once it has stopped and the Electron process has ended.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "lib/context.h"
#include "lib/log.h"
#include "lib/task.h"
#include "lib/wait_group.h"
#include "ostrel/display.h"
#include "ostrel/menu.h"
#include "ostrel/object.h"
#include "ostrel/provisioner.h"
#include "ostrel/tray.h"
#include "ostrel/window.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tessor::ostrel {

struct Options {
  // 0: 30 seconds.
  std::chrono::milliseconds acceptTCPTimeout{0};
  std::string appName;
  std::string appIconDarwinPath;
  std::string appIconDefaultPath;
  std::string baseDirectoryPath;
  std::string dataDirectoryPath;
  std::vector<std::string> electronSwitches;
  bool singleInstance = false;
  // Neither provision nor start Electron: only listen and wait for readiness. Whoever starts
  // Electron then hands it PeerToken().
  bool skipSetup = false;
  std::optional<uint16_t> tcpPort;
  std::string versionOstrel;    // empty: "0.39.0"
  std::string versionElectron;  // empty: "7.1.10"
  // How long a command waits for Electron's answer when its call names no bound; 0: two minutes.
  std::chrono::milliseconds answerTimeout{0};
  // How long the Electron process has to end after being asked to before it is killed; 0: 5 s.
  std::chrono::milliseconds terminateTimeout{0};
};

// The command line the bridge starts Electron with.
struct ElectronCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to the inherited environment
  // Descriptors the process gets as its descriptors 3, 4, ... in this order; open while the
  // executer runs.
  std::vector<int> inherit;
  std::string text() const;  // program and arguments joined by blanks
};

class Ostrel;
// Starts the process and arranges for it to be watched.
using Executer = std::function<Status(Ostrel&, const ElectronCommand&)>;

// Computes the paths for the operating system, the processor and the options.
using PathsMaker = std::function<Result<Paths>(const std::string& os, const std::string& arch, const Options&)>;

inline constexpr const char* kOS = "linux";
inline constexpr const char* kArch = "amd64";

class Ostrel : public Listenable {
 public:
  // The bridge and an error: the bridge is returned also when its paths cannot be computed.
  static std::pair<std::unique_ptr<Ostrel>, Status> New(Options options, log::Logger& logger = log::global());
  // The same with paths computed by `paths`.
  static std::pair<std::unique_ptr<Ostrel>, Status> New(Options options, PathsMaker paths,
                                                        log::Logger& logger = log::global());
  // The paths of the bridge's provisioning for the operating system, the processor and the options.
  static Result<Paths> DefaultPaths(const std::string& os, const std::string& arch, const Options& options);
  ~Ostrel() override;
  Ostrel(const Ostrel&) = delete;
  Ostrel& operator=(const Ostrel&) = delete;

  Ostrel& SetProvisioner(std::shared_ptr<Provisioner> provisioner);
  Ostrel& SetExecuter(Executer executer);
  // A listener on the bridge's own events (target "app").
  void On(const std::string& name, Listener listener) { listen(name, std::move(listener), Delivery::Pool); }
  void listen(const std::string& name, Listener listener, Delivery delivery) override;

  // A failed start stops the bridge, so Wait returns.
  Status Start();
  void Stop();
  // Until Stop has been called and the Electron process has ended (and the signal handling task
  // has ended, when there is one).
  void Wait();
  void Close();
  // Asks Electron to quit; needs the connection.
  Status Quit();

  // The program has one thread that waits for termination signals; it requests `terminate` on the
  // first one. From then on the bridge stops and runs the extra handlers, in their order. The
  // handling ends there or when the bridge stops, and Wait waits for it.
  void HandleSignals(std::stop_token terminate, std::vector<std::function<void()>> extra = {});

  Result<std::shared_ptr<Window>> NewWindow(const std::string& url, WindowOptions options);
  Result<std::shared_ptr<Window>> NewWindowInDisplay(const DisplayOptions& display, const std::string& url,
                                                     WindowOptions options);
  Result<std::shared_ptr<Window>> NewWindowInDisplay(const Display& display, const std::string& url,
                                                     WindowOptions options) {
    return NewWindowInDisplay(display.options(), url, std::move(options));
  }

  // A menu whose root is "app": the application menu.
  std::shared_ptr<Menu> NewMenu(const std::vector<MenuItemOptions>& items);
  std::shared_ptr<Tray> NewTray(TrayOptions options);
  // Knows whether Electron supports notifications from what it said when it reported ready.
  std::shared_ptr<Notification> NewNotification(NotificationOptions options);
  // Made when Electron reports ready; none before.
  std::shared_ptr<Dock> GetDock() const;
  std::vector<std::shared_ptr<Display>> Displays() const { return displays_.all(); }
  std::shared_ptr<Display> PrimaryDisplay() const { return displays_.primary(); }

  Paths GetPaths() const { return paths_; }
  const Options& options() const { return options_; }
  // The token the Electron process must send first; handed to it through a pipe that is its
  // descriptor 3, named by OSTREL_PEER_TOKEN_FD.
  const std::string& PeerToken() const { return token_; }
  // What Electron said it supports when it reported ready; absent before.
  std::optional<Supported> supported() const;
  // Why the bridge's run ended without being asked to, once Wait has returned: no connection in
  // time, no ready report in time, or Electron ending by itself with its exit status; and the last
  // lines Electron wrote to its standard error, whatever ended it. None when there is nothing to say.
  std::optional<Error> EndReason() const;
  // For tests: runs on the process watcher before it first looks at the process.
  void SetWatcherStartHook(std::function<void()> hook) { watcherStartHook_ = std::move(hook); }
  // The listening address ("127.0.0.1:port") once Start has listened.
  std::string address() const;
  const Context& runContext() const { return shared_->run; }
  Dispatcher& dispatcher() { return shared_->dispatcher; }

  // The one executer: starts the process, its output splitters and its watcher.
  static Status DefaultExecuter(Ostrel& bridge, const ElectronCommand& command);

 private:
  Ostrel(Options options, log::Logger& logger);
  void dispatchSelf(const char* name);
  Status listenTCP();
  void watchdog(std::stop_token stop);
  void acceptor();
  bool identifies(const std::string& line) const;
  Status execute();
  // The read end of a pipe that holds the token and a line feed, its write end closed.
  Result<platform::UniqueFd> tokenHandOver() const;
  struct Output;
  void watchProcess(platform::ChildProcess child, std::string program, Task output, std::shared_ptr<Output> said);
  void splitOutput(platform::UniqueFd out, platform::UniqueFd err, Output& said);
  // The first reason the run ended by itself; later ones are not the cause.
  void noteEnd(std::string reason);

  Options options_;
  log::Logger& log_;
  std::shared_ptr<Shared> shared_;
  Paths paths_;
  std::shared_ptr<Provisioner> provisioner_;
  Executer executer_;
  std::string token_;

  WaitGroup group_;  // the worker's hold until Stop, the process watcher, the signal handling
  std::once_flag stopped_;
  std::once_flag closed_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  platform::UniqueFd stopFd_;   // readable once the run context has ended
  platform::UniqueFd closeFd_;  // readable once Close has begun
  platform::UniqueFd endedFd_;  // readable once the Electron process has been reaped
  std::function<void()> watcherStartHook_;

  platform::UniqueFd listener_;
  std::string address_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point acceptDeadline_;
  Mutex acceptMu_;
  std::condition_variable_any acceptCv_;
  bool accepted_ GUARDED_BY(acceptMu_) = false;
  bool gaveUp_ GUARDED_BY(acceptMu_) = false;
  // Set by the acceptor when Electron's connection identified itself; Close reads them only after
  // it joined the acceptor.
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<Writer> writer_;

  DisplayPool displays_;
  mutable Mutex mu_;
  std::optional<Supported> supported_ GUARDED_BY(mu_);
  std::string endReason_ GUARDED_BY(mu_);
  std::vector<std::string> lastErrorLines_ GUARDED_BY(mu_);
  std::shared_ptr<Dock> dock_ GUARDED_BY(mu_);
  Task watcher_ GUARDED_BY(mu_);  // started while Electron starts, taken by Close
  // Started and joined by the owner's calls (Start, HandleSignals, Close); the reader by the
  // acceptor, which Close joins first.
  Task watchdog_, acceptor_, reader_, signals_;
};

}  // namespace tessor::ostrel
