#pragma once
// The local store: the audio files found in the user's folders with their upload status, the
// folders, the upload queue, the local mirror of the application settings and the saved account
// record, in one LMDB file `data` under the store's directory.
//
// Start-up calls NewDB(dataDir + "/db") once and CloseDB() at shutdown; NewDB ends the process
// with status 1 when the store cannot be opened, unless the program is ending meanwhile. Tests
// open stores of their own with DB::Open.
//
// Every operation is one transaction; where an operation reads and then writes (a status
// change, a scanned file's record together with its queue entry) both happen in that one
// transaction, so a store left by a killed process is consistent. Taking the oldest queue entry
// writes nothing: its taken mark is kept in memory until the store closes, and a killed
// process leaves the entry waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/connection.h"
#include "base/result.h"
#include "cloud/account/account.h"
#include "lib/clock.h"
#include "lib/ebus/ebus.h"
#include "lib/json.h"
#include "lib/report/report.h"
#include "lib/rpc/rpc.h"
#include "lib/task.h"
#include "library/data/kv.h"
#include "library/data/records.h"
#include "library/data/secret.h"

namespace tessor::data {

class DB;
class Outlet;       // db_internal.h
class UploadQueue;  // db_internal.h

// The application id of this program at the settings service.
inline constexpr std::string_view kAppId = "tessoruploader";

struct Options {
  ebus::Bus* bus = nullptr;           // default: ebus::Default()
  rpc::Registry* registry = nullptr;  // default: rpc::Default()
  std::shared_ptr<Clock> clock;       // default: systemClock()
  std::chrono::milliseconds lockWait{5000};
  size_t initialMapSize = size_t{64} << 20;
  size_t maxMapSize = size_t{1} << 40;  // the file grows no larger (kv::Options)
  std::chrono::milliseconds requestTimeout{10000};

  // The shared service-API connection (api::ApiClient). Asked once while opening (a failure
  // there fails the opening) and again for every call.
  std::function<Result<std::shared_ptr<const api::ApiConnection>>()> apiClient;
  // The account holder: its current record, and the hand-over of the saved record at start.
  std::function<account::Info()> accountInfo;
  std::function<void(const account::Info&)> setAccountInfo;
  // The machine's public address, for the error-reporting user; empty when unknown.
  std::function<std::string()> externalIP;
  // Error reporting; defaults: the process-wide reporter.
  std::function<void(const Error&)> captureError;
  std::function<void(const report::User&)> setReportUser;
  std::function<void()> clearReportScope;
  // Where the account record's data key is kept; default: the user's key store.
  std::shared_ptr<secret::KeyStore> keys;
  // The store that the data.* commands this store registers talk to; default: this store. A
  // registry keeps the first command registered under a name, so the process-wide store's
  // commands look the store up each time rather than hold on to the first one opened.
  std::function<std::shared_ptr<DB>()> commandStore;
  // Batching of a folder walk's records: at most this many files, or this long, per transaction.
  // Records the check after the opening reads in one transaction; the file's pages it read are
  // let go of between two, so that the check of a large store holds little of it at once.
  size_t checkBatch = 4096;
  size_t walkBatch = 256;
  std::chrono::milliseconds walkBatchTime{100};
  // Ends the opening's wait for the file's lock (the program is ending).
  std::stop_token stop;
};

class DB final : public ebus::EventLoop, public std::enable_shared_from_this<DB> {
 public:
  // Opens the store in `dir` (made with mode 0700, its file 0600), starts the event task,
  // subscribes to LoggedIn, LoggedOut and AccountChanged, hands a saved account record to the
  // account holder and registers the data.* commands. Errors carry the phrases "could not make
  // data directory", "could not open db file" and "could not create api client".
  static Result<std::shared_ptr<DB>> Open(const std::string& dir, Options options);
  ~DB() override;

  // Stops the folder walks, ends the event task and closes the file, which releases its lock.
  Status Close();

  // ---- files ----
  Result<File> GetFile(const std::string& path);
  Result<std::vector<File>> Files();
  // The files that are folder matches (see paths.h) of `folder`, in the store's key order.
  Result<std::vector<File>> FolderFiles(const std::string& folder);
  // `size`, when given, replaces the recorded size: the size the file had when its upload read it.
  Status SetFileStatus(const std::string& path, FileStatus status, std::optional<int64_t> size = std::nullopt);
  Status DeleteFile(const std::string& path);
  Status DeleteFiles(const std::string& folder);
  Status DropFiles();

  // ---- folders ----
  // Records the folder (a folder already recorded is only marked not scanned) and walks it on a
  // task of its own; returns once the record is stored.
  Status AddFolder(const std::string& path, bool makePlaylist, const std::string& playlistName, bool cueIsPriority);
  // Makes a playlist at the service; its id as 24 lower-case hex digits.
  Result<std::string> MakePlaylist(const std::string& name);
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
  // Stores the setting and sends it to the settings service; the service's failure is returned
  // after the local record has changed.
  Status SetSettingsItem(const std::string& name, const Json& value);
  // Pulls the application's settings from the settings service into the store.
  void loadAppSettings();

  // ---- account ----
  Result<account::Info> AccountInfo();
  Status SaveAccountInfo(const account::Info& info);
  Status DropAccountInfo();

  Result<std::shared_ptr<const api::ApiConnection>> ApiClient();

  // Reports `err` wrapped with `phrase` and writes it to standard error; false when `err` is ok.
  bool checkErr(const Status& err, std::string_view phrase);
  template <typename... Args>
  bool checkErrf(const Status& err, fmt::format_string<Args...> f, Args&&... args) {
    if (err.ok()) return false;
    return checkErr(err, fmt::format(f, std::forward<Args>(args)...));
  }

  // Waits until no folder walk runs (tests and shutdown).
  void WaitForWalks();
  // Waits until the check of every record, which starts once the store is open, has ended
  // (tests and benchmarks).
  void WaitForCheck();
  // Waits until the events the store received before this call have been handled.
  void DrainEvents();
  const std::string& dir() const { return dir_; }

 protected:
  void EventHandler(const ebus::Event& event) override;

 private:
  explicit DB(std::string dir, Options options);
  Status open();
  Status indexQueue();
  void checkRecords(std::stop_token stop);
  Context requestContext();
  void startWalk(Folder folder);

  // Sign-in, sign-out and account changes (session.cpp).
  void setReportUserFrom(const account::Info& info);
  void handleLoggedIn(const ebus::Event& event);
  void handleLoggedOut();
  void handleAccountChanged();

  // The account record at rest (account_record.cpp).
  Result<std::string> dataKey(bool create);
  Result<account::Info> readAccountInfo(bool* wasPlain);

  std::string dir_;
  Options o_;
  std::unique_ptr<Outlet> outlet_;
  std::unique_ptr<kv::Store> kv_;
  std::unique_ptr<UploadQueue> queue_;

  std::mutex infoMu_;
  account::Info info_;  // the store's own copy of the account record

  std::mutex keyMu_;
  std::optional<std::string> key_;

  std::mutex checkMu_;
  Task checker_;  // checkRecords, guarded by checkMu_

  std::mutex walksMu_;
  std::condition_variable walksCv_;
  TaskGroup walks_;
  size_t running_ = 0;
  bool closing_ = false;
  std::atomic<bool> subscribed_{false};
};

// The process-wide store: opened on the first call (the directory of later calls is ignored);
// a failure is reported, logged at fatal level and ends the process with status 1. `stop` (the
// program is ending) ends the opening's waits, its lock wait and the service-API connection's
// certificate fetch; an opening that fails once it is requested gives nothing, quietly.
std::shared_ptr<DB> NewDB(const std::string& dir, std::stop_token stop = {});
// The process-wide store, or nothing before NewDB.
std::shared_ptr<DB> Instance();
// Closes the process-wide store; its error, if any.
Status CloseDB();
// Closes and forgets the process-wide store, so that the next NewDB opens one afresh: for tests,
// which open it more than once in one process. Its error, if any.
Status ResetProcessStore();

}  // namespace tessor::data
