#pragma once
// Registration of a file's track metadata in the user's library at the service: the artist, the
// album, every track and, for a folder with a playlist, a playlist item per track. It runs on the
// worker of the file's upload task, one record at a time across all workers (a registration never
// overlaps another), and its outcome is the file's: a file whose registration failed ends in error
// and is tried again at the next start.
//
// A file's records are made once and kept (in the store, for the pipeline) with the steps the
// service has taken, each noted before the next is sent. A registration tried again, after a
// failed call or after the process ended anywhere in it, sends the very same records and only
// the steps not yet taken, so the user's library holds each file once. A step that the service
// took without its answer arriving is sent again with the same id; a service that answers such a
// repeat with AlreadyExists has taken it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/client/services.h"
#include "api/records/records.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "library/data/records.h"
#include "media/meta/meta.h"

namespace tessor::upload {

class MetaInfoUploader {
 public:
  struct Options {
    // The library service of the shared service-API connection; default: none, every call fails.
    std::function<Result<std::shared_ptr<api::LibraryService>>()> library;
    // The signed-in user's access token; default: none (no one signed in).
    std::function<std::string()> accessToken;
    // Default: the process-wide error reporter.
    std::function<void(const Error&)> captureError;
    std::chrono::milliseconds callTimeout{10000};
    // Called once a step is noted: "planned" when the records are kept, then "artist", "album",
    // "track" and "item" as the service takes each. Where tests end the process at a chosen
    // moment.
    std::function<void(std::string_view step)> afterStep;
  };

  // Where one file's registration is kept between its steps; without one, nothing is kept.
  struct Journal {
    // The registration kept for the file, or nothing.
    std::function<Result<std::optional<data::Registration>>()> load;
    std::function<Status(const data::Registration&)> save;
  };

  explicit MetaInfoUploader(Options options);
  MetaInfoUploader(const MetaInfoUploader&) = delete;
  MetaInfoUploader& operator=(const MetaInfoUploader&) = delete;

  // The engine's track-metadata handler, on the caller's thread once no other record is being
  // registered: gives the record its identifiers (those kept in `journal` when a registration of
  // the same file content is under way), keeps them, registers the record and returns the
  // outcome. A failure is also reported and logged.
  Status saveMetaInfo(meta::Info& info, Journal journal = {}) EXCLUDES(oneAtATime_);

 private:
  // Identifiers, plan and registration of one record.
  Status registerOne(meta::Info& info, const Journal& journal) REQUIRES(oneAtATime_);
  // Registers one record with the steps of `plan` not yet taken, noting each in `journal`.
  Status uploadMetaInfo(meta::Info& info, data::Registration& plan, const Journal& journal) REQUIRES(oneAtATime_);

  // Settled by the constructor; only read afterwards.
  Options o_;
  // Held for a whole record, so that two records' steps never interleave at the service or in
  // the store; it guards no member.
  Mutex oneAtATime_;
};

}  // namespace tessor::upload
