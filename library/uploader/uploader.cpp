/*
 * Runs uploads on a pool of worker threads fed by a bounded task channel, and hands each finished
 * task, which the workers put on a done channel, to a handler on one listener thread. AddFile
 * turns a file into a Task that carries the current generation's stop token and sends it to the
 * workers. SetMaxWorkers, Pause, Resume and Stop change the pool under poolMu_, and Stop also
 * cancels the generation and starts a new one. Bus events and the registered pause, resume and
 * stop commands drive these calls.
 */
#include "library/uploader/uploader.h"

#include <utility>

#include "cloud/account/account.h"
#include "lib/log.h"
#include "lib/settings.h"
#include "lib/utils/utils.h"
#include "library/uploader/task.h"

namespace tessor::uploader {

namespace {

class EngineCommand final : public rpc::CmdInterface {
 public:
  EngineCommand(std::string name, std::function<void()> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  rpc::CmdResult Execute(const rpc::Cmd&) override {
    fn_();
    // An empty optional means the command gives no result.
    return std::optional<Json>();
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "uploader"; }

 private:
  std::string name_;
  std::function<void()> fn_;
};

}  // namespace

// bus_ may read config_ here because config_ is declared, and so initialized, before bus_.
Engine::Engine(Config config) : config_(std::move(config)), bus_(config_.bus ? *config_.bus : ebus::Default()) {
  if (config_.MaxWorkers < 1) config_.MaxWorkers = 1;
  if (!config_.TaskDone) config_.TaskDone = [this](const std::shared_ptr<Task>& t) { defaultTaskDone(t); };
  TaskEnv& env = config_.task;
  if (!env.clock) env.clock = systemClock();
  if (!env.internetProbe) env.internetProbe = [] { return utils::CheckInternetConnection(); };
  if (!env.accessToken) env.accessToken = [] { return std::string(); };
  if (!env.artworkURL) env.artworkURL = [] { return settings::str("artwork_url"); };
  // config_.task is left moved-from, so tasks and accessors read env_, never config_.task.
  env_ = std::make_shared<const TaskEnv>(std::move(env));

  maxWorkers_.store(static_cast<uint32_t>(config_.MaxWorkers));
  // The channel's capacity equals MaxWorkers; with 3, three tasks can wait, and a fourth AddFile
  // blocks until a worker takes one.
  taskChannel_ = std::make_shared<worker::TaskChannel>(static_cast<size_t>(config_.MaxWorkers));
  doneCh_ = std::make_shared<worker::DoneChannel>(0);
  generation_ = std::make_shared<std::stop_source>();

  // The commands hold the engine only while it exists; the program's engine lives for the run.
  rpc::Registry& registry = config_.registry ? *config_.registry : rpc::Default();
  registry.Register({
      std::make_shared<EngineCommand>("pause", [this] { Pause(); }),
      std::make_shared<EngineCommand>("resume", [this] { Resume(); }),
      std::make_shared<EngineCommand>("stop", [this] { Stop(); }),
  });
  start();
  bus_.Subscribe(this, 1, {ebus::LoggedIn, ebus::LoggedOut, ebus::UploadQueueEmpty, ebus::Event25, ebus::Event24});
  subscribed_ = true;
}

Engine::~Engine() {
  if (subscribed_) bus_.Unsubscribe(this);
  stop();
  std::vector<std::shared_ptr<worker::Worker>> workers;
  {
    MutexLock lock(poolMu_);
    // Stops and retires the pool and sets the target to 0 before the retired workers leave the
    // lock, so no other call restarts workers, and the joins below do not hold poolMu_.
    retireWorkersLocked();
    maxWorkers_.store(0);
    workers.swap(retired_);
  }
  // Workers still hand their last task to the done listener, so it ends only after them.
  Wait();
  // Joined only after Wait, once every quit handler has counted its worker off.
  for (auto& w : workers) w->Join();
  listener_.stop();
}

void Engine::retireWorkersLocked() {
  // Those that have ended since the last change are joined at once; the others may be running a
  // task, which ends first.
  std::erase_if(retired_, [](const std::shared_ptr<worker::Worker>& w) {
    if (!w->Ended()) return false;
    w->Join();
    return true;
  });
  for (auto& w : workerPool_) {
    w->Stop();
    retired_.push_back(std::move(w));
  }
  workerPool_.clear();
}

void Engine::startWorkerLocked() {
  // Counted before the worker exists, so Wait cannot return before that worker's quit handler
  // calls done; the handler holds its own reference to the WaitGroup.
  running_->add();
  auto w = worker::NewWorker(taskChannel_, doneCh_, [wg = running_] { wg->done(); });
  workerPool_.push_back(w);
  log::debug("upload worker id={} started", w->ID());
}

void Engine::Start() {
  MutexLock lock(poolMu_);
  uint32_t target = maxWorkers_.load();
  while (workerPool_.size() < target) startWorkerLocked();
}

void Engine::SetMaxWorkers(uint32_t n) {
  MutexLock lock(poolMu_);
  uint32_t current = maxWorkers_.load();
  if (n > current) {
    // From a target of 1 to 3, this starts two workers.
    for (uint32_t i = current; i < n; ++i) startWorkerLocked();
  } else if (n < current) {
    // A stopped worker ends when it next waits for a task; a task it runs finishes first.
    retireWorkersLocked();
  }
  // Lowering by any amount empties the pool, yet the stored target is n; a later Start brings the
  // pool back up to n.
  maxWorkers_.store(n);
  poolCv_.notify_all();
}

bool Engine::waitForTarget(uint32_t n, std::chrono::milliseconds bound) const {
  MutexLock lock(poolMu_);
  // The predicate is checked under poolMu_, and every change of the target notifies under that
  // lock, so no change is missed.
  return poolCv_.wait_for(lock.native(), bound, [&] { return maxWorkers_.load() == n; });
}

void Engine::Pause() { SetMaxWorkers(0); }

void Engine::Resume() { SetMaxWorkers(static_cast<uint32_t>(config_.MaxWorkers)); }

void Engine::Stop() {
  SetMaxWorkers(0);
  MutexLock lock(poolMu_);
  // Tasks holding the old token see the cancellation at their next step, whether running or still
  // queued; hand-ins after this point take the new source's token.
  generation_->request_stop();
  generation_ = std::make_shared<std::stop_source>();
}

bool Engine::AddFile(const std::shared_ptr<File>& file, std::stop_token stop) {
  if (!file) return false;
  {
    MutexLock lock(filesMu_);
    // The id stays recorded even when the send below fails or is stopped.
    if (!files_.insert(file->ID()).second) return false;
  }
  std::stop_token generation;
  {
    MutexLock lock(poolMu_);
    // Read under poolMu_ so the token pairs with Stop's swap of the generation.
    generation = generation_->get_token();
  }
  auto task = std::make_shared<Task>(std::move(generation), file, env_, currentAccountToken(*env_));
  return taskChannel_->send(std::move(task), stop);
}

void Engine::ListenToEvents() {
  MutexLock lock(listenMu_);
  // At most one listener runs, and none after Close.
  if (closed_ || listener_.running()) return;
  listener_ = tessor::Task("upload-done", [this](std::stop_token quit) { doneListener(std::move(quit)); });
}

void Engine::doneListener(std::stop_token quit) {
  for (;;) {
    auto unit = doneCh_->recv(quit);
    if (!unit) break;
    // Units that are not a Task are dropped without calling the handler.
    auto task = std::dynamic_pointer_cast<Task>(*unit);
    if (task) config_.TaskDone(task);
  }
  log::debug("uploader receive quit signal");
}

void Engine::Close() {
  {
    // Under the pool's lock, as every change of the target: a change of the pool under way would
    // otherwise put its own target back over this one, and a waiter on the target would miss it.
    MutexLock lock(poolMu_);
    maxWorkers_.store(0);
    poolCv_.notify_all();
  }
  MutexLock lock(listenMu_);
  closed_ = true;
  // Ends the recv wait in doneListener, which then leaves its loop.
  listener_.requestStop();
}

void Engine::Wait() { running_->wait(); }

size_t Engine::WorkersCount() const {
  MutexLock lock(poolMu_);
  return workerPool_.size();
}

size_t Engine::IdleWorkersCount() const {
  MutexLock lock(poolMu_);
  size_t idle = 0;
  for (const auto& w : workerPool_)
    if (w->Status() == 0) ++idle;
  return idle;
}

void Engine::defaultTaskDone(const std::shared_ptr<Task>& task) {
  const auto& f = task->file();
  if (f->Status() == FileStatus::Error) {
    log::error("could not upload file {}: {}", f->Path(), f->LastError().message());
    // The file itself is the event's data for both outcomes.
    bus_.Publish(ebus::FileUploadFailed, f);
  } else {
    log::debug("file uploaded: {}", f->Path());
    bus_.Publish(ebus::FileUploaded, f);
  }
}

void Engine::EventHandler(const ebus::Event& event) {
  switch (event.Type) {
    case ebus::LoggedOut:
    case ebus::Event25:
      Stop();
      break;
    case ebus::LoggedIn:
    case ebus::UploadQueueEmpty:
      Resume();
      break;
    case ebus::Event24:
      // The pointer form of any_cast gives null for data that is not a bool, so such an event only
      // logs and leaves the pool unchanged.
      if (const bool* on = std::any_cast<bool>(&event.Data)) {
        if (*on)
          Resume();
        else
          Stop();
      } else {
        log::error("uploader: event 24 carries no boolean");
      }
      break;
    default:
      break;
  }
}

Engine& NewUploader(std::shared_ptr<rarezadozad::Client> client, int maxWorkers, TrackMetaHandler trackMetaHandler,
                    TaskDoneHandler taskDoneHandler) {
  // Built once, thread-safely, on the first call; the arguments of later calls are ignored.
  static Engine* engine = [&] {
    Config c;
    c.MaxWorkers = maxWorkers;
    c.TaskDone = std::move(taskDoneHandler);
    c.task.client = std::move(client);
    c.task.trackMetaHandler = std::move(trackMetaHandler);
    // Lives for the whole run: its workers and listeners reach it until the process ends.
    return new Engine(std::move(c));
  }();
  return *engine;
}

}  // namespace tessor::uploader
