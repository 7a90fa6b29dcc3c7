#pragma once
// The local store: the audio files found in the user's folders with their upload status, the
// folders, the upload queue, the local mirror of the application settings, the saved account
// record and the registrations under way, in one LMDB file `data` under the store's directory.
// It is only a store: it talks to no service and follows no sign-in; those who do (the session,
// the settings sync, the folders) call it.
//
// Start-up (app/entry) opens the program's one store with DB::Open on `db` in the data directory
// and closes it at shutdown; tests open stores of their own.
//
// Contract. Every operation is one transaction; where an operation reads and then writes (a
// status change, a folder's addition, a scanned file's record together with its queue entry)
// both happen in that one transaction, so a store left by a killed process is consistent. Taking
// the oldest queue entry writes nothing: its taken mark is kept in memory until the store closes,
// and a killed process leaves the entry waiting. A record missing where one is removed is no
// failure, except for a folder (DeleteFolder).
//
// Thread safety. Every operation may be called from any thread at once: the store admits one
// writing transaction at a time beside concurrent readers, and the queue's index and marks are
// kept under the queue's own lock. Each folder walk runs on a task of its own, which Close stops
// and joins; no operation may be called once Close has begun.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "cloud/account/account.h"
#include "lib/clock.h"
#include "lib/ebus/ebus.h"
#include "lib/task.h"
#include "library/data/kv.h"
#include "library/data/records.h"
#include "library/data/secret.h"

namespace tessor::data {

class Outlet;       // db_internal.h
class UploadQueue;  // db_internal.h

struct Options {
  // Where the walks publish FileQueued and their pushes; default: ebus::Default().
  ebus::Bus* bus = nullptr;
  std::shared_ptr<Clock> clock;  // default: systemClock()
  std::chrono::milliseconds lockWait{5000};
  size_t initialMapSize = size_t{64} << 20;
  size_t maxMapSize = size_t{1} << 40;  // the file grows no larger (kv::Options)
  // Error reporting of the walks' and the check's failures; default: the process-wide reporter.
  std::function<void(const Error&)> captureError;
  // Where the account record's data key is kept; default: the user's key store.
  std::shared_ptr<secret::KeyStore> keys;
  // Batching of a folder walk's records: at most this many files, or this long, per transaction.
  // Records the check after the opening (and a batched listing) reads in one transaction; the
  // file's pages it read are let go of between two, so that a read of a large store holds little
  // of it at once.
  size_t checkBatch = 4096;
  size_t walkBatch = 256;
  std::chrono::milliseconds walkBatchTime{100};
  // Ends the opening's wait for the file's lock (the program is ending).
  std::stop_token stop;
};

class DB final : public std::enable_shared_from_this<DB> {
 public:
  // Opens the store in `dir` (made with mode 0700, its file 0600), protects an account record
  // found in the plain form, and starts the check of every record. Errors carry the phrases
  // "could not make data directory" and "could not open db file".
  static Result<std::shared_ptr<DB>> Open(const std::string& dir, Options options);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Stops the folder walks and the check and closes the file, which releases its lock.
  Status Close();

  // ---- files ----
  Result<File> GetFile(const std::string& path);
  Result<std::vector<File>> Files();
  // The files that are folder matches (see paths.h) of `folder`, in the store's key order.
  Result<std::vector<File>> FolderFiles(const std::string& folder);
  // The same files handed to `each` a batch at a time (from checkBatch records read), each batch
  // read in a transaction of its own and handed over once it has ended: a large folder's files
  // are never held at once, and no writer waits for `each`. Every record is read once first, so
  // that one that cannot be read fails the call, as it fails FolderFiles, before `each` has seen
  // a file; a change made between two batches shows in the later ones only. The file's pages read
  // are let go of between two batches. `each`'s failure ends the call and is returned.
  Status FolderFilesInBatches(const std::string& folder, const std::function<Status(std::vector<File>&)>& each);
  // `size`, when given, replaces the recorded size: the size the file had when its upload read it.
  Status SetFileStatus(const std::string& path, FileStatus status, std::optional<int64_t> size = std::nullopt);
  Status DeleteFile(const std::string& path);
  Status DeleteFiles(const std::string& folder);
  Status DropFiles();

  // ---- folders ----
  // The folder recorded under the path (as normaliseFolderPath gives it), or nothing; a record
  // that cannot be read counts as none.
  Result<std::optional<Folder>> GetFolder(const std::string& path);
  // Records the folder, not scanned, and walks it on a task of its own; returns once the record
  // is stored. A folder already recorded keeps its record (playlist, name, time and CUE flag),
  // only marked not scanned. A path that is empty is refused.
  Status AddFolder(Folder folder);
  Result<std::vector<Folder>> Folders();
  Status DeleteFolder(const std::string& path);
  Status DropFolders();

  // ---- queue ----
  Status EnqueueUploadItem(const std::string& key, const File& file);
  // The oldest waiting entry, already marked taken; nothing when none waits.
  Result<std::optional<UploadQueueItem>> DequeueUploadItem();
  Status ResetQueueItemStatus(const std::string& key);
  Status ResetQueueItemsStatus();
  Status DeleteUploadItem(const std::string& key);
  Status DeleteUploadItems(const std::string& folder);
  Status DropUploadQueue();
  Result<size_t> UploadItemsCount();

  // ---- registrations at the library service ----
  // The registration under way for the file, or nothing. It goes when the file is recorded as
  // uploaded and with the file's record.
  Result<std::optional<Registration>> GetRegistration(const std::string& path);
  // Keeps the registration while the file is recorded; for a file no longer recorded (its folder
  // was removed, the user signed out) nothing is kept.
  Status SaveRegistration(const std::string& path, const Registration& registration);

  // ---- settings ----
  Result<std::vector<SettingsItem>> Settings();
  Status SaveSettingsItem(const SettingsItem& item);

  // ---- account ----
  Result<account::Info> AccountInfo();
  Status SaveAccountInfo(const account::Info& info);
  Status DropAccountInfo();

  // ---- the user's library as a whole ----
  // What DropLibrary was removing when it failed.
  enum class DropStep { Queue, Folders };
  // Removes the queue, the registrations, the files and the folders in one transaction (a
  // sign-out); the settings and the account record stay. On failure `failed` names the step.
  Status DropLibrary(DropStep* failed = nullptr);

  // Waits until no folder walk runs (tests and shutdown).
  void WaitForWalks() EXCLUDES(walksMu_);
  // Waits until the check of every record, which starts once the store is open, has ended
  // (tests and benchmarks).
  void WaitForCheck() EXCLUDES(checkMu_);
  const std::string& dir() const { return dir_; }

 private:
  explicit DB(std::string dir, Options options);
  Status open();
  Status indexQueue();
  void checkRecords(std::stop_token stop);
  void startWalk(Folder folder) EXCLUDES(walksMu_);
  // Reports `err` wrapped with `phrase` and writes it to standard error; false when `err` is ok.
  bool checkErr(const Status& err, std::string_view phrase);

  // The account record at rest (account_record.cpp).
  Result<std::string> dataKey(bool create) EXCLUDES(keyMu_);
  Result<account::Info> readAccountInfo(bool* wasPlain);
  // A record left in the plain form by an older version is saved protected.
  void protectPlainRecord();

  std::string dir_;
  Options o_;
  std::unique_ptr<Outlet> outlet_;
  std::unique_ptr<kv::Store> kv_;
  std::unique_ptr<UploadQueue> queue_;

  Mutex keyMu_;
  std::optional<std::string> key_ GUARDED_BY(keyMu_);

  Mutex checkMu_;
  Task checker_ GUARDED_BY(checkMu_);  // checkRecords

  Mutex walksMu_;
  std::condition_variable walksCv_;
  TaskGroup walks_ GUARDED_BY(walksMu_);
  size_t running_ GUARDED_BY(walksMu_) = 0;
  bool closing_ GUARDED_BY(walksMu_) = false;
};

}  // namespace tessor::data
