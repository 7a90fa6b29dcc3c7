#pragma once
// Registration of a file's track metadata in the user's library at the service: the artist, the
// album, every track and, for a folder with a playlist, a playlist item per track. Records from
// all workers go through one registration task, one at a time; each worker waits for its own
// record's outcome, which becomes its file's (a file whose registration failed is tried again at
// the next start).

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

// Headers that name the service messages relative to their own namespace come before the
// declaration of tessor::api, which would hide the messages' namespace from them.
#include "api/records/records.h"
#include "media/meta/meta.h"
// (keep the order)
#include "api/client/services.h"
#include "lib/chan.h"
#include "lib/result.h"

namespace tessor::upload {

class MetaInfoUploader {
 public:
  struct Options {
    // The library service of the shared service-API connection; default: api::ApiClient().
    std::function<Result<std::shared_ptr<api::LibraryService>>()> library;
    // The signed-in user's access token; default: the account holder's.
    std::function<std::string()> accessToken;
    // Default: the process-wide error reporter.
    std::function<void(const Error&)> captureError;
    std::chrono::milliseconds callTimeout{10000};
  };

  explicit MetaInfoUploader(Options options);
  // Ends both tasks once the records handed in are registered.
  ~MetaInfoUploader();
  MetaInfoUploader(const MetaInfoUploader&) = delete;
  MetaInfoUploader& operator=(const MetaInfoUploader&) = delete;

  // The engine's track-metadata handler: gives the record its identifiers, queues it (waiting
  // while one record already waits) and returns the outcome of its registration.
  Status saveMetaInfo(meta::Info& info);
  // Registers one record.
  Status uploadMetaInfo(meta::Info& info);

 private:
  struct Job {
    meta::Info info;
    std::promise<Status> done;
  };
  void registrationTask();
  void failureTask();

  Options o_;
  Chan<std::shared_ptr<Job>> queueCh_{1};
  Chan<Status> errorCh_{0};
  std::thread registrar_;
  std::thread failures_;
};

// The process-wide registration, made on the first call.
MetaInfoUploader& newMetaInfoUploader();

}  // namespace tessor::upload
