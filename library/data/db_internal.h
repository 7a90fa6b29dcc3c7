#pragma once
// What the store's own files share, and nothing outside library/data includes: the store's
// outlet for events and failures, the upload queue with its index, and the pieces of the opening
// that other files provide.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/ebus/ebus.h"
#include "lib/json.h"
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

  void publish(ebus::EventType type, std::any data = {});
  void push(const std::string& name, Json data);
  void report(const Error& e);
  // Wraps, reports and logs at information level (the failures the user cannot act on).
  void reportInfo(const Error& cause, std::string_view phrase);
  // Wraps, reports and writes to standard error; false when `err` is ok.
  bool checkErr(const Status& err, std::string_view phrase);

 private:
  ebus::Bus& bus_;
  std::function<void(const Error&)> captureError_;
};

// The upload queue's bucket and the index of its waiting entries. Every queue write goes through
// here, inside the caller's transaction; the index follows once that transaction has committed.
class UploadQueue {
 public:
  // The waiting entries `tx` sees, into `out` (the opening reads every entry once anyway).
  static Status indexIn(kv::Txn& tx, QueueIndex& out);
  void setIndex(QueueIndex index) { index_ = std::move(index); }

  // An entry already stored under the key stays exactly as it is.
  Status enqueueIn(kv::Txn& tx, const std::string& key, const File& file, TimePoint createdAt);
  // The oldest waiting entry, marked taken; nothing when none waits.
  Result<std::optional<UploadQueueItem>> takeOldestIn(kv::Txn& tx);
  // A missing entry fails with kv::kNotFound.
  Status deleteIn(kv::Txn& tx, const std::string& key);
  Status deleteWhereIn(kv::Txn& tx, const std::string& folder);
  Status clearIn(kv::Txn& tx);
  // A missing entry fails with kv::kNotFound; a waiting one is left as it is.
  Status resetIn(kv::Txn& tx, const std::string& key);
  Status resetAllIn(kv::Txn& tx);

 private:
  QueueIndex index_;  // guarded by the store's write lock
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

// The data.* commands (commands.cpp). `target` finds the store a command talks to; when empty,
// `db` for as long as it lives.
void registerCommands(const std::shared_ptr<DB>& db, rpc::Registry& registry,
                      std::function<std::shared_ptr<DB>()> target);

// The options of the process-wide store, wired to the rest of the program (wiring.cpp).
Options defaultOptions(std::stop_token stop);

}  // namespace tessor::data
