// The files and folders the walks recorded, and the registrations kept beside the files. A file's
// removal takes its queue entry and its registration with it, in the same transaction.

#include <algorithm>

#include "lib/log.h"
#include "library/data/db_internal.h"
#include "library/data/paths.h"

namespace tessor::data {

namespace {

Status deleteRegistrationsIn(kv::Txn& tx, const std::string& folder) {
  // Keyed by the file's path, as the file records are; the records are not read, so a damaged
  // one goes with its file too.
  return tx.Scan(kRegistrationBucket, [&](std::string_view k, std::string_view) -> Result<kv::Txn::Step> {
    auto path = mp::decodeKey(k);
    if (path && isFolderMatch(*path, folder)) return kv::Txn::Step{kv::Txn::Step::Delete, {}};
    return kv::Txn::Step{};
  });
}

}  // namespace

// ---- files -------------------------------------------------------------------------------------

Result<File> DB::GetFile(const std::string& path) {
  std::optional<File> out;
  TRY(kv_->View([&](kv::Txn& tx) -> Status {
    ASSIGN_OR_RETURN(out, Table<File>::Get(tx, path));
    return Status::Ok();
  }));
  return std::move(*out);
}

Result<std::vector<File>> DB::Files() { return findAll<File>(*kv_); }

Result<std::vector<File>> DB::FolderFiles(const std::string& folder) {
  Query<File> q;
  q.where = [&](const File& f) { return isFolderMatch(f.Path, folder); };
  return findAll<File>(*kv_, q);
}

Status DB::FolderFilesInBatches(const std::string& folder, const std::function<Status(std::vector<File>&)>& each) {
  const size_t batch = std::max<size_t>(o_.checkBatch, 1);
  // The first pass only reads, so that a damaged record fails the call before anything is handed
  // over; the second hands the matches over.
  for (const bool hand : {false, true}) {
    std::optional<std::string> after;
    for (bool more = true; more;) {
      std::vector<File> files;
      size_t read = 0;
      more = false;
      TRY(kv_->View([&](kv::Txn& tx) {
        return tx.ScanAfter(Table<File>::bucket, after,
                            [&](std::string_view k, std::string_view v) -> Result<kv::Txn::Step> {
                              if (read == batch) {
                                more = true;
                                return kv::Txn::Step{kv::Txn::Step::Stop, {}};
                              }
                              ++read;
                              after = std::string(k);
                              auto f = decode<File>(v);
                              if (!f.ok()) return Error::wrap(fmt::format("bucket {}", Table<File>::bucket), f.error());
                              if (hand && isFolderMatch(f->Path, folder)) files.push_back(std::move(*f));
                              return kv::Txn::Step{};
                            });
      }));
      kv_->releaseResident();
      if (!files.empty()) TRY(each(files));
    }
  }
  return Status::Ok();
}

Status DB::SetFileStatus(const std::string& path, FileStatus status, std::optional<int64_t> size) {
  std::optional<Error> queueErr, readErr;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    queueErr.reset();
    readErr.reset();
    if (status == FileStatus::Uploaded) {
      Status d = queue_->deleteIn(tx, path);
      if (!d.ok() && !kv::isNotFound(d.error())) queueErr = d.error();
      // The file's registration is complete once it is uploaded.
      Status r = Table<Registration>::Delete(tx, path);
      if (!r.ok() && !kv::isNotFound(r.error())) return r;
    }
    auto f = Table<File>::Get(tx, path);
    if (!f.ok()) {
      readErr = f.error();
      return Status::Ok();  // the queue entry's removal still holds
    }
    f->Status = status;
    if (size) f->Size = *size;
    return Table<File>::Upsert(tx, path, *f);
  });
  if (queueErr) log::info("could not delete upload queue item: {}", queueErr->message());
  if (readErr) log::info("could not set file status for '{}': {}", path, readErr->message());
  return st;
}

Status DB::DeleteFile(const std::string& path) {
  std::optional<Error> queueErr, fileErr;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    queueErr.reset();
    fileErr.reset();
    Status d = queue_->deleteIn(tx, path);
    if (!d.ok() && !kv::isNotFound(d.error())) queueErr = d.error();
    Status f = Table<File>::Delete(tx, path);
    if (!f.ok() && !kv::isNotFound(f.error())) {
      fileErr = f.error();
      return f;
    }
    Status r = Table<Registration>::Delete(tx, path);
    if (!r.ok() && !kv::isNotFound(r.error())) return r;
    return Status::Ok();
  });
  if (queueErr) log::info("{}", Error::wrap("could not delete upload queue item", *queueErr).message());
  if (fileErr) log::info("{}", Error::wrap("could not delete file item", *fileErr).message());
  return st;
}

Status DB::DeleteFiles(const std::string& folder) {
  std::optional<Error> queueErr;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    queueErr.reset();
    Status q = queue_->deleteWhereIn(tx, folder);
    if (!q.ok()) queueErr = q.error();
    auto n = Table<File>::DeleteWhere(tx, [&](const File& f) { return isFolderMatch(f.Path, folder); });
    if (!n.ok()) return Error::wrap("could not delete file item", n.error());
    return deleteRegistrationsIn(tx, folder);
  });
  if (queueErr) log::info("{}", Error::wrap("could not delete upload queue item", *queueErr).message());
  return st;
}

Status DB::DropFiles() {
  bool queueFailed = false;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    queueFailed = false;
    Status q = queue_->clearIn(tx);
    if (!q.ok()) {
      queueFailed = true;
      return q;
    }
    TRY(tx.Clear(kRegistrationBucket));
    return tx.Clear(Table<File>::bucket);
  });
  if (queueFailed) checkErr(st, "could not drop upload queue");
  return st;
}

// ---- folders -----------------------------------------------------------------------------------

Result<std::vector<Folder>> DB::Folders() { return findAll<Folder>(*kv_); }

Status DB::DeleteFolder(const std::string& path) {
  TRY(kv_->Update([&](kv::Txn& tx) { return Table<Folder>::Delete(tx, path); }));
  checkErr(DeleteFiles(path), "could not delete files");
  return Status::Ok();
}

Status DB::DropFolders() {
  std::optional<Error> filesErr;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    filesErr.reset();
    Status f = queue_->clearIn(tx);
    if (f.ok()) f = tx.Clear(kRegistrationBucket);
    if (f.ok()) f = tx.Clear(Table<File>::bucket);
    if (!f.ok()) {
      filesErr = f.error();
      return f;
    }
    return tx.Clear(Table<Folder>::bucket);
  });
  if (filesErr) checkErr(*filesErr, "could not drop files");
  return st;
}

// ---- registrations -----------------------------------------------------------------------------

Result<std::optional<Registration>> DB::GetRegistration(const std::string& path) {
  std::optional<Registration> out;
  TRY(kv_->View([&](kv::Txn& tx) -> Status {
    out.reset();
    auto r = Table<Registration>::Get(tx, path);
    if (!r.ok()) return kv::isNotFound(r.error()) ? Status::Ok() : Status(r.error());
    out = std::move(*r);
    return Status::Ok();
  }));
  return out;
}

Status DB::SaveRegistration(const std::string& path, const Registration& registration) {
  return kv_->Update([&](kv::Txn& tx) -> Status {
    // Kept only beside the file's record, which is what brings the file back to its upload.
    auto f = Table<File>::Get(tx, path);
    if (!f.ok()) return kv::isNotFound(f.error()) ? Status::Ok() : Status(f.error());
    return Table<Registration>::Upsert(tx, path, registration);
  });
}

// ---- settings ----------------------------------------------------------------------------------

Result<std::vector<SettingsItem>> DB::Settings() { return findAll<SettingsItem>(*kv_); }

Status DB::SaveSettingsItem(const SettingsItem& item) {
  return kv_->Update([&](kv::Txn& tx) { return Table<SettingsItem>::Upsert(tx, item.Name, item); });
}

// ---- the library as a whole ----------------------------------------------------------------------

Status DB::DropLibrary(DropStep* failed) {
  DropStep step = DropStep::Queue;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    step = DropStep::Queue;
    TRY(queue_->clearIn(tx));
    step = DropStep::Folders;
    TRY(tx.Clear(kRegistrationBucket));
    TRY(tx.Clear(Table<File>::bucket));
    return tx.Clear(Table<Folder>::bucket);
  });
  if (failed) *failed = step;
  return st;
}

}  // namespace tessor::data
