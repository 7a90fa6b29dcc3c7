#pragma once
// The upload engine: a small pool of workers, each running one upload task per file. It knows
// nothing of the store or the window: whoever makes it hands files in with AddFile and learns of
// every finished task through the task-done handler, one task at a time.
//
// Every task carries the cancellation token of the engine's current generation. Stop() (and a
// sign-out) cancels that token, so tasks handed in before it end without sending anything more,
// and starts a new generation for the tasks handed in afterwards.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "lib/clock.h"
#include "lib/ebus/ebus.h"
#include "lib/rpc/rpc.h"
#include "lib/task.h"
#include "lib/wait_group.h"
#include "lib/worker/worker.h"
#include "library/uploader/file.h"

namespace tessor::rarezadozad {
class Client;
}
namespace tessor::meta {
struct Info;
}

namespace tessor::uploader {

class Task;

// Takes the track metadata of a file whose upload has finished and registers it, on the file's
// worker. Its outcome is the file's: a registration that failed fails the upload, so the file is
// tried again later.
using TrackMetaHandler = std::function<Status(const File& file, meta::Info& info)>;
// Takes every finished task, one at a time, on the engine's done listener.
using TaskDoneHandler = std::function<void(const std::shared_ptr<Task>& task)>;

// What every task of one engine shares. The engine fills in what is left empty and then shares it,
// unchanged, with each task it makes.
struct TaskEnv {
  // The file-cloud client.
  std::shared_ptr<rarezadozad::Client> client;
  TrackMetaHandler trackMetaHandler;
  // The waits between probes and after failed chunks; default: the system clock.
  std::shared_ptr<Clock> clock;
  // Whether the internet can be reached, asked again every probeInterval until it can; default:
  // utils::CheckInternetConnection.
  std::function<bool()> internetProbe;
  std::chrono::milliseconds probeInterval{5000};
  // The wait after a failed chunk, and how many failures in a row end the upload.
  std::chrono::milliseconds chunkRetryWait{5000};
  int maxChunkFailures = 5;
  // The signed-in user's access token, for the artwork service, read when a picture is sent;
  // default: none (no one signed in).
  std::function<std::string()> accessToken;
  // The artwork service's address, read when a picture is sent; default: the setting
  // "artwork_url".
  std::function<std::string()> artworkURL;
  std::chrono::milliseconds artworkTimeout{10000};
};

struct Config {
  // Below 1 counts as 1.
  int MaxWorkers = 1;
  // None: log the outcome and publish FileUploaded or FileUploadFailed.
  TaskDoneHandler TaskDone;
  // Where the engine subscribes and publishes, and registers its commands; default: the
  // process-wide bus and registry.
  ebus::Bus* bus = nullptr;
  rpc::Registry* registry = nullptr;
  // What the tasks share.
  TaskEnv task;
};

class Engine final : public ebus::EventLoop {
 public:
  // An engine of its own (the program uses NewUploader): registers the uploader.* commands and
  // subscribes to LoggedIn, LoggedOut, UploadQueueEmpty, 24 and 25. No worker runs until Start().
  explicit Engine(Config config);
  ~Engine() override;

  // Starts as many workers as the current target.
  void Start() EXCLUDES(poolMu_);
  // Raises the pool to n workers, or stops every worker when n is lower than the current target.
  void SetMaxWorkers(uint32_t n) EXCLUDES(poolMu_);
  void Pause() EXCLUDES(poolMu_);
  // Back to the configured number of workers.
  void Resume() EXCLUDES(poolMu_);
  // Stops the workers and cancels the tasks handed in so far.
  void Stop() EXCLUDES(poolMu_);

  // Hands a file to the pool as a task of the current generation, waiting while MaxWorkers tasks
  // already wait for a worker. False when the file is missing or was handed in before (its id is
  // remembered for good), or when `stop` ended the wait first.
  bool AddFile(const std::shared_ptr<File>& file, std::stop_token stop = {}) EXCLUDES(filesMu_, poolMu_);

  // Starts the done listener: every finished task goes to the task-done handler, one at a time.
  void ListenToEvents() EXCLUDES(listenMu_);
  // Sets the target to 0 and ends the done listener.
  void Close() EXCLUDES(poolMu_, listenMu_);
  // Waits until every worker has ended.
  void Wait();
  size_t WorkersCount() const EXCLUDES(poolMu_);
  size_t IdleWorkersCount() const EXCLUDES(poolMu_);
  uint32_t MaxWorkers() const { return maxWorkers_.load(); }
  // Waits (bounded) until the target number of workers is n; false when the bound passed first.
  bool waitForTarget(uint32_t n, std::chrono::milliseconds bound) const EXCLUDES(poolMu_);
  int ConfiguredMaxWorkers() const { return config_.MaxWorkers; }
  const std::shared_ptr<const TaskEnv>& env() const { return env_; }

  // Tasks waiting for a worker.
  size_t QueuedTasks() const { return taskChannel_->size(); }

  // The default task-done handler.
  void defaultTaskDone(const std::shared_ptr<Task>& task);

 protected:
  void EventHandler(const ebus::Event& event) override;

 private:
  void startWorkerLocked() REQUIRES(poolMu_);
  // Stops every worker of the pool; each is joined once its thread has ended.
  void retireWorkersLocked() REQUIRES(poolMu_);
  void doneListener(std::stop_token quit);

  // Settled by the constructor and only read afterwards, by any thread.
  Config config_;
  ebus::Bus& bus_;
  std::shared_ptr<const TaskEnv> env_;
  std::shared_ptr<worker::TaskChannel> taskChannel_;
  std::shared_ptr<worker::DoneChannel> doneCh_;
  // Running workers; each one's quit handler counts it off.
  const std::shared_ptr<WaitGroup> running_ = std::make_shared<WaitGroup>();

  // Changes of the pool, one at a time.
  mutable Mutex poolMu_;
  // Signalled whenever the target changes.
  mutable std::condition_variable poolCv_;
  // Changed only under poolMu_, together with the pool; atomic so that MaxWorkers() reads it
  // without waiting for a change of the pool.
  std::atomic<uint32_t> maxWorkers_;
  std::vector<std::shared_ptr<worker::Worker>> workerPool_ GUARDED_BY(poolMu_);
  // Stopped workers whose thread is not joined yet: they may still finish a task.
  std::vector<std::shared_ptr<worker::Worker>> retired_ GUARDED_BY(poolMu_);
  std::shared_ptr<std::stop_source> generation_ GUARDED_BY(poolMu_);

  Mutex filesMu_;
  std::set<std::string> files_ GUARDED_BY(filesMu_);  // ids ever handed in

  Mutex listenMu_;
  bool closed_ GUARDED_BY(listenMu_) = false;
  tessor::Task listener_ GUARDED_BY(listenMu_);
  bool subscribed_ = false;  // the constructor's and the destructor's only
};

// The process-wide engine, made on the first call; later calls return it unchanged.
Engine& NewUploader(std::shared_ptr<rarezadozad::Client> client, int maxWorkers, TrackMetaHandler trackMetaHandler,
                    TaskDoneHandler taskDoneHandler);

}  // namespace tessor::uploader
