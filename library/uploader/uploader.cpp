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
    return std::optional<Json>();
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "uploader"; }

 private:
  std::string name_;
  std::function<void()> fn_;
};

}  // namespace

Uploader::Uploader(Config config)
    : config_(std::move(config)),
      bus_(config_.bus ? *config_.bus : ebus::Default()),
      env_(std::make_shared<TaskEnv>()) {
  if (config_.MaxWorkers < 1) config_.MaxWorkers = 1;
  if (!config_.TaskDone) config_.TaskDone = [this](const std::shared_ptr<Task>& t) { defaultTaskDone(t); };
  env_->client = config_.VCClient;
  env_->trackMetaHandler = config_.TrackMeta;
  env_->clock = config_.clock ? config_.clock : systemClock();
  env_->internetProbe = config_.internetProbe ? config_.internetProbe : [] { return utils::CheckInternetConnection(); };
  env_->accessToken = config_.accessToken ? config_.accessToken
                                          : [] { return account::Instance().Info().Token.AccessToken; };
  env_->artworkURL = config_.artworkURL ? config_.artworkURL : [] { return settings::str("artwork_url"); };
  env_->probeInterval = config_.probeInterval;
  env_->chunkRetryWait = config_.chunkRetryWait;

  maxWorkers_.store(static_cast<uint32_t>(config_.MaxWorkers));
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

Uploader::~Uploader() {
  if (subscribed_) bus_.Unsubscribe(this);
  stop();
  std::vector<std::shared_ptr<worker::Worker>> workers;
  {
    std::lock_guard lock(poolMu_);
    retireWorkersLocked();
    maxWorkers_.store(0);
    workers.swap(retired_);
  }
  // Workers still hand their last task to the done listener, so it ends only after them.
  Wait();
  for (auto& w : workers) w->Join();
  quit_.request_stop();
  if (listener_.joinable()) listener_.join();
}

void Uploader::retireWorkersLocked() {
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

void Uploader::startWorkerLocked() {
  std::shared_ptr<WaitGroup> wg = running_;
  {
    std::lock_guard lock(wg->mu);
    ++wg->count;
  }
  auto w = worker::NewWorker(taskChannel_, doneCh_, [wg] {
    std::lock_guard lock(wg->mu);
    --wg->count;
    wg->cv.notify_all();
  });
  workerPool_.push_back(w);
  log::debug("upload worker id={} started", w->ID());
}

void Uploader::Start() {
  std::lock_guard lock(poolMu_);
  uint32_t target = maxWorkers_.load();
  while (workerPool_.size() < target) startWorkerLocked();
}

void Uploader::SetMaxWorkers(uint32_t n) {
  std::lock_guard lock(poolMu_);
  uint32_t current = maxWorkers_.load();
  if (n > current) {
    for (uint32_t i = current; i < n; ++i) startWorkerLocked();
  } else if (n < current) {
    // A stopped worker ends when it next waits for a task; a task it runs finishes first.
    retireWorkersLocked();
  }
  maxWorkers_.store(n);
  poolCv_.notify_all();
}

bool Uploader::waitForTarget(uint32_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(poolMu_);
  return poolCv_.wait_for(lock, bound, [&] { return maxWorkers_.load() == n; });
}

void Uploader::Pause() { SetMaxWorkers(0); }

void Uploader::Resume() { SetMaxWorkers(static_cast<uint32_t>(config_.MaxWorkers)); }

void Uploader::Stop() {
  SetMaxWorkers(0);
  std::lock_guard lock(poolMu_);
  generation_->request_stop();
  generation_ = std::make_shared<std::stop_source>();
}

bool Uploader::rememberFile(const std::string& id) {
  std::lock_guard lock(filesMu_);
  return files_.insert(id).second;
}

std::shared_ptr<Task> Uploader::newTask(const std::shared_ptr<File>& file) {
  std::stop_token token;
  {
    std::lock_guard lock(poolMu_);
    token = generation_->get_token();
  }
  return std::make_shared<Task>(token, file, env_, currentAccountToken(*env_));
}

bool Uploader::queueTask(std::shared_ptr<Task> task, std::stop_token stop) {
  return taskChannel_->send(std::move(task), stop);
}

void Uploader::AddFile(const std::shared_ptr<File>& file) {
  if (!file) return;
  if (!rememberFile(file->ID())) return;
  queueTask(newTask(file));
}

void Uploader::ListenToEvents() {
  std::lock_guard lock(listenMu_);
  if (listener_.joinable()) return;
  listener_ = std::thread([this, quit = quit_.get_token()] { doneListener(quit); });
}

void Uploader::doneListener(std::stop_token quit) {
  for (;;) {
    auto unit = doneCh_->recv(quit);
    if (!unit) break;
    auto task = std::dynamic_pointer_cast<Task>(*unit);
    if (task) config_.TaskDone(task);
  }
  log::debug("uploader receive quit signal");
}

void Uploader::Close() {
  maxWorkers_.store(0);
  quit_.request_stop();
}

void Uploader::Wait() {
  std::unique_lock lock(running_->mu);
  running_->cv.wait(lock, [&] { return running_->count == 0; });
}

size_t Uploader::WorkersCount() const {
  std::lock_guard lock(poolMu_);
  return workerPool_.size();
}

size_t Uploader::IdleWorkersCount() const {
  std::lock_guard lock(poolMu_);
  size_t idle = 0;
  for (const auto& w : workerPool_)
    if (w->Status() == 0) ++idle;
  return idle;
}

void Uploader::defaultTaskDone(const std::shared_ptr<Task>& task) {
  const auto& f = task->file();
  if (f->Status() == FileStatus::Error) {
    log::error("could not upload file {}: {}", f->Path(), f->LastError().message());
    bus_.Publish(ebus::FileUploadFailed, f);
  } else {
    log::debug("file uploaded: {}", f->Path());
    bus_.Publish(ebus::FileUploaded, f);
  }
}

void Uploader::EventHandler(const ebus::Event& event) {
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

Uploader& NewUploader(std::shared_ptr<rarezadozad::Client> client, int maxWorkers, TrackMetaHandler trackMetaHandler,
                      TaskDoneHandler taskDoneHandler) {
  static Uploader* engine = [&] {
    Config c;
    c.VCClient = std::move(client);
    c.MaxWorkers = maxWorkers;
    c.TrackMeta = std::move(trackMetaHandler);
    c.TaskDone = std::move(taskDoneHandler);
    // Lives for the whole run: its workers and listeners reach it until the process ends.
    return new Uploader(std::move(c));
  }();
  return *engine;
}

}  // namespace tessor::uploader
