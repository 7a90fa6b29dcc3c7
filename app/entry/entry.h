#pragma once
// The uploader's entry: from process start to the wait of the main routine, and the way out.
// Start-up takes the data directory, the log, the single-instance lock and error reporting, in
// that order; the main routine runs the program's components and shutdown releases them.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/entry/root.h"
#include "app/shell/shell.h"
#include "app/update/update.h"
#include "base/result.h"
#include "lib/clock.h"
#include "lib/settings.h"
#include "lib/task.h"
#include "platform/platform.h"

namespace tessor::app {

// `.tessoruploader` in the home folder; without a home folder `data` beside the executable;
// without either, the working directory.
std::string chooseDataDir(const std::optional<std::string>& home, const std::optional<std::string>& executable,
                          const std::string& workingDir);

// Writes a line in the log's format to standard error: for failures met before the log is set up.
void earlyLine(std::string_view message);

// Makes the data directory (0755, with parents) and marks it hidden. A failure is written to
// standard error as "could not make data dir: ..." and start-up goes on.
Status makeDataDir(const std::string& dir);

// Points the process's logger at `logs/app.log` in the data directory (appended, 0644) and at
// standard output, at level warning. When the file cannot be had, standard output alone.
void initLogger(const std::string& dataDir);

struct LockWait {
  std::chrono::milliseconds limit{3000};
  std::chrono::milliseconds step{1000};
};

// Tries the lock at once and then every `step` until `limit` has passed. A holder that is not
// another process (a file that cannot be opened or locked) ends the tries at once, and so does
// `stop` (code ECANCELED).
Status acquireLock(platform::FileLock& lock, Clock& clock, std::stop_token stop, LockWait wait = {});

// Sets up the process-wide error reporter, unless the version is "0.0.0" or empty. Returns
// whether reporting is on; a set-up failure is logged and leaves it off.
bool initErrorReporting(std::string_view version, const std::string& dsn, std::string_view environment);

// The program's components, run by the main routine between start-up and shutdown. Each empty
// step is skipped.
struct MainSteps {
  // Starts what needs neither the store nor the service (the page's file server, the window's
  // runtime) on a task of its own, beside the store's opening. `stop` is requested by a termination signal or by a
  // failed opening, and ends its waits. A failure means the program cannot run: the opening is cut short and the
  // program ends with status 1 after the shutdown.
  std::function<Status(const std::string& dataDir, std::stop_token stop)> prepare;
  // Ends what prepare started, once the run is over or when it never comes (a stop, a failed
  // opening): the runtime stopped and waited for, the file server stopped. Called whenever
  // prepare ran, before the store closes.
  std::function<void()> endPrepared;
  // Opens the local store in the given directory (`db` in the data directory). `stop` (a
  // termination signal, or a failed prepare) ends its waits; a failure once it is requested is
  // the program's end, not a fatal one.
  std::function<Status(const std::string& dbDir, std::stop_token stop)> openStore;
  std::function<Status()> closeStore;
  // Runs the program in the data directory until it is to end (the shell's window on the file
  // server, and its wait), or until `stop` (a termination signal) is requested; after the opening
  // and prepare have both ended well. A failure means the program could not run at all: it ends
  // with status 1 after the shutdown.
  std::function<Status(const std::string& dataDir, std::stop_token stop)> run;
};

// Blocks until `stop` is requested: the whole program while no window exists yet.
void waitForStop(std::stop_token stop);

class Entry {
 public:
  struct Options {
    std::string version;
    std::string environment;
    std::string dsn;
    // Where the data directory goes; the user's when empty.
    std::string dataDir;
    std::shared_ptr<Clock> clock;
    LockWait lockWait;
    // The update client's step, given the data directory and the version: a hand-over ends the
    // start with status 0, otherwise its release checks run until shutdown. Skipped when empty.
    std::function<update::Outcome(const std::string& dataDir, const std::string& version)> update;
    // The end of a failed opening: default fatal() (report, fatal line, status 1); one that
    // returns makes the main routine return 1 at once, as the default ends the process there.
    std::function<void(const Error&)> fatal;
  };

  explicit Entry(Options options);

  // The entry's start-up steps. Returns the exit status when the process must end here: 1 when
  // another instance holds the lock or the lock cannot be had, 0 when `stop` (a termination
  // signal) ended the lock wait. Nothing to go on with the main routine.
  std::optional<int> start(std::stop_token stop);
  // The main routine with its shutdown; returns the exit status. Prepare runs beside the store's
  // opening, and the run follows both. A `stop` during the store's opening ends the routine as a
  // stop while running does: shutdown, status 0.
  int mainRoutine(MainSteps& steps, std::stop_token stop);

  const std::string& dataDir() const { return dataDir_; }
  const std::string& lockPath() const { return lock_->path(); }
  bool lockHeld() const { return lock_ && lock_->held(); }

 private:
  void shutdown(MainSteps& steps);

  Options options_;
  std::string dataDir_;
  std::unique_ptr<platform::FileLock> lock_;
  std::unique_ptr<update::Checks> updateChecks_;
  Task updaterWrite_;
};

// The release service's download address of this build's channel and platform, under the
// setting release_url (the latest release's address is the update client's).
std::string downloadURL(const std::string& releaseUrl);

// The shell's configuration for the data directory and the file server's address: the window
// title, the page's URL on the file server, its size and what app.info answers.
Config shellConfig(const std::string& dataDir, const std::string& fileServerAddress);

// The steps of the program over the components `root` makes: the page's file server and the
// window's runtime started (prepare) beside the store's opening, the run of the shell's window,
// whose last step of its making starts the pipeline, and the store's closing. `window`: the shell's
// environment beyond what the Root and the steps give (its bus, registry, termination signal,
// after-login address and pipeline), such as another executer of Electron; empty: the program's.
MainSteps defaultSteps(Root& root, AppEnvironment window = {});

// The whole program: signal watching, exit hooks, start-up, the main routine with `steps`.
// Returns the exit status for platform::exitProcess.
int run(MainSteps steps);
// The same with another version than the build's (a test build of a later release).
int run(MainSteps steps, std::string_view version);
// The program as it stands, at `version`: its Root, made at process initialisation, and its
// default steps.
int runProgram(std::string_view version = settings::kVersion);

}  // namespace tessor::app
