// The upload queue: entries in creation order, taken one at a time by the upload pipeline, with
// an index of the waiting ones so that taking the oldest is a lookup.

#include <algorithm>
#include <cstring>

#include "library/data/db_internal.h"
#include "library/data/paths.h"

namespace tessor::data {

namespace {

// The two fields the index needs, read from an entry's bytes. The form the writer lays out (Key,
// Status and CreatedAt first, in their smallest forms) is read directly; any other form through
// the general reader. Only these fields are read: the rest of the entry is checked after the
// opening (see DB::checkRecords).
Status readHead(std::string_view v, int64_t& status, TimePoint& created) {
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const auto* end = p + v.size();
  auto name = [&](std::string_view n) {
    if (static_cast<size_t>(end - p) < 1 + n.size() || *p != 0xa0 + n.size() || std::memcmp(p + 1, n.data(), n.size()))
      return false;
    p += 1 + n.size();
    return true;
  };
  auto quick = [&]() -> bool {
    if (p == end || (*p & 0xf0) != 0x80 || (*p & 0x0f) < 3) return false;
    ++p;
    if (!name("Key") || p == end) return false;
    size_t head = 0, len = 0;
    if (*p >= 0xa0 && *p <= 0xbf)
      head = 1, len = *p & 0x1f;
    else if (*p == 0xd9 && end - p >= 2)
      head = 2, len = p[1];
    else if (*p == 0xda && end - p >= 3)
      head = 3, len = (size_t{p[1]} << 8) | p[2];
    else
      return false;
    if (static_cast<size_t>(end - p) < head + len) return false;
    p += head + len;
    if (!name("Status") || p == end || *p > 0x7f) return false;
    status = *p++;
    if (!name("CreatedAt") || p == end) return false;
    const size_t n = *p == 0xd6 ? 6 : *p == 0xd7 ? 10 : (*p == 0xc7 && end - p >= 3 && p[1] == 12) ? 15 : 0;
    if (n == 0 || static_cast<size_t>(end - p) < n) return false;
    auto t = mp::rawTime(std::string_view(reinterpret_cast<const char*>(p), n));
    if (!t) return false;
    created = t->value_or(TimePoint{});
    return true;
  };
  if (quick()) return Status::Ok();
  status = 0;
  created = TimePoint{};
  return mp::skimMap(v, [&](std::string_view field, std::string_view value) {
    if (field == "Status") {
      if (auto n = mp::rawInt(value)) return void(status = *n);
    } else if (field == "CreatedAt") {
      if (auto t = mp::rawTime(value)) return void(created = t->value_or(TimePoint{}));
    } else {
      return;
    }
    auto parsed = mp::parse(value);
    if (!parsed.ok()) return;
    if (field == "Status")
      status = static_cast<uint8_t>(mp::asInt(parsed->get()));
    else
      created = mp::asTime(parsed->get()).value_or(TimePoint{});
  });
}

}  // namespace

// ---- the queue's writes ------------------------------------------------------------------------

Status UploadQueue::indexIn(kv::Txn& tx, QueueIndex& waiting, Marks& taken, const Part& part) {
  // Room for every entry at once, so that a large queue is not copied as it grows; what a short
  // guess of the keys' length leaves unused is never touched.
  size_t n = part.limit;
  if (n == 0) {
    ASSIGN_OR_RETURN(n, tx.Count(kQueueBucket));
  }
  waiting.reserve(n, n * 96);
  size_t seen = 0;
  auto each = [&](std::string_view k, std::string_view v) -> Result<kv::Txn::Step> {
    if (part.limit != 0 && seen++ == part.limit) return kv::Txn::Step{kv::Txn::Step::Stop, {}};
    int64_t status = 0;
    TimePoint created{};
    Status st = readHead(v, status, created);
    if (!st.ok()) return Error::wrap(fmt::format("bucket {}", kQueueBucket), st.error());
    auto text = mp::rawStr(k);
    std::optional<std::string> other;
    if (!text && (other = mp::decodeKey(k))) text = *other;
    std::string_view key = text ? *text : k;
    if (static_cast<QueueStatus>(static_cast<uint8_t>(status)) == QueueStatus::Taken)
      taken.insert_or_assign(std::string(key), Mark{created, true});
    else
      waiting.addUnordered(created, key);
    return kv::Txn::Step{};
  };
  TRY(part.fromEnd ? tx.ScanBackwards(kQueueBucket, each) : tx.Scan(kQueueBucket, each));
  waiting.order();
  return Status::Ok();
}

void UploadQueue::setIndex(QueueIndex index, Marks taken) {
  MutexLock lock(mu_);
  index_ = std::move(index);
  taken_ = std::move(taken);
}

void UploadQueue::forgetLocked(const std::string& key, std::optional<TimePoint> createdAt) {
  if (taken_.erase(key) != 0) return;
  if (createdAt) index_.remove(*createdAt, key);
}

Status UploadQueue::enqueueIn(kv::Txn& tx, const std::string& key, const File& file, TimePoint createdAt) {
  UploadQueueItem item{key, QueueStatus::Waiting, createdAt, file};
  Status put = tx.Put(kQueueBucket, mp::encodeKey(key), encode(item), true);
  if (!put.ok()) return put.error().is(ErrorDomain::Store, kv::kExists) ? Status::Ok() : put;
  tx.OnCommit([this, createdAt, key] {
    MutexLock lock(mu_);
    index_.add(createdAt, key);
  });
  return Status::Ok();
}

Result<std::optional<UploadQueueItem>> UploadQueue::takeOldestIn(kv::Txn& tx) {
  // The index reflects the committed queue, and no commit happens while `tx` is open. An entry
  // it names that is gone or was indexed under another time would be a fault: it leaves the
  // index and the next one is tried.
  MutexLock lock(mu_);
  for (;;) {
    auto oldest = index_.oldest();
    if (!oldest) return std::optional<UploadQueueItem>();
    const auto& [created, key] = *oldest;
    auto item = Table<UploadQueueItem>::Get(tx, key);
    if (!item.ok() && !kv::isNotFound(item.error())) {
      // A damaged entry cannot be handed out; it leaves the index so that the next take goes on
      // with the entries after it.
      index_.remove(created, key);
      return item.error();
    }
    if (!item.ok() || item->CreatedAt != created) {
      index_.remove(created, key);
      if (item.ok() && !taken_.contains(key)) index_.add(item->CreatedAt, key);
      continue;
    }
    index_.remove(created, key);
    taken_.insert_or_assign(key, Mark{created, item->Status == QueueStatus::Taken});
    item->Status = QueueStatus::Taken;
    return std::optional<UploadQueueItem>(std::move(*item));
  }
}

Status UploadQueue::deleteIn(kv::Txn& tx, const std::string& key) {
  std::string k = mp::encodeKey(key);
  ASSIGN_OR_RETURN(auto stored, tx.Get(kQueueBucket, k));
  if (!stored) return kv::notFoundError();
  // Read before the deletion, which may reuse the page; a damaged entry still goes.
  int64_t status = 0;
  TimePoint created{};
  std::optional<TimePoint> indexed;
  if (readHead(*stored, status, created).ok()) indexed = created;
  TRY(tx.Del(kQueueBucket, k));
  tx.OnCommit([this, indexed, key] {
    MutexLock lock(mu_);
    forgetLocked(key, indexed);
  });
  return Status::Ok();
}

Status UploadQueue::deleteWhereIn(kv::Txn& tx, const std::string& folder) {
  std::vector<std::pair<TimePoint, std::string>> gone;
  TRY(Table<UploadQueueItem>::DeleteWhere(
      tx, [&](const UploadQueueItem& i) { return isFolderMatch(i.Key, folder); },
      [&](const std::string& key, const UploadQueueItem& i) { gone.emplace_back(i.CreatedAt, key); }));
  if (!gone.empty())
    tx.OnCommit([this, gone = std::move(gone)] {
      MutexLock lock(mu_);
      for (const auto& [t, k] : gone) forgetLocked(k, t);
    });
  return Status::Ok();
}

Status UploadQueue::clearIn(kv::Txn& tx) {
  TRY(tx.Clear(kQueueBucket));
  tx.OnCommit([this] {
    MutexLock lock(mu_);
    index_.clear();
    taken_.clear();
  });
  return Status::Ok();
}

Status UploadQueue::resetIn(kv::Txn& tx, const std::string& key) {
  ASSIGN_OR_RETURN(auto item, Table<UploadQueueItem>::Get(tx, key));
  std::optional<Mark> mark;
  {
    MutexLock lock(mu_);
    if (auto it = taken_.find(key); it != taken_.end()) mark = it->second;
  }
  if (!mark) return Status::Ok();
  if (mark->stored) {
    item.Status = QueueStatus::Waiting;
    TRY(Table<UploadQueueItem>::Upsert(tx, key, item));
  }
  tx.OnCommit([this, t = item.CreatedAt, key] {
    MutexLock lock(mu_);
    if (taken_.erase(key) != 0) index_.add(t, key);
  });
  return Status::Ok();
}

Status UploadQueue::resetAllIn(kv::Txn& tx) {
  Marks marks;
  {
    MutexLock lock(mu_);
    marks = taken_;
  }
  // Only marks that reached the file are written; the others were never more than memory.
  for (const auto& [key, mark] : marks) {
    if (!mark.stored) continue;
    auto item = Table<UploadQueueItem>::Get(tx, key);
    if (!item.ok()) {
      if (kv::isNotFound(item.error())) continue;
      return item.error();
    }
    item->Status = QueueStatus::Waiting;
    TRY(Table<UploadQueueItem>::Upsert(tx, key, *item));
  }
  tx.OnCommit([this, marks = std::move(marks)] {
    MutexLock lock(mu_);
    for (const auto& [k, m] : marks)
      if (taken_.erase(k) != 0) index_.add(m.createdAt, k);
  });
  return Status::Ok();
}

Status UploadQueue::keepMarksIn(kv::Txn& tx) {
  std::vector<std::string> kept;
  {
    MutexLock lock(mu_);
    for (const auto& [key, mark] : taken_)
      if (!mark.stored) kept.push_back(key);
  }
  for (const auto& key : kept) {
    auto item = Table<UploadQueueItem>::Get(tx, key);
    if (!item.ok()) {
      if (kv::isNotFound(item.error())) continue;
      return item.error();
    }
    item->Status = QueueStatus::Taken;
    TRY(Table<UploadQueueItem>::Upsert(tx, key, *item));
  }
  tx.OnCommit([this, kept = std::move(kept)] {
    MutexLock lock(mu_);
    for (const auto& k : kept)
      if (auto it = taken_.find(k); it != taken_.end()) it->second.stored = true;
  });
  return Status::Ok();
}

bool UploadQueue::hasUnkeptMarks() {
  MutexLock lock(mu_);
  return std::any_of(taken_.begin(), taken_.end(), [](const auto& m) { return !m.second.stored; });
}

// ---- the store's queue operations --------------------------------------------------------------

Status DB::EnqueueUploadItem(const std::string& key, const File& file) {
  TimePoint now = o_.clock->wallNow();
  return kv_->Update([&](kv::Txn& tx) { return queue_->enqueueIn(tx, key, file, now); });
}

Result<std::optional<UploadQueueItem>> DB::DequeueUploadItem() {
  std::optional<UploadQueueItem> out;
  // A read transaction: the taken mark is kept in memory (see UploadQueue).
  TRY(kv_->View([&](kv::Txn& tx) -> Status {
    ASSIGN_OR_RETURN(out, queue_->takeOldestIn(tx));
    return Status::Ok();
  }));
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
