// The upload queue: entries in creation order, taken one at a time by the upload pipeline, with
// an index of the waiting ones so that taking the oldest is a lookup.

#include "library/data/db_internal.h"
#include "library/data/paths.h"

namespace tessor::data {

// ---- the queue's writes ------------------------------------------------------------------------

Status UploadQueue::indexIn(kv::Txn& tx, QueueIndex& out) {
  // Only the two fields the index needs are read; the rest of each entry is only checked.
  TRY(tx.Scan(kQueueBucket, [&](std::string_view k, std::string_view v) -> Result<kv::Txn::Step> {
    int64_t status = 0;
    TimePoint created{};
    Status st = mp::skimMap(v, [&](std::string_view name, std::string_view value) {
      if (name == "Status") {
        if (auto n = mp::rawInt(value)) return void(status = *n);
      } else if (name == "CreatedAt") {
        if (auto t = mp::rawTime(value)) return void(created = t->value_or(TimePoint{}));
      } else {
        return;
      }
      auto p = mp::parse(value);
      if (!p.ok()) return;
      if (name == "Status")
        status = static_cast<uint8_t>(mp::asInt(p->get()));
      else
        created = mp::asTime(p->get()).value_or(TimePoint{});
    });
    if (!st.ok()) return Error::wrap(fmt::format("bucket {}", kQueueBucket), st.error());
    if (static_cast<QueueStatus>(status) == QueueStatus::Waiting) {
      auto key = mp::decodeKey(k);
      out.addUnordered(created, key ? std::string_view(*key) : k);
    }
    return kv::Txn::Step{};
  }));
  out.order();
  return Status::Ok();
}

Status UploadQueue::enqueueIn(kv::Txn& tx, const std::string& key, const File& file, TimePoint createdAt) {
  std::string k = mp::encodeKey(key);
  ASSIGN_OR_RETURN(auto existing, tx.Get(kQueueBucket, k));
  if (existing) return Status::Ok();
  UploadQueueItem item{key, QueueStatus::Waiting, createdAt, file};
  TRY(tx.Put(kQueueBucket, k, encode(item), true));
  tx.OnCommit([this, createdAt, key] { index_.add(createdAt, key); });
  return Status::Ok();
}

Result<std::optional<UploadQueueItem>> UploadQueue::takeOldestIn(kv::Txn& tx) {
  // The index reflects the committed queue. An entry it names that is gone or not waiting would
  // be a fault: it leaves the index (which describes committed state, so this holds whatever
  // becomes of this transaction) and the next one is tried.
  for (;;) {
    auto oldest = index_.oldest();
    if (!oldest) return std::optional<UploadQueueItem>();
    const auto& [created, key] = *oldest;
    auto item = Table<UploadQueueItem>::Get(tx, key);
    if (!item.ok() && !kv::isNotFound(item.error())) return item.error();
    if (!item.ok() || item->Status != QueueStatus::Waiting || item->CreatedAt != created) {
      index_.remove(created, key);
      if (item.ok() && item->Status == QueueStatus::Waiting) index_.add(item->CreatedAt, key);
      continue;
    }
    item->Status = QueueStatus::Taken;
    TRY(Table<UploadQueueItem>::Upsert(tx, key, *item));
    tx.OnCommit([this, t = item->CreatedAt, k = key] { index_.remove(t, k); });
    return std::optional<UploadQueueItem>(std::move(*item));
  }
}

Status UploadQueue::deleteIn(kv::Txn& tx, const std::string& key) {
  auto item = Table<UploadQueueItem>::Get(tx, key);
  if (!item.ok()) {
    if (kv::isNotFound(item.error())) return item.error();
    // A damaged entry still goes; it cannot be in the index.
    return Table<UploadQueueItem>::Delete(tx, key);
  }
  TRY(Table<UploadQueueItem>::Delete(tx, key));
  if (item->Status == QueueStatus::Waiting) tx.OnCommit([this, t = item->CreatedAt, key] { index_.remove(t, key); });
  return Status::Ok();
}

Status UploadQueue::deleteWhereIn(kv::Txn& tx, const std::string& folder) {
  std::vector<std::pair<TimePoint, std::string>> gone;
  TRY(Table<UploadQueueItem>::DeleteWhere(
      tx, [&](const UploadQueueItem& i) { return isFolderMatch(i.Key, folder); },
      [&](const std::string& key, const UploadQueueItem& i) {
        if (i.Status == QueueStatus::Waiting) gone.emplace_back(i.CreatedAt, key);
      }));
  if (!gone.empty())
    tx.OnCommit([this, gone = std::move(gone)] {
      for (const auto& [t, k] : gone) index_.remove(t, k);
    });
  return Status::Ok();
}

Status UploadQueue::clearIn(kv::Txn& tx) {
  TRY(tx.Clear(kQueueBucket));
  tx.OnCommit([this] { index_.clear(); });
  return Status::Ok();
}

Status UploadQueue::resetIn(kv::Txn& tx, const std::string& key) {
  ASSIGN_OR_RETURN(auto item, Table<UploadQueueItem>::Get(tx, key));
  if (item.Status == QueueStatus::Waiting) return Status::Ok();
  item.Status = QueueStatus::Waiting;
  TRY(Table<UploadQueueItem>::Upsert(tx, key, item));
  tx.OnCommit([this, t = item.CreatedAt, key] { index_.add(t, key); });
  return Status::Ok();
}

Status UploadQueue::resetAllIn(kv::Txn& tx) {
  std::vector<std::pair<TimePoint, std::string>> back;
  TRY(Table<UploadQueueItem>::UpdateWhere(
      tx, [](const UploadQueueItem& i) { return i.Status == QueueStatus::Taken; },
      [&](const std::string& key, UploadQueueItem& i) {
        i.Status = QueueStatus::Waiting;
        back.emplace_back(i.CreatedAt, key);
      }));
  tx.OnCommit([this, back = std::move(back)] {
    for (const auto& [t, k] : back) index_.add(t, k);
  });
  return Status::Ok();
}

// ---- the store's queue operations --------------------------------------------------------------

Status DB::EnqueueUploadItem(const std::string& key, const File& file) {
  TimePoint now = o_.clock->wallNow();
  return kv_->Update([&](kv::Txn& tx) { return queue_->enqueueIn(tx, key, file, now); });
}

Result<std::optional<UploadQueueItem>> DB::DequeueUploadItem() {
  std::optional<UploadQueueItem> out;
  // The taken mark need not outlive the process: the pipeline makes every taken entry waiting
  // again when it starts, so a mark a machine crash loses only sends the file once more.
  TRY(kv_->Update(
      [&](kv::Txn& tx) -> Status {
        ASSIGN_OR_RETURN(out, queue_->takeOldestIn(tx));
        return Status::Ok();
      },
      kv::Store::Commit::Unsynced));
  return out;
}

Status DB::ResetQueueItemStatus(const std::string& key) {
  return kv_->Update([&](kv::Txn& tx) { return queue_->resetIn(tx, key); });
}

Status DB::ResetQueueItemsStatus() {
  return kv_->Update([&](kv::Txn& tx) { return queue_->resetAllIn(tx); });
}

Status DB::DeleteUploadItem(const std::string& key) {
  return kv_->Update([&](kv::Txn& tx) { return queue_->deleteIn(tx, key); });
}

Status DB::DeleteUploadItems(const std::string& folder) {
  return kv_->Update([&](kv::Txn& tx) { return queue_->deleteWhereIn(tx, folder); });
}

Status DB::DropUploadQueue() {
  return kv_->Update([&](kv::Txn& tx) { return queue_->clearIn(tx); });
}

Result<size_t> DB::UploadItemsCount() {
  size_t n = 0;
  TRY(kv_->View([&](kv::Txn& tx) -> Status {
    ASSIGN_OR_RETURN(n, tx.Count(kQueueBucket));
    return Status::Ok();
  }));
  return n;
}

}  // namespace tessor::data
