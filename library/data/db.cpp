#include "library/data/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include <openssl/crypto.h>

#include "api/grpc/metadata.h"
#include "lib/log.h"
#include "library/data/account_record.h"
#include "library/data/paths.h"
#include "library/data/table.h"
#include "platform/platform.h"

namespace tessor::data {

namespace {

constexpr std::string_view kQueue = BucketOf<UploadQueueItem>::name;
constexpr std::string_view kRegistrations = BucketOf<Registration>::name;
// Binds the protected account record to the place it is stored.
constexpr std::string_view kInfoContext = "Info/accountInfo";

std::vector<std::string> bucketNames() {
  return {std::string(BucketOf<File>::name), std::string(BucketOf<Folder>::name), std::string(kQueue),
          std::string(BucketOf<SettingsItem>::name), std::string(kInfoBucket), std::string(kRegistrations)};
}

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error(fmt::format("mkdir {}: not a directory", dir), ErrorDomain::Errno, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(makeDirs(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Error(fmt::format("mkdir {}: {}", dir, std::strerror(errno)), ErrorDomain::Errno, errno);
  return Status::Ok();
}

// The value a settings item carries, or null.
Json itemValue(const ::settings::v1::SettingsItem& item) {
  switch (item.value_case()) {
    case ::settings::v1::SettingsItem::kBoolValue: return item.boolvalue();
    case ::settings::v1::SettingsItem::kStringValue: return item.stringvalue();
    case ::settings::v1::SettingsItem::kIntValue: return item.intvalue();
    default: return nullptr;
  }
}

// A value's default text form, as the store's messages print it.
std::string valueText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  return dumpJson(v);
}

// The window sends every number as a double: one that is whole and fits in 64 signed bits is an
// integer setting. Anything larger is no integer the service can hold, so it goes as a value of
// another kind rather than wrapped.
std::optional<int64_t> integralValue(const Json& v) {
  // Unsigned numbers answer is_number_integer() too, so they are told apart first.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Every record of a kind that the query selects, in one read transaction.
template <typename R>
Result<std::vector<R>> findAll(kv::Store& kv, const Query<R>& q = {}) {
  std::vector<R> out;
  Status st = kv.View([&](kv::Txn& tx) -> Status {
    auto r = Table<R>::Find(tx, q);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace

// ---- opening and closing ---------------------------------------------------------------------

DB::DB(std::string dir, Options options) : dir_(std::move(dir)), o_(std::move(options)) {
  if (!o_.bus) o_.bus = &ebus::Default();
  if (!o_.registry) o_.registry = &rpc::Default();
  if (!o_.clock) o_.clock = systemClock();
  if (!o_.captureError) o_.captureError = [](const Error& e) { report::CaptureError(e); };
  if (!o_.setReportUser) o_.setReportUser = [](const report::User& u) { report::SetUser(u); };
  if (!o_.clearReportScope) o_.clearReportScope = [] { report::ClearUser(); };
  if (!o_.externalIP) o_.externalIP = [] { return std::string(); };
  if (!o_.keys) o_.keys = secret::NewUserKeyStore();
}

DB::~DB() { (void)Close(); }

void registerCommands(const std::shared_ptr<DB>& db, rpc::Registry& registry,
                      std::function<std::shared_ptr<DB>()> target);  // commands.cpp

Result<std::shared_ptr<DB>> DB::Open(const std::string& dir, Options options) {
  std::shared_ptr<DB> db(new DB(dir, std::move(options)));
  TRY(db->open());
  // The account holder may sign the user in at once, publishing LoggedIn: the subscription
  // above comes first so that the store sees it.
  bool wasPlain = false;
  auto saved = db->readAccountInfo(&wasPlain);
  if (!saved.ok()) {
    log::info("could not get account info: {}", saved.error().message());
  } else {
    {
      std::lock_guard lock(db->infoMu_);
      db->info_ = *saved;
    }
    if (wasPlain) {
      // A record left in the plain form by an older version: protect it now and rewrite the file
      // so that the plain bytes do not linger in its free pages.
      if (!db->checkErr(db->SaveAccountInfo(*saved), "could not protect saved account info"))
        db->checkErr(db->kv_->Compact(), "could not compact db file");
    }
    if (db->o_.setAccountInfo) db->o_.setAccountInfo(*saved);
  }
  registerCommands(db, *db->o_.registry, db->o_.commandStore);
  return db;
}

Status DB::open() {
  if (!o_.apiClient) return Error::wrap("could not create api client", Error("no service API"));
  Status st = makeDirs(dir_, 0700);
  if (!st.ok()) return Error::wrap("could not make data directory", st.error());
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
  st = checkAndIndex();
  if (!st.ok()) {
    (void)kv_->Close();
    return Error::wrap("could not open db file", st.error());
  }
  auto api = o_.apiClient();
  if (!api.ok()) {
    (void)kv_->Close();
    return Error::wrap("could not create api client", api.error());
  }
  start();
  o_.bus->Subscribe(this, 1, {ebus::LoggedIn, ebus::LoggedOut, ebus::AccountChanged});
  subscribed_ = true;
  return Status::Ok();
}

// Reads every record once: a damaged file is refused at opening rather than failing later, and
// the waiting queue entries are indexed on the way.
Status DB::checkAndIndex() {
  index_.clear();
  QueueIndex fresh;
  Status st = kv_->View([&](kv::Txn& tx) -> Status {
    TRY(Table<File>::ForEach(tx, [](const std::string&, const File&) { return Status::Ok(); }));
    TRY(Table<Folder>::ForEach(tx, [](const std::string&, const Folder&) { return Status::Ok(); }));
    TRY(Table<SettingsItem>::ForEach(tx, [](const std::string&, const SettingsItem&) { return Status::Ok(); }));
    TRY(Table<Registration>::ForEach(tx, [](const std::string&, const Registration&) { return Status::Ok(); }));
    TRY(Table<UploadQueueItem>::ForEach(tx, [&](const std::string& key, const UploadQueueItem& item) {
      if (item.Status == QueueStatus::Waiting) fresh.add(item.CreatedAt, key);
      return Status::Ok();
    }));
    return tx.Scan(kInfoBucket, [](std::string_view, std::string_view v) -> Result<kv::Txn::Step> {
      if (!secret::isSealed(v)) {
        auto p = mp::parse(v);
        if (!p.ok()) return Error::wrap("bucket Info", p.error());
      }
      return kv::Txn::Step{};
    });
  });
  if (st.ok()) index_ = std::move(fresh);
  return st;
}

Status DB::Close() {
  {
    std::unique_lock lock(walksMu_);
    closing_ = true;
    for (auto& w : walks_) w.thread.request_stop();
    walksCv_.wait(lock, [&] { return running_ == 0; });
    walks_.clear();  // joins
  }
  if (subscribed_.exchange(false)) o_.bus->Unsubscribe(this);
  stop();
  if (!kv_) return Status::Ok();
  return kv_->Close();
}

namespace {
// Not a bus event: a marker the store hands itself to learn when its mailbox got this far.
constexpr ebus::EventType kDrained = -1;
}  // namespace

void DB::DrainEvents() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  Receive(ebus::NewEvent(kDrained, done));
  f.wait();
}

void DB::WaitForWalks() {
  std::unique_lock lock(walksMu_);
  walksCv_.wait(lock, [&] { return running_ == 0; });
}

// ---- helpers -----------------------------------------------------------------------------------

void DB::publish(ebus::EventType type, std::any data) { o_.bus->Submit(ebus::NewEvent(type, std::move(data))); }

void DB::push(const std::string& name, Json data) {
  rpc::Message m;
  m.Cmd = name;
  m.Data = std::move(data);
  publish(ebus::UIMessage, std::move(m));
}

void DB::report(const Error& e) { o_.captureError(e); }

void DB::reportInfo(const Error& cause, std::string_view phrase) {
  Error e = Error::wrap(phrase, cause);
  report(e);
  log::info("{}", e.message());
}

bool DB::checkErr(const Status& err, std::string_view phrase) {
  if (err.ok()) return false;
  Error e = Error::wrap(phrase, err.error());
  report(e);
  log::stderrLine(e.message());
  return true;
}

Context DB::requestContext() {
  std::string token = o_.accountInfo ? o_.accountInfo().Token.AccessToken : std::string();
  return grpc::NewRequestContext(token).withTimeout(o_.requestTimeout);
}

Result<std::shared_ptr<const api::ApiConnection>> DB::ApiClient() {
  if (!o_.apiClient) return Error("no service API");
  return o_.apiClient();
}

// ---- files -------------------------------------------------------------------------------------

Result<File> DB::GetFile(const std::string& path) {
  std::optional<File> out;
  Status st = kv_->View([&](kv::Txn& tx) -> Status {
    auto r = Table<File>::Get(tx, path);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return std::move(*out);
}

Result<std::vector<File>> DB::Files() { return findAll<File>(*kv_); }

Result<std::vector<File>> DB::FolderFiles(const std::string& folder) {
  Query<File> q;
  q.where = [&](const File& f) { return isFolderMatch(f.Path, folder); };
  return findAll<File>(*kv_, q);
}

Status DB::SetFileStatus(const std::string& path, FileStatus status) {
  std::optional<Error> queueErr, readErr;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    queueErr.reset();
    readErr.reset();
    if (status == FileStatus::Uploaded) {
      Status d = deleteQueueIn(tx, path);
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
    Status d = deleteQueueIn(tx, path);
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
    Status q = deleteQueueWhereIn(tx, folder);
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
    Status q = clearQueueIn(tx);
    if (!q.ok()) {
      queueFailed = true;
      return q;
    }
    TRY(tx.Clear(kRegistrations));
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
    Status f = clearQueueIn(tx);
    if (f.ok()) f = tx.Clear(kRegistrations);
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

// ---- queue -------------------------------------------------------------------------------------

Status DB::enqueueIn(kv::Txn& tx, const std::string& key, const File& file, TimePoint now) {
  std::string k = mp::encodeKey(key);
  auto existing = tx.Get(kQueue, k);
  if (!existing.ok()) return existing.error();
  if (*existing) return Status::Ok();  // an entry already stored stays exactly as it is
  UploadQueueItem item{key, QueueStatus::Waiting, now, file};
  TRY(tx.Put(kQueue, k, encode(item), true));
  tx.OnCommit([this, now, key] { index_.add(now, key); });
  return Status::Ok();
}

Status DB::deleteQueueIn(kv::Txn& tx, const std::string& key) {
  auto item = Table<UploadQueueItem>::Get(tx, key);
  if (!item.ok()) {
    if (kv::isNotFound(item.error())) return item.error();
    // A damaged entry still goes; it cannot be in the index.
    return Table<UploadQueueItem>::Delete(tx, key);
  }
  TRY(Table<UploadQueueItem>::Delete(tx, key));
  if (item->Status == QueueStatus::Waiting)
    tx.OnCommit([this, t = item->CreatedAt, key] { index_.remove(t, key); });
  return Status::Ok();
}

Status DB::resetQueueIn(kv::Txn& tx, const std::string& key) {
  auto item = Table<UploadQueueItem>::Get(tx, key);
  if (!item.ok()) return item.error();
  if (item->Status == QueueStatus::Waiting) return Status::Ok();
  item->Status = QueueStatus::Waiting;
  TRY(Table<UploadQueueItem>::Upsert(tx, key, *item));
  tx.OnCommit([this, t = item->CreatedAt, key] { index_.add(t, key); });
  return Status::Ok();
}

Status DB::clearQueueIn(kv::Txn& tx) {
  TRY(tx.Clear(kQueue));
  tx.OnCommit([this] { index_.clear(); });
  return Status::Ok();
}

Status DB::deleteQueueWhereIn(kv::Txn& tx, const std::string& folder) {
  std::vector<std::pair<TimePoint, std::string>> gone;
  auto n = Table<UploadQueueItem>::DeleteWhere(
      tx, [&](const UploadQueueItem& i) { return isFolderMatch(i.Key, folder); },
      [&](const std::string& key, const UploadQueueItem& i) {
        if (i.Status == QueueStatus::Waiting) gone.emplace_back(i.CreatedAt, key);
      });
  if (!n.ok()) return n.error();
  if (!gone.empty())
    tx.OnCommit([this, gone = std::move(gone)] {
      for (const auto& [t, k] : gone) index_.remove(t, k);
    });
  return Status::Ok();
}

Status DB::EnqueueUploadItem(const std::string& key, const File& file) {
  TimePoint now = o_.clock->wallNow();
  return kv_->Update([&](kv::Txn& tx) { return enqueueIn(tx, key, file, now); });
}

Result<std::optional<UploadQueueItem>> DB::DequeueUploadItem() {
  std::optional<UploadQueueItem> out;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    out.reset();
    // The index reflects the committed queue. An entry it names that is gone or not waiting
    // would be a fault: it leaves the index (which describes committed state, so this holds
    // whatever becomes of this transaction) and the next one is tried.
    for (;;) {
      auto oldest = index_.oldest();
      if (!oldest) return Status::Ok();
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
      out = std::move(*item);
      return Status::Ok();
    }
  });
  if (!st.ok()) return st.error();
  return out;
}

Status DB::ResetQueueItemStatus(const std::string& key) {
  return kv_->Update([&](kv::Txn& tx) { return resetQueueIn(tx, key); });
}

Status DB::ResetQueueItemsStatus() {
  return kv_->Update([&](kv::Txn& tx) -> Status {
    std::vector<std::pair<TimePoint, std::string>> back;
    auto n = Table<UploadQueueItem>::UpdateWhere(
        tx, [](const UploadQueueItem& i) { return i.Status == QueueStatus::Taken; },
        [&](const std::string& key, UploadQueueItem& i) {
          i.Status = QueueStatus::Waiting;
          back.emplace_back(i.CreatedAt, key);
        });
    if (!n.ok()) return n.error();
    tx.OnCommit([this, back = std::move(back)] {
      for (const auto& [t, k] : back) index_.add(t, k);
    });
    return Status::Ok();
  });
}

Status DB::DeleteUploadItem(const std::string& key) {
  return kv_->Update([&](kv::Txn& tx) { return deleteQueueIn(tx, key); });
}

Status DB::DeleteUploadItems(const std::string& folder) {
  return kv_->Update([&](kv::Txn& tx) { return deleteQueueWhereIn(tx, folder); });
}

Status DB::DropUploadQueue() {
  return kv_->Update([&](kv::Txn& tx) { return clearQueueIn(tx); });
}

Result<size_t> DB::UploadItemsCount() {
  size_t n = 0;
  Status st = kv_->View([&](kv::Txn& tx) -> Status {
    auto c = tx.Count(kQueue);
    if (!c.ok()) return c.error();
    n = *c;
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return n;
}

// ---- registrations -----------------------------------------------------------------------------

Status DB::deleteRegistrationsIn(kv::Txn& tx, const std::string& folder) {
  // Keyed by the file's path, as the file records are; the records are not read, so a damaged
  // one goes with its file too.
  return tx.Scan(kRegistrations, [&](std::string_view k, std::string_view) -> Result<kv::Txn::Step> {
    auto path = mp::decodeKey(k);
    if (path && isFolderMatch(*path, folder)) return kv::Txn::Step{kv::Txn::Step::Delete, {}};
    return kv::Txn::Step{};
  });
}

Result<std::optional<Registration>> DB::GetRegistration(const std::string& path) {
  std::optional<Registration> out;
  Status st = kv_->View([&](kv::Txn& tx) -> Status {
    out.reset();
    auto r = Table<Registration>::Get(tx, path);
    if (!r.ok()) return kv::isNotFound(r.error()) ? Status::Ok() : Status(r.error());
    out = std::move(*r);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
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

Status DB::SetSettingsItem(const std::string& name, const Json& value) {
  auto integral = integralValue(value);
  // A whole number is kept as the integer the service will hand back at the next sign-in.
  Json local = integral ? Json(*integral) : value;
  TRY(kv_->Update([&](kv::Txn& tx) { return Table<SettingsItem>::Upsert(tx, name, SettingsItem{name, local}); }));

  ::settings::v1::SettingsItemSetRequest req;
  req.set_appid(std::string(kAppId));
  auto* item = req.mutable_item();
  item->set_name(name);
  if (value.is_string()) item->set_stringvalue(value.get<std::string>());
  else if (value.is_boolean()) item->set_boolvalue(value.get<bool>());
  else if (integral) item->set_intvalue(*integral);

  auto api = ApiClient();
  if (!api.ok()) return api.error();
  auto r = (*api)->settingsService->SetItem(requestContext(), req);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

void DB::loadAppSettings() {
  ::settings::v1::SettingsListRequest req;
  req.set_appid(std::string(kAppId));
  Result<::settings::v1::SettingsList> list = Error("no service API");
  auto api = ApiClient();
  if (api.ok()) list = (*api)->settingsService->List(requestContext(), req);
  else list = api.error();
  if (!list.ok()) {
    Error e = Error::wrap("could not get app settings", list.error());
    report(e);
    log::error("{}", e.message());
    if (e.message().find("Unauthenticated") != std::string::npos) publish(ebus::LogoutRequested);
    return;
  }
  for (const auto& item : list->items()) {
    SettingsItem rec{item.name(), itemValue(item)};
    Status st = kv_->Update([&](kv::Txn& tx) { return Table<SettingsItem>::Upsert(tx, rec.Name, rec); });
    checkErrf(st, "could not set app settings item ({}={})", rec.Name, valueText(rec.Value));
  }
}

// ---- account -----------------------------------------------------------------------------------

Result<std::string> DB::dataKey(bool create) {
  std::lock_guard lock(keyMu_);
  if (key_) return *key_;
  auto loaded = o_.keys->Load();
  if (!loaded.ok()) return loaded.error();
  if (*loaded) {
    key_ = **loaded;
    return *key_;
  }
  if (!create) return Error("no store key");
  auto made = o_.keys->Create();
  if (!made.ok()) return made.error();
  key_ = *made;
  return *key_;
}

Result<account::Info> DB::readAccountInfo(bool* wasPlain) {
  if (wasPlain) *wasPlain = false;
  std::string raw;
  Status st = kv_->View([&](kv::Txn& tx) -> Status {
    auto v = tx.Get(kInfoBucket, mp::encodeKey(kAccountInfoKey));
    if (!v.ok()) return v.error();
    if (!*v) return kv::notFoundError();
    raw.assign(**v);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  std::string plain;
  if (secret::isSealed(raw)) {
    // Without the key, or with a value that does not decrypt, there is no saved record.
    auto key = dataKey(false);
    if (!key.ok()) return Error::wrap("could not unlock the saved record", key.error());
    auto opened = secret::open(*key, raw, kInfoContext);
    if (!opened.ok()) return opened.error();
    plain = std::move(*opened);
  } else {
    plain = raw;
    if (wasPlain) *wasPlain = true;
  }
  account::Info info;
  Result<account::Info> out = Error("damaged record: not a map");
  {
    auto p = mp::parse(plain);
    if (!p.ok()) out = p.error();
    else if (readRecord(p->get(), info)) out = std::move(info);
  }
  cleanse(plain);
  cleanse(raw);
  return out;
}

Result<account::Info> DB::AccountInfo() { return readAccountInfo(nullptr); }

Status DB::SaveAccountInfo(const account::Info& info) {
  auto key = dataKey(true);
  if (!key.ok()) return Error::wrap("could not get the store key", key.error());
  mp::Writer w;
  writeRecord(w, info);
  std::string plain = w.take();
  auto sealed = secret::seal(*key, plain, kInfoContext);
  cleanse(plain);
  if (!sealed.ok()) return sealed.error();
  return kv_->Update(
      [&](kv::Txn& tx) { return tx.Put(kInfoBucket, mp::encodeKey(kAccountInfoKey), *sealed); });
}

Status DB::DropAccountInfo() {
  return kv_->Update([&](kv::Txn& tx) -> Status {
    Status st = tx.Del(kInfoBucket, mp::encodeKey(kAccountInfoKey));
    if (!st.ok() && kv::isNotFound(st.error())) return Status::Ok();
    return st;
  });
}

// ---- events ------------------------------------------------------------------------------------

void DB::setReportUserFrom(const account::Info& info) {
  report::User u;
  u.email = info.Email;
  u.id = info.UserID;
  u.ipAddress = o_.externalIP();
  o_.setReportUser(u);
}

void DB::EventHandler(const ebus::Event& event) {
  switch (event.Type) {
    case ebus::LoggedOut: handleLoggedOut(); break;
    case ebus::LoggedIn: handleLoggedIn(event); break;
    case ebus::AccountChanged: handleAccountChanged(); break;
    case kDrained:
      if (auto* p = std::any_cast<std::shared_ptr<std::promise<void>>>(&event.Data)) (*p)->set_value();
      break;
    default: break;
  }
}

void DB::handleLoggedOut() {
  std::string phrase;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    phrase = "db.DropUploadQueue() error";
    TRY(clearQueueIn(tx));
    phrase = "db.DropFolders() error";
    TRY(tx.Clear(kRegistrations));
    TRY(tx.Clear(Table<File>::bucket));
    return tx.Clear(Table<Folder>::bucket);
  });
  checkErr(st, phrase);
  if (checkErr(DropAccountInfo(), "db.DropAccountInfo() error")) return;
  o_.clearReportScope();
}

void DB::handleLoggedIn(const ebus::Event& event) {
  const auto* info = std::any_cast<account::Info>(&event.Data);
  if (info == nullptr) {
    Error e(fmt::format("LoggedIn event without an account record ({})", event.Data.type().name()));
    report(e);
    log::info("{}", e.message());
    return;
  }
  {
    std::lock_guard lock(infoMu_);
    info_ = *info;
  }
  setReportUserFrom(*info);
  // The event may arrive after a sign-out that followed it: save only a record whose token the
  // account holder still holds, so that a signed-out account is not brought back at next start.
  if (o_.accountInfo && o_.accountInfo().Token.AccessToken != info->Token.AccessToken) {
    log::info("account record not saved: the sign-in is no longer current");
    return;
  }
  if (checkErr(SaveAccountInfo(*info), "could not save account info")) return;
  loadAppSettings();
}

void DB::handleAccountChanged() {
  account::Info info = o_.accountInfo ? o_.accountInfo() : account::Info{};
  {
    std::lock_guard lock(infoMu_);
    info_ = info;
  }
  setReportUserFrom(info);
  checkErr(SaveAccountInfo(info), "could not save account info");
}

// ---- the process-wide store --------------------------------------------------------------------

namespace {
std::mutex gMu;
std::shared_ptr<DB> gDB;
}  // namespace

Options defaultOptions(std::stop_token stop);  // wiring.cpp

std::shared_ptr<DB> NewDB(const std::string& dir, std::stop_token stop) {
  std::lock_guard lock(gMu);
  if (gDB) return gDB;
  auto db = DB::Open(dir, defaultOptions(stop));
  if (!db.ok()) {
    // Cut short because the program is ending: nothing went wrong that anyone should hear of.
    if (stop.stop_requested()) return nullptr;
    report::CaptureError(db.error());
    log::fatal("{}", db.error().message());
    platform::exitProcess(1);
  }
  gDB = *db;
  return gDB;
}

std::shared_ptr<DB> Instance() {
  std::lock_guard lock(gMu);
  return gDB;
}

Status CloseDB() {
  std::shared_ptr<DB> db = Instance();
  if (!db) return Status::Ok();
  return db->Close();
}

Status ResetProcessStore() {
  std::shared_ptr<DB> db;
  {
    std::lock_guard lock(gMu);
    db = std::move(gDB);
  }
  if (!db) return Status::Ok();
  return db->Close();
}

}  // namespace tessor::data
