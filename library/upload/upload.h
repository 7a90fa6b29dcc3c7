#pragma once
// The upload pipeline: the road of one file from the local store to its outcome. Its queue
// listener takes the store's queue entries one at a time, oldest first, and hands each file to
// the upload engine (library/uploader), whose tasks upload and register it; when a task ends,
// the pipeline records the file's new status in the store, tells the window and publishes the
// outcome. It also keeps the file-cloud client's account in step with the signed-in user.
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
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "api/records/records.h"
#include "base/result.h"
#include "cloud/account/account.h"
#include "lib/chan.h"
#include "lib/ebus/ebus.h"
#include "lib/rpc/rpc.h"
#include "lib/task.h"
#include "library/data/db.h"
#include "library/upload/meta.h"
#include "library/uploader/uploader.h"
#include "media/meta/meta.h"

namespace tessor::rarezadozad {
class Client;
}

namespace tessor::upload {

// The application's chunk size.
inline constexpr int64_t kChunkSize = 5242880;

// The text that replaces "file type is not supported" for the window.
inline constexpr std::string_view kBadSignature =
    "the file has a supported extension but has an incorrect signature,\ntry to convert it to another audio format";

class Pipeline final : public ebus::EventLoop {
 public:
  struct Options {
    ebus::Bus* bus = nullptr;  // default: ebus::Default(); the engine works on the same bus
    // The store; required.
    std::shared_ptr<data::DB> db;
    // The account holder's current record; default: no one signed in.
    std::function<account::Info()> accountInfo;
    // The registration; default: one of the pipeline's own.
    MetaInfoUploader* registration = nullptr;
    std::function<void(const Error&)> captureError;  // default: the process-wide reporter
    // The wait before the queue is read again after a failed read, on the tasks' clock.
    std::chrono::milliseconds queueRetryWait{5000};
    // The engine and what its tasks share (see uploader::Config). The file-cloud client defaults
    // to one made from the build settings and this machine's device; the pipeline sets the bus,
    // the track-metadata handler and the task-done handler.
    uploader::Config engine = [] {
      uploader::Config c;
      c.MaxWorkers = 3;
      return c;
    }();
  };

  // Makes the engine and starts its workers and
  // done listener, subscribes, and starts the queue listener when the account holder's record
  // has a cloud token.
  explicit Pipeline(Options options);
  ~Pipeline() override;

  // The engine the pipeline hands its files to: pause, resume, stop and the pool's state.
  uploader::Engine& engine() { return *engine_; }
  const std::shared_ptr<rarezadozad::Client>& client() const { return engine_->env()->client; }

  // Starts the queue listener once; later calls do nothing.
  void listener();
  bool listening() const { return listening_.load(); }
  // Turns a store record into an engine task; `stop` ends a wait for room in the engine's queue.
  void AddFile(const data::File& record, std::stop_token stop = {});
  // Stores the record's status, pushes it to the window and reports what went wrong. `seenSize`:
  // the size the upload found the file at, stored and pushed in place of the record's.
  void setFileStatus(data::File record, const std::optional<Error>& failure,
                     std::optional<int64_t> seenSize = std::nullopt);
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

  // Settled by the constructor and only read afterwards, by any thread.
  Options o_;
  ebus::Bus& bus_;
  std::unique_ptr<MetaInfoUploader> ownRegistration_;
  MetaInfoUploader* registration_;
  std::unique_ptr<uploader::Engine> engine_;

  // Room for one wake-up: triggers that come while one already waits are the same pass.
  Chan<std::monostate> wake_{1};
  std::atomic<bool> listening_{false};
  // Started once, by the one caller that turned listening_ on; stopped by the destructor once the
  // event loop, the other caller, has ended.
  tessor::Task listener_;
  // Atomic each on its own, without a lock: the exchange on announced_ lets only one of the queue
  // listener, the event loop and the done listener tell the window, and every finished task wakes
  // the queue listener to look again.
  // Tasks handed to the engine and not yet through taskDoneHandler.
  std::atomic<int> inFlight_{0};
  // Whether the window has been told that the queue is done since the last entry was taken.
  std::atomic<bool> announced_{true};
  bool subscribed_ = false;  // the constructor's and the destructor's only
};

}  // namespace tessor::upload
