#pragma once
// What the store's own files share, and nothing outside library/data includes: the store's
// outlet for events and failures, the upload queue with its index, and the pieces of the opening
// that other files provide.

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "lib/ebus/ebus.h"
#include "lib/json.h"
#include "lib/rpc/push.h"
#include "lib/rpc/rpc.h"
#include "library/data/db.h"
#include "library/data/kv.h"
#include "library/data/queue_index.h"
#include "library/data/records.h"
#include "library/data/table.h"

namespace tessor::data {

inline constexpr std::string_view kQueueBucket = BucketOf<UploadQueueItem>::name;
inline constexpr std::string_view kRegistrationBucket = BucketOf<Registration>::name;

// How the store's parts tell of what happened: events on the bus, pushes to the window, and
// failures to error reporting and the log.
class Outlet {
 public:
  Outlet(ebus::Bus& bus, std::function<void(const Error&)> captureError)
      : bus_(bus), captureError_(std::move(captureError)) {}

  // Thread safety: holds nothing that changes; used by every walk and the check at once.
  void publish(ebus::EventType type, std::any data = {});
  void push(rpc::PushName name, Json data);
  void report(const Error& e);
  // Wraps, reports and logs at information level (the failures the user cannot act on).
  void reportInfo(const Error& cause, std::string_view phrase);
  // Wraps, reports and writes to standard error; false when `err` is ok.
  bool checkErr(const Status& err, std::string_view phrase);

 private:
  ebus::Bus& bus_;
  std::function<void(const Error&)> captureError_;
};

// The upload queue's bucket, the index of its waiting entries and the marks of its taken ones.
// Every queue write goes through here, inside the caller's transaction; the index and the marks
// follow once that transaction has committed.
//
// Taking an entry writes nothing: the mark lives here, since start-up makes every taken entry
// waiting again anyway and a write per take would cost the pipeline a commit per file. Close
// writes the marks into their entries, so a store closed in good order reads as it was left; a
// killed process leaves its taken entries waiting. Lock order: the store's lock, then mu_.
class UploadQueue {
 public:
  // A taken entry: its creation time, and whether its stored record says taken too (written at
  // an earlier close, or by an older version of the program).
  struct Mark {
    TimePoint createdAt;
    bool stored = false;
  };
  using Marks = std::unordered_map<std::string, Mark>;

  // Which of the bucket's entries indexIn reads: `limit` of them (all when 0) from the first or
  // from the last.
  struct Part {
    bool fromEnd = false;
    size_t limit = 0;
  };
  // The waiting and the taken entries `tx` sees (the opening reads every entry once anyway).
  static Status indexIn(kv::Txn& tx, QueueIndex& waiting, Marks& taken, const Part& part);
  void setIndex(QueueIndex index, Marks taken);

  // An entry already stored under the key stays exactly as it is.
  Status enqueueIn(kv::Txn& tx, const std::string& key, const File& file, TimePoint createdAt);
  // The oldest waiting entry, marked taken; nothing when none waits. `tx` may be a read
  // transaction: the mark is not written.
  Result<std::optional<UploadQueueItem>> takeOldestIn(kv::Txn& tx);
  // A missing entry fails with kv::kNotFound.
  Status deleteIn(kv::Txn& tx, const std::string& key);
  Status deleteWhereIn(kv::Txn& tx, const std::string& folder);
  Status clearIn(kv::Txn& tx);
  // A missing entry fails with kv::kNotFound; a waiting one is left as it is.
  Status resetIn(kv::Txn& tx, const std::string& key);
  Status resetAllIn(kv::Txn& tx);
  // Writes the marks not yet stored into their entries.
  Status keepMarksIn(kv::Txn& tx);
  bool hasUnkeptMarks();

 private:
  // The entry left the bucket: it leaves the marks or, when `createdAt` is known, the index.
  void forgetLocked(const std::string& key, std::optional<TimePoint> createdAt) REQUIRES(mu_);

  Mutex mu_;
  QueueIndex index_ GUARDED_BY(mu_);
  Marks taken_ GUARDED_BY(mu_);
};

// Every record of a kind that the query selects, in one read transaction.
template <typename R>
Result<std::vector<R>> findAll(kv::Store& kv, const Query<R>& q = {}) {
  std::vector<R> out;
  TRY(kv.View([&](kv::Txn& tx) -> Status {
    ASSIGN_OR_RETURN(out, Table<R>::Find(tx, q));
    return Status::Ok();
  }));
  return out;
}

}  // namespace tessor::data
