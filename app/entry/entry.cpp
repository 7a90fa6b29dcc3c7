#include "app/entry/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "app/assets.h"
#include "app/fileserver.h"
#include "lib/fatal.h"
#include "lib/log.h"
#include "lib/report/report.h"
#include "lib/settings.h"
#include "lib/task.h"
#include "platform/fs.h"

namespace tessor::app {

namespace fs = std::filesystem;

namespace {

// Every exit flushes the log and hands the error reports out, within platform::exitProcess's bound.
void addExitHooks() {
  platform::addExitHook([] { log::global().flush(); });
  platform::addExitHook([] { report::Flush(std::chrono::milliseconds(2000)); });
}

std::string workingDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

}  // namespace

std::string chooseDataDir(const std::optional<std::string>& home, const std::optional<std::string>& executable,
                          const std::string& working) {
  if (home && !home->empty()) return (fs::path(*home) / ".tessoruploader").string();
  if (executable && !executable->empty()) return (fs::path(*executable).parent_path() / "data").string();
  return working;
}

void earlyLine(std::string_view message) {
  std::string line = log::formatLine(log::Level::Info, message, std::chrono::system_clock::now()) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Status makeDataDir(const std::string& dir) {
  Status made = platform::makeDirs(dir, 0755);
  if (!made.ok()) {
    earlyLine(fmt::format("could not make data dir: {}", made.error().message()));
    return Error::wrap("could not make data dir", made.error());
  }
  // Marking it hidden is a nicety: a failure changes nothing for the program.
  (void)platform::hideFile(dir);
  return Status::Ok();
}

void initLogger(const std::string& dataDir) {
  log::Logger& logger = log::global();
  std::string logDir = (fs::path(dataDir) / "logs").string();
  Status made = platform::makeDirs(logDir, 0755);
  if (!made.ok()) earlyLine(fmt::format("could not create log dir: {}", made.error().message()));
  std::string path = (fs::path(logDir) / "app.log").string();
  // Without waiting and never through a link: a FIFO or a link put at the log's place neither
  // holds the start up nor takes the lines elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    earlyLine(fmt::format("could not open log file ({}): {}", path, std::strerror(errno)));
    logger.setSinks({1});
  } else {
    logger.setSinks({fd, 1}, {fd});
  }
  logger.setLevel(log::Level::Warning);
}

Status acquireLock(platform::FileLock& lock, Clock& clock, std::stop_token stop, LockWait wait) {
  auto deadline = clock.now() + wait.limit;
  for (;;) {
    Status locked = lock.tryLock();
    if (locked.ok()) return Status::Ok();
    if (!lock.busy()) return locked;
    auto left = deadline - clock.now();
    if (left <= Clock::Duration::zero()) return Error::wrap("timeout", locked.error());
    if (!clock.sleepFor(std::min<Clock::Duration>(wait.step, left), stop))
      return Error("interrupted", ErrorDomain::Errno, ECANCELED);
  }
}

bool initErrorReporting(std::string_view version, const std::string& dsn, std::string_view environment) {
  if (version.empty() || version == "0.0.0") return false;
  Status s = report::Init(dsn, std::string(version), std::string(environment));
  if (!s.ok()) {
    log::info("Sentry initialization failed: {}", s.error().message());
    return false;
  }
  return true;
}

void waitForStop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

Entry::Entry(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = systemClock();
  if (!options_.fatal) options_.fatal = [](const Error& e) { tessor::fatal(e); };
}

std::optional<int> Entry::start(std::stop_token stop) {
  dataDir_ = options_.dataDir.empty() ? chooseDataDir(platform::homeDir(), platform::executablePath(), workingDir())
                                      : options_.dataDir;
  (void)makeDataDir(dataDir_);
  initLogger(dataDir_);

  lock_ = std::make_unique<platform::FileLock>((fs::path(dataDir_) / ".lock").string());
  Status locked = acquireLock(*lock_, *options_.clock, stop, options_.lockWait);
  if (!locked.ok()) {
    // Another instance runs: leave it and its lock file alone, and tell no one. A lock that
    // cannot be had at all (a directory in its place, no permission) is the user's to mend, so
    // that one is said where the user sees it.
    if (lock_->busy()) {
      log::info("lock file error: {}", locked.error().message());
    } else {
      log::warning("lock file error: {}", locked.error().message());
    }
  }
  if (!lock_->held()) return stop.stop_requested() ? 0 : 1;

  if (options_.update) {
    update::Outcome updated = options_.update(dataDir_, options_.version);
    if (updated.handedOver) {
      // The updater waits for this process's end; the uploader it starts takes the lock afresh.
      Status removed = lock_->unlockAndRemove();
      if (!removed.ok()) log::info("could not remove lock file: {}", removed.error().message());
      return 0;
    }
    updateChecks_ = std::move(updated.checks);
    updaterWrite_ = std::move(updated.updaterWrite);
  }

  SetDefaultAssets(&Asset, &RestoreAssets);

  initErrorReporting(options_.version, options_.dsn, options_.environment);
  return std::nullopt;
}

int Entry::mainRoutine(MainSteps& steps, std::stop_token stop) {
  std::optional<std::string> panic;
  std::optional<Error> failed;
  // Prepare ends at a termination signal or once the opening has failed; the opening ends at a
  // termination signal or once prepare has failed. Either failure alone ends the program, so
  // neither waits for the other to finish its work for nothing.
  std::stop_source prepareStop, openStop;
  std::stop_callback stopPrepare(stop, [&prepareStop] { prepareStop.request_stop(); });
  std::stop_callback stopOpening(stop, [&openStop] { openStop.request_stop(); });
  // Written by prepare's task, read once it has been joined.
  std::optional<Error> prepareFailed;
  std::optional<std::string> preparePanic;
  const bool prepared = steps.prepare && !stop.stop_requested();
  Task prepare;
  auto endPrepare = [&] {
    if (!prepared) return;
    prepareStop.request_stop();
    prepare.join();
    if (steps.endPrepared) steps.endPrepared();
  };
  try {
    if (prepared) {
      prepare = Task("prepare", [&steps, &prepareStop, &openStop, &prepareFailed, &preparePanic, dir = dataDir_] {
        try {
          Status ready = steps.prepare(dir, prepareStop.get_token());
          if (!ready.ok()) prepareFailed = ready.error();
        } catch (const std::exception& e) {
          preparePanic = e.what();
        } catch (...) {
          preparePanic = "unknown panic";
        }
        if (prepareFailed || preparePanic) openStop.request_stop();
      });
    }
    // A termination signal during the opening is the program's end, not a failure of the
    // opening: the routine goes straight to the shutdown; so is a prepare that failed meanwhile,
    // whose failure is then the program's.
    if (steps.openStore && !stop.stop_requested()) {
      Status opened = steps.openStore((fs::path(dataDir_) / "db").string(), openStop.get_token());
      if (!opened.ok() && !openStop.stop_requested()) {
        // The runtime started beside the opening goes before the fatal line, so nothing of it
        // outlives the process.
        endPrepare();
        options_.fatal(opened.error());
        return 1;
      }
    }
    prepare.join();
    if (preparePanic) {
      panic = preparePanic;
    } else if (prepareFailed && !stop.stop_requested()) {
      failed = prepareFailed;
    }
    if (steps.run && !panic && !failed && !openStop.stop_requested()) {
      Status ran = steps.run(dataDir_, stop);
      if (!ran.ok()) failed = ran.error();
    }
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown panic";
  }
  endPrepare();
  shutdown(steps);
  if (panic) {
    report::CapturePanic(*panic);
    log::error("panic: {}", *panic);
    return 1;
  }
  if (failed) {
    log::fatal("{}", failed->message());
    return 1;
  }
  return 0;
}

void Entry::shutdown(MainSteps& steps) {
  updateChecks_.reset();
  updaterWrite_.join();
  if (steps.closeStore) {
    Status closed = steps.closeStore();
    if (!closed.ok()) {
      Error e = Error::wrap("could not close data file", closed.error());
      report::CaptureError(e);
      log::info("{}", e.message());
    }
  }
  if (lock_ && lock_->held()) {
    Status removed = lock_->unlockAndRemove();
    if (!removed.ok()) log::info("could not remove lock file: {}", removed.error().message());
  }
}

MainSteps defaultSteps(Root& root, AppEnvironment base) {
  MainSteps steps;
  // The App and the page's file server that prepare started, for the run and the end: set on
  // prepare's task, read after its join.
  struct Window {
    App* app = nullptr;
    std::unique_ptr<FileServer> server;
  };
  auto window = std::make_shared<Window>();
  auto serve = [](Window& w) -> Status {
    if (w.server) return Status::Ok();
    auto server = runFileServer();
    if (!server.ok()) {
      Error e = Error::wrap("could not run file server", server.error());
      report::CaptureError(e);
      log::info("{}", e.message());
      // The window's page comes from the file server: without it there is nothing to show.
      return Error::wrap("the window cannot be shown", e);
    }
    w.server = std::move(*server);
    return Status::Ok();
  };
  auto environment = [&root, base = std::move(base)](std::stop_token stop) {
    AppEnvironment env = base;
    env.bus = &root.bus();
    env.registry = &root.registry();
    env.terminate = stop;
    env.setAfterLoginURL = [&root](const std::string& url) { root.account().SetAfterLoginURL(url); };
    env.createPipeline = [&root] { root.startPipeline(); };
    return env;
  };
  auto startApp = [environment](const std::string& dataDir, std::stop_token stop) -> App& {
    Config config = shellConfig(dataDir, "");
    // The page's address is the file server's, known once the window opens.
    config.URL.clear();
    return StartApp(config, environment(stop));
  };
  // Electron's start needs nothing of the store or the service, and takes the longest of the
  // start-up: it runs while they are made. Nor does the page's file server, which is up by the
  // time the runtime is.
  steps.prepare = [window, startApp, serve](const std::string& dataDir, std::stop_token stop) -> Status {
    TRY(serve(*window));
    App& app = startApp(dataDir, stop);
    window->app = &app;
    if (app.started()) return Status::Ok();
    // Electron never came up: the bridge's end says why.
    Status waited = app.Wait();
    if (stop.stop_requested()) return Status::Ok();
    return waited;
  };
  steps.endPrepared = [window] {
    if (window->app) {
      if (ostrel::Ostrel* bridge = window->app->bridge()) bridge->Stop();
      (void)window->app->Wait();
    }
    if (window->server) window->server->shutdown();
  };
  // A failure ends the program as a fatal one (mainRoutine), unless `stop` cut the opening short.
  steps.openStore = [&root](const std::string& dbDir, std::stop_token stop) { return root.openStore(dbDir, stop); };
  steps.closeStore = [&root] { return root.closeStore(); };
  steps.run = [window, startApp, serve](const std::string& dataDir, std::stop_token stop) -> Status {
    App& app = window->app ? *window->app : startApp(dataDir, stop);
    window->app = &app;
    TRY(serve(*window));
    app.OpenWindow(shellConfig(dataDir, window->server->address()).URL);
    Status waited = app.Wait();
    window->server->shutdown();
    // A termination signal that cut the bridge's start short is the program's end, not its failure.
    if (stop.stop_requested()) return Status::Ok();
    return waited;
  };
  return steps;
}

std::string downloadURL(const std::string& releaseUrl) {
  return fmt::format("{}/dl/{}/{}/{}/{}", releaseUrl, settings::kAppName, settings::kChannel, settings::kPlatform,
                     settings::kArch);
}

Config shellConfig(const std::string& dataDir, const std::string& fileServerAddress) {
  Config c = DefaultAppConfig();
  c.SetBasePath(dataDir);
  c.Title = std::string(settings::kWindowTitle);
  c.URL = fmt::format("http://{}/index.html", fileServerAddress);
  const std::string releases = settings::str("release_url");
  c.Info = Json{{"version", settings::kVersion},
                {"channel", settings::kChannel},
                {"environment", settings::kEnvironment},
                {"platform", settings::kPlatform},
                {"arch", settings::kArch},
                {"downloadUrl", downloadURL(releases)},
                {"latestReleaseUrl", update::latestReleaseUrl()}};
  return c;
}

int run(MainSteps steps) { return run(std::move(steps), settings::kVersion); }

int runProgram(std::string_view version) {
  // Process initialisation: the account holder and analytics are subscribed before anything can
  // publish a sign-in or an upload. The components live until the process ends, as their threads
  // do: the caller ends it with platform::exitProcess, and static destructors never run.
  static Root* root = new Root(Root::programOptions());
  return run(defaultSteps(*root), version);
}

int run(MainSteps steps, std::string_view version) {
  addExitHooks();
  std::stop_source stop;
  // The first termination signal asks the program to end; the task goes (and is joined) when
  // the run does.
  Task signals("signals", [stop](std::stop_token own) mutable {
    if (platform::waitForTerminationSignal(own)) stop.request_stop();
  });

  Entry::Options options;
  options.version = std::string(version);
  options.environment = std::string(settings::kEnvironment);
  options.dsn = settings::str("sentry_dsn");
  options.update = [](const std::string& dataDir, const std::string& v) {
    return update::Update(dataDir, semver::Version::FromString(v), update::latestReleaseUrl());
  };
  Entry entry(std::move(options));
  if (auto status = entry.start(stop.get_token())) return *status;
  return entry.mainRoutine(steps, stop.get_token());
}

}  // namespace tessor::app
