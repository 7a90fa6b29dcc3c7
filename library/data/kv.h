#pragma once
// The store file: one LMDB environment in one file, with named buckets of key/value bytes.
//
// LMDB's own lock file is not used (MDB_NOLOCK): the process holds an exclusive flock on the data
// file for as long as it is open, so no other process touches it, and an in-process
// readers-writer lock keeps readers and the one writer apart, as MDB_NOLOCK requires. The map
// grows when a write transaction finds it full; the transaction is then run again from the start,
// so transaction bodies must keep their effects inside the transaction (OnCommit hooks run once,
// after the commit, still under the write lock).
//
// LMDB trusts the file: a damaged page can point past the file's end or anywhere at all. Every
// LMDB call that reads the map runs under a fault guard, and every key and value it hands out is
// checked to lie within the file, so damage anywhere gives the error "file is damaged" (code
// kDamaged) instead of a SIGBUS, at the opening as at any later read. A fault in a write
// transaction leaves LMDB's state of it unusable, so the store then refuses every later
// transaction with the same error.

#include <lmdb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/clock.h"

namespace tessor::data::kv {

// Codes of the errors the store gives for its own outcomes, in ErrorDomain::Store.
inline constexpr int kNotFound = MDB_NOTFOUND;
inline constexpr int kExists = MDB_KEYEXIST;
inline constexpr int kDamaged = MDB_CORRUPTED;

Error notFoundError();
Error existsError();
inline bool isNotFound(const Error& e) { return e.is(ErrorDomain::Store, kNotFound); }
inline bool isDamaged(const Error& e) { return e.is(ErrorDomain::Store, kDamaged); }

struct Options {
  std::vector<std::string> buckets;  // created when missing
  std::chrono::milliseconds lockWait{5000};
  std::chrono::milliseconds lockPoll{50};
  std::shared_ptr<Clock> clock;  // systemClock() when empty
  size_t initialMapSize = size_t{64} << 20;
  // Beyond this the map does not grow and a write transaction that needs more fails with
  // MDB_MAP_FULL; a store this large is not a music library's.
  size_t maxMapSize = size_t{1} << 40;
  // Ends the lock wait early (the program is ending): the opening fails with code ECANCELED.
  std::stop_token stop;
};

class Store;

// A transaction. Views returned by Get and handed to Scan point into the map and are valid only
// until the next write of the same transaction.
class Txn {
 public:
  bool writable() const { return writable_; }

  // Nothing when the key is absent.
  Result<std::optional<std::string_view>> Get(std::string_view bucket, std::string_view key);
  // With `noOverwrite` an existing key fails with kExists.
  Status Put(std::string_view bucket, std::string_view key, std::string_view value, bool noOverwrite = false);
  // An absent key fails with kNotFound.
  Status Del(std::string_view bucket, std::string_view key);
  Status Clear(std::string_view bucket);
  Result<size_t> Count(std::string_view bucket);

  // What a Scan callback does with the entry it was given.
  struct Step {
    enum Kind { Next, Stop, Delete, Replace } kind = Next;
    std::string value;  // the new value for Replace
  };
  // Visits the bucket in key order. The callback's error ends the scan and is returned.
  Status Scan(std::string_view bucket,
              const std::function<Result<Step>(std::string_view key, std::string_view value)>& fn);
  // The same from the first key after `after` (from the first key when there is none), so that a
  // long read can go on in another transaction where the last one stopped.
  Status ScanAfter(std::string_view bucket, std::optional<std::string_view> after,
                   const std::function<Result<Step>(std::string_view key, std::string_view value)>& fn);
  // The same from the last key to the first, for reading only (Next and Stop steps).
  Status ScanBackwards(std::string_view bucket,
                       const std::function<Result<Step>(std::string_view key, std::string_view value)>& fn);

  // Runs after a successful commit, under the write lock, in the order registered.
  void OnCommit(std::function<void()> fn) { hooks_.push_back(std::move(fn)); }

 private:
  friend class Store;
  Txn(Store& store, MDB_txn* txn, bool writable) : store_(store), txn_(txn), writable_(writable) {}
  Result<MDB_dbi> dbi(std::string_view bucket);
  Error fail(int rc);
  // Runs one LMDB call of this transaction under the fault guard; once a call faulted, every
  // later one fails without running.
  template <typename F>
  int guarded(F&& call);
  // Whether a key or value LMDB handed out lies where the transaction may read it.
  bool readable(const MDB_val& v) const;
  Status scan(MDB_dbi d, const std::function<Result<Step>(std::string_view, std::string_view)>& fn, bool backwards,
              std::optional<std::string_view> after = std::nullopt);

  Store& store_;
  MDB_txn* txn_;
  bool writable_;
  bool mapFull_ = false;
  bool faulted_ = false;
  std::vector<std::function<void()>> hooks_;
};

class Store {
 public:
  // Opens (creating when missing) the store file at `path` with mode 0600. Waits up to
  // `lockWait` for the file's lock; after that the error is "timeout".
  static Result<std::unique_ptr<Store>> Open(const std::string& path, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the file, releasing its lock. Later transactions fail.
  Status Close();
  const std::string& path() const { return path_; }

  Status View(const std::function<Status(Txn&)>& fn);
  // On disk before Update returns: the pages first, then the header naming them.
  Status Update(const std::function<Status(Txn&)>& fn);

  // Rewrites the file without its free pages (through a copy renamed over it), so bytes of
  // removed records no longer sit in the file.
  Status Compact();

  size_t mapSize() const { return mapSize_; }

  // Lets the file's pages read so far leave the process's resident memory; the system's cache
  // keeps them, and the next read maps them again. For after a read of the whole file.
  void releaseResident();

 private:
  friend class Txn;
  Store() = default;
  Status openEnv();
  void closeEnv();
  // Learns where the map is and how much of it the file of `fileSize` bytes backs; after every
  // (re)mapping.
  void locateMap(size_t fileSize);
  void noteCommitted();
  size_t fileSize() const;
  // Ends a transaction that faulted: read ones are aborted; a write transaction cannot be, so
  // the environment is let go and the store refuses what follows.
  void endFaulted(MDB_txn* txn, bool writable);
  Status copyRecordsTo(const std::string& path);

  std::string path_;
  Options options_;
  int lockFd_ = -1;
  MDB_env* env_ = nullptr;
  size_t mapSize_ = 0;
  size_t pageSize_ = 4096;
  const char* map_ = nullptr;
  size_t backed_ = 0;  // bytes at the start of the map that the file holds
  bool broken_ = false;
  std::vector<std::pair<std::string, MDB_dbi>> dbis_;
  mutable std::shared_mutex mu_;
};

}  // namespace tessor::data::kv
