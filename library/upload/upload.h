#pragma once
// The upload pipeline: the glue between the local store and the upload engine. It takes the
// store's queue entries one at a time, oldest first, hands each file to the engine, and when a
// task ends records the file's new status, tells the window and publishes the outcome. It also
// keeps the file-cloud client's account in step with the signed-in user.
//
// Pushes to the window (UIMessage with an rpc::Message): "upload.uploading" and "upload.uploaded"
// with the file record, "upload.error" with {"file": record, "error": text}. Events: UploadStarted
// for every entry taken; FileUploaded / FileUploadFailed (data: std::shared_ptr<uploader::File>)
// for every finished file still recorded; UploadQueueEmpty once nothing waits and nothing is in
// flight (files that failed do not hold it back), when the queue holds no entry at all, and at a
// sign-out (the store drops the queue, the engine cancels the tasks); ErrorRaised when a status
// cannot be stored.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

// The metadata record and the records first: see meta.h.
#include "api/records/records.h"
#include "media/meta/meta.h"
// (keep the order)
#include "library/data/db.h"
#include "cloud/account/account.h"
#include "lib/clock.h"
#include "lib/ebus/ebus.h"
#include "base/result.h"
#include "lib/rpc/rpc.h"
#include "library/upload/meta.h"
#include "library/uploader/uploader.h"

namespace tessor::rarezadozad {
class Client;
}

namespace tessor::upload {

// The application's chunk size.
inline constexpr int64_t kChunkSize = 5242880;

// The text that replaces "file type is not supported" for the window.
inline constexpr std::string_view kBadSignature =
    "the file has a supported extension but has an incorrect signature,\ntry to convert it to another audio format";

class Uploader final : public ebus::EventLoop {
 public:
  struct Options {
    ebus::Bus* bus = nullptr;           // default: ebus::Default()
    rpc::Registry* registry = nullptr;  // default: rpc::Default()
    // The store; default: the process-wide one.
    std::shared_ptr<data::DB> db;
    // The account holder's current record; default: the process-wide holder's.
    std::function<account::Info()> accountInfo;
    // The file-cloud client; default: one made from the build settings and this machine's device.
    std::shared_ptr<rarezadozad::Client> client;
    // The registration; default: the process-wide one.
    MetaInfoUploader* registration = nullptr;
    std::function<void(const Error&)> captureError;  // default: the process-wide reporter
    std::shared_ptr<Clock> clock;                    // default: the system clock
    int maxWorkers = 3;
    std::chrono::milliseconds queueRetryWait{5000};
    // Passed to the engine (see uploader::Config).
    std::function<bool()> internetProbe;
    std::function<std::string()> accessToken;
    std::function<std::string()> artworkURL;
    std::chrono::milliseconds probeInterval{5000};
    std::chrono::milliseconds chunkRetryWait{5000};
  };

  // A pipeline of its own (the program uses New): makes the engine, subscribes, and starts the
  // queue listener when the account holder's record has a cloud token.
  explicit Uploader(Options options);
  ~Uploader() override;

  // The engine's operations.
  void Close() { engine_->Close(); }
  size_t IdleWorkersCount() const { return engine_->IdleWorkersCount(); }
  void ListenToEvents() { engine_->ListenToEvents(); }
  void Pause() { engine_->Pause(); }
  void Resume() { engine_->Resume(); }
  void SetMaxWorkers(uint32_t n) { engine_->SetMaxWorkers(n); }
  void Start() { engine_->Start(); }
  void Stop() { engine_->Stop(); }
  void Wait() { engine_->Wait(); }
  size_t WorkersCount() const { return engine_->WorkersCount(); }
  uploader::Uploader& engine() { return *engine_; }
  const std::shared_ptr<rarezadozad::Client>& client() const { return client_; }

  // Starts the queue listener once; later calls do nothing.
  void listener();
  bool listening() const { return listening_.load(); }
  // Turns a store record into an engine task.
  void AddFile(const data::File& record);
  // Stores the record's status, pushes it to the window and reports what went wrong.
  void setFileStatus(data::File record, const std::optional<Error>& failure);
  // The engine's task-done handler.
  void taskDoneHandler(const std::shared_ptr<uploader::Task>& task);
  // Wakes the queue listener for one more pass.
  void trigger();

 protected:
  void EventHandler(const ebus::Event& event) override;

 private:
  Status setUpCloudAccount(const account::Info& info);
  void listen(std::stop_token stop);
  void report(const Error& e);
  void publish(ebus::EventType type, std::any data = {});

  Options o_;
  ebus::Bus& bus_;
  std::shared_ptr<rarezadozad::Client> client_;
  std::unique_ptr<MetaInfoUploader> ownRegistration_;
  MetaInfoUploader* registration_;
  std::unique_ptr<uploader::Uploader> engine_;

  std::mutex trigMu_;
  std::condition_variable_any trigCv_;
  bool triggered_ = false;

  std::atomic<bool> listening_{false};
  std::jthread listener_;
  std::stop_source shutdown_;
  // Tasks handed to the engine and not yet through taskDoneHandler.
  std::atomic<int> inFlight_{0};
  // Whether the window has been told that the queue is done since the last entry was taken.
  std::atomic<bool> announced_{true};
  bool subscribed_ = false;
};

// The process-wide pipeline, made on the first call with the process-wide store, account holder
// and registration; its engine's three workers start at once.
Uploader& New();

}  // namespace tessor::upload
