// Opening and closing the store, and the check of its records.

#include "library/data/db.h"

#include "lib/log.h"
#include "library/data/db_internal.h"
#include "platform/fs.h"

namespace tessor::data {

namespace {

std::vector<std::string> bucketNames() {
  return {std::string(BucketOf<File>::name), std::string(BucketOf<Folder>::name),
          std::string(kQueueBucket),         std::string(BucketOf<SettingsItem>::name),
          std::string(kInfoBucket),          std::string(kRegistrationBucket)};
}

}  // namespace

// ---- opening and closing ---------------------------------------------------------------------

DB::DB(std::string dir, Options options) : dir_(std::move(dir)), o_(std::move(options)) {
  if (!o_.bus) o_.bus = &ebus::Default();
  if (!o_.clock) o_.clock = systemClock();
  if (!o_.captureError) o_.captureError = [](const Error& e) { report::CaptureError(e); };
  if (!o_.keys) o_.keys = secret::NewUserKeyStore();
  outlet_ = std::make_unique<Outlet>(*o_.bus, o_.captureError);
  queue_ = std::make_unique<UploadQueue>();
}

DB::~DB() { (void)Close(); }

Result<std::shared_ptr<DB>> DB::Open(const std::string& dir, Options options) {
  std::shared_ptr<DB> db(new DB(dir, std::move(options)));
  TRY(db->open());
  db->protectPlainRecord();
  {
    MutexLock lock(db->checkMu_);
    db->checker_ = Task("db-check", [raw = db.get()](std::stop_token stop) { raw->checkRecords(std::move(stop)); });
  }
  return db;
}

Status DB::open() {
  // An empty directory names the working directory, which is there already.
  if (!dir_.empty()) {
    Status made = platform::makeDirs(dir_, 0700);
    if (!made.ok()) return Error::wrap("could not make data directory", made.error());
  }
  kv::Options ko;
  ko.buckets = bucketNames();
  ko.lockWait = o_.lockWait;
  ko.clock = o_.clock;
  ko.initialMapSize = o_.initialMapSize;
  ko.maxMapSize = o_.maxMapSize;
  ko.stop = o_.stop;
  auto store = kv::Store::Open(dir_ + "/data", ko);
  if (!store.ok()) return Error::wrap("could not open db file", store.error());
  kv_ = std::move(*store);
  Status st = indexQueue();
  if (!st.ok()) {
    (void)kv_->Close();
    return Error::wrap("could not open db file", st.error());
  }
  return Status::Ok();
}

// The one reading of records that the opening waits for: the queue's, for its index, and of each
// entry only the fields the index needs. Records are decoded when asked and checked after the
// opening (checkRecords): with a large library, reading every record would cost the start its
// time.
Status DB::indexQueue() {
  size_t n = 0;
  TRY(kv_->View([&](kv::Txn& tx) -> Status {
    ASSIGN_OR_RETURN(n, tx.Count(kQueueBucket));
    return Status::Ok();
  }));
  // A large queue is read in two halves at once, one from either end. Nothing writes while the
  // store opens, so both read the same entries.
  const bool halves = n >= 4096;
  QueueIndex waiting, later;
  UploadQueue::Marks taken, takenLater;
  Status first = Status::Ok(), last = Status::Ok();
  {
    Task other;
    if (halves)
      other = Task("db-open-index", [&] {
        last = kv_->View([&](kv::Txn& tx) { return UploadQueue::indexIn(tx, later, takenLater, {true, n / 2}); });
      });
    first = kv_->View([&](kv::Txn& tx) {
      return UploadQueue::indexIn(tx, waiting, taken, {false, halves ? n - n / 2 : 0});
    });
    other.join();
  }
  TRY(first);
  TRY(last);
  waiting.merge(std::move(later));
  taken.merge(takenLater);
  queue_->setIndex(std::move(waiting), std::move(taken));
  // Of the pages just read, the program needs few from here on.
  kv_->releaseResident();
  return Status::Ok();
}

// Checks the framing of every record, on a task of its own once the store is open. A damaged
// record is reported and logged; it does not stop the store, whose reads of that record fail
// with the same error while the other records stay usable. The records are read in batches of
// checkBatch, each in a transaction of its own, the file's pages let go of between two.
void DB::checkRecords(std::stop_token stop) {
  size_t damaged = 0;
  std::optional<Error> first;
  const size_t batch = std::max<size_t>(o_.checkBatch, 1);
  for (const std::string& bucket : bucketNames()) {
    std::optional<std::string> after;
    for (bool more = true; more;) {
      more = false;
      size_t read = 0;
      Status st = kv_->View([&](kv::Txn& tx) {
        return tx.ScanAfter(bucket, after, [&](std::string_view k, std::string_view v) -> Result<kv::Txn::Step> {
          if (stop.stop_requested()) return kv::Txn::Step{kv::Txn::Step::Stop, {}};
          if (read == batch) {
            more = true;
            return kv::Txn::Step{kv::Txn::Step::Stop, {}};
          }
          ++read;
          after = std::string(k);
          Status framed = Status::Ok();
          if (bucket != kInfoBucket) {
            framed = mp::skimMap(v);
          } else if (!secret::isSealed(v)) {
            auto p = mp::parse(v);
            if (!p.ok()) framed = p.error();
          }
          if (!framed.ok()) {
            if (!first) first = Error::wrap(fmt::format("bucket {}", bucket), framed.error());
            ++damaged;
          }
          return kv::Txn::Step{};
        });
      });
      if (stop.stop_requested()) return;
      if (!st.ok()) {
        if (!first) first = Error::wrap(fmt::format("bucket {}", bucket), st.error());
        ++damaged;
        more = false;
      }
      if (more) kv_->releaseResident();
    }
  }
  if (first) {
    Error e = Error::wrap(fmt::format("db file holds {} damaged record{}", damaged, damaged == 1 ? "" : "s"), *first);
    outlet_->report(e);
    log::error("{}", e.message());
  }
  // The check read the whole file; the program reads little of it from here on.
  kv_->releaseResident();
}

void DB::WaitForCheck() {
  MutexLock lock(checkMu_);
  checker_.join();
}

Status DB::Close() {
  {
    MutexLock lock(checkMu_);
    checker_.stop();
  }
  {
    MutexLock lock(walksMu_);
    closing_ = true;
    walks_.requestStop();
    walksCv_.wait(lock.native(), [&]() REQUIRES(walksMu_) { return running_ == 0; });
    walks_.joinAll();
  }
  if (!kv_) return Status::Ok();
  if (queue_->hasUnkeptMarks())
    checkErr(kv_->Update([&](kv::Txn& tx) { return queue_->keepMarksIn(tx); }), "could not keep taken queue items");
  return kv_->Close();
}

void DB::WaitForWalks() {
  MutexLock lock(walksMu_);
  walksCv_.wait(lock.native(), [&]() REQUIRES(walksMu_) { return running_ == 0; });
}

bool DB::checkErr(const Status& err, std::string_view phrase) { return outlet_->checkErr(err, phrase); }

// ---- the outlet --------------------------------------------------------------------------------

void Outlet::publish(ebus::EventType type, std::any data) { bus_.Submit(ebus::NewEvent(type, std::move(data))); }

void Outlet::push(rpc::PushName name, Json data) { publish(ebus::UIMessage, rpc::push(name, std::move(data))); }

void Outlet::report(const Error& e) { captureError_(e); }

void Outlet::reportInfo(const Error& cause, std::string_view phrase) {
  Error e = Error::wrap(phrase, cause);
  report(e);
  log::info("{}", e.message());
}

bool Outlet::checkErr(const Status& err, std::string_view phrase) {
  if (err.ok()) return false;
  Error e = Error::wrap(phrase, err.error());
  report(e);
  log::stderrLine(e.message());
  return true;
}

}  // namespace tessor::data
