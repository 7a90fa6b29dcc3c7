#include "library/data/kv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/fs.h"

namespace tessor::data::kv {

namespace {

using platform::errnoError;
using platform::UniqueFd;

Error mdbError(int rc) { return Error(mdb_strerror(rc), ErrorDomain::Store, rc); }

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Error notFoundError() { return Error("record not found", ErrorDomain::Store, kNotFound); }
Error existsError() { return Error("record already exists", ErrorDomain::Store, kExists); }

// ---- Txn -------------------------------------------------------------------------------------

Result<MDB_dbi> Txn::dbi(std::string_view bucket) {
  for (const auto& [name, d] : store_.dbis_)
    if (name == bucket) return d;
  return Error(fmt::format("no bucket {}", bucket));
}

Error Txn::fail(int rc) {
  if (rc == MDB_MAP_FULL) mapFull_ = true;
  return mdbError(rc);
}

Result<std::optional<std::string_view>> Txn::Get(std::string_view bucket, std::string_view key) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  // A key longer than the store admits cannot have been stored.
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(store_.env_)))
    return std::optional<std::string_view>();
  MDB_val k = val(key), v{};
  int rc = mdb_get(txn_, d, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return fail(rc);
  return std::optional<std::string_view>(view(v));
}

Status Txn::Put(std::string_view bucket, std::string_view key, std::string_view value, bool noOverwrite) {
  if (!writable_) return Error("read-only transaction");
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  int maxKey = mdb_env_get_maxkeysize(store_.env_);
  if (key.empty() || key.size() > static_cast<size_t>(maxKey))
    return Error(fmt::format("key of {} bytes does not fit the store (1 to {})", key.size(), maxKey));
  MDB_val k = val(key), v = val(value);
  int rc = mdb_put(txn_, d, &k, &v, noOverwrite ? MDB_NOOVERWRITE : 0);
  if (rc == MDB_KEYEXIST) return existsError();
  if (rc != 0) return fail(rc);
  return Status::Ok();
}

Status Txn::Del(std::string_view bucket, std::string_view key) {
  if (!writable_) return Error("read-only transaction");
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(store_.env_))) return notFoundError();
  MDB_val k = val(key);
  int rc = mdb_del(txn_, d, &k, nullptr);
  if (rc == MDB_NOTFOUND) return notFoundError();
  if (rc != 0) return fail(rc);
  return Status::Ok();
}

Status Txn::Clear(std::string_view bucket) {
  if (!writable_) return Error("read-only transaction");
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  int rc = mdb_drop(txn_, d, 0);
  if (rc != 0) return fail(rc);
  return Status::Ok();
}

Result<size_t> Txn::Count(std::string_view bucket) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  MDB_stat st{};
  int rc = mdb_stat(txn_, d, &st);
  if (rc != 0) return fail(rc);
  return static_cast<size_t>(st.ms_entries);
}

Status Txn::Scan(std::string_view bucket, const std::function<Result<Step>(std::string_view, std::string_view)>& fn) {
  return scan(bucket, fn, false);
}

Status Txn::ScanBackwards(std::string_view bucket,
                          const std::function<Result<Step>(std::string_view, std::string_view)>& fn) {
  return scan(bucket, fn, true);
}

Status Txn::scan(std::string_view bucket, const std::function<Result<Step>(std::string_view, std::string_view)>& fn,
                 bool backwards) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn_, d, &c);
  if (rc != 0) return fail(rc);
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{c};
  MDB_val k{}, v{};
  rc = mdb_cursor_get(c, &k, &v, backwards ? MDB_LAST : MDB_FIRST);
  while (rc == 0) {
    ASSIGN_OR_RETURN(auto step, fn(view(k), view(v)));
    if (backwards && (step.kind == Step::Delete || step.kind == Step::Replace))
      return Error("a backward scan only reads");
    switch (step.kind) {
      case Step::Next:
        break;
      case Step::Stop:
        return Status::Ok();
      case Step::Delete:
        if (!writable_) return Error("read-only transaction");
        rc = mdb_cursor_del(c, 0);
        if (rc != 0) return fail(rc);
        break;
      case Step::Replace: {
        if (!writable_) return Error("read-only transaction");
        std::string key(view(k));
        MDB_val kk = val(key), nv = val(step.value);
        rc = mdb_cursor_put(c, &kk, &nv, MDB_CURRENT);
        if (rc != 0) return fail(rc);
        break;
      }
    }
    rc = mdb_cursor_get(c, &k, &v, backwards ? MDB_PREV : MDB_NEXT);
  }
  if (rc != MDB_NOTFOUND) return fail(rc);
  return Status::Ok();
}

// ---- Store -----------------------------------------------------------------------------------

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, Options options) {
  if (!options.clock) options.clock = systemClock();
  std::unique_ptr<Store> s(new Store());
  s->path_ = path;
  s->options_ = std::move(options);

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", path);
  s->lockFd_ = fd;

  // The file's lock, waited for by polling: flock has no timed form.
  const auto start = s->options_.clock->now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return errnoError("flock", path, err);
    if (s->options_.stop.stop_requested()) return Error("interrupted", ErrorDomain::Errno, ECANCELED);
    if (s->options_.clock->now() - start >= s->options_.lockWait) return Error("timeout");
    s->options_.clock->sleepFor(s->options_.lockPoll, s->options_.stop);
  }

  s->mapSize_ = s->options_.initialMapSize;
  TRY(s->openEnv());
  return s;
}

Status Store::openEnv() {
  int rc = mdb_env_create(&env_);
  if (rc != 0) {
    env_ = nullptr;
    return mdbError(rc);
  }
  auto failEnv = [&](Error e) -> Status {
    mdb_env_close(env_);
    env_ = nullptr;
    return e;
  };
  if ((rc = mdb_env_set_maxdbs(env_, static_cast<MDB_dbi>(options_.buckets.size() + 1))) != 0 ||
      (rc = mdb_env_set_mapsize(env_, mapSize_)) != 0)
    return failEnv(mdbError(rc));
  // Freshly allocated pages are zeroed before they are written (MDB_NOMEMINIT is not set), so no
  // stale heap bytes, decrypted secrets among them, can reach the file.
  rc = mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  if (rc != 0) return failEnv(mdbError(rc));
  mdb_filehandle_t mfd;
  if (mdb_env_get_fd(env_, &mfd) == 0) setCloexec(mfd);

  // A file shorter than the pages its header claims would fault on first access: refuse it.
  MDB_envinfo info{};
  MDB_stat st{};
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  mapSize_ = info.me_mapsize;
  struct stat fst {};
  if (::fstat(lockFd_, &fst) != 0) return failEnv(errnoError("fstat", path_));
  const auto needed = static_cast<off_t>((info.me_last_pgno + 1) * static_cast<size_t>(st.ms_psize));
  if (fst.st_size < needed)
    return failEnv(Error(fmt::format("file is damaged: {} bytes, its pages need {}", fst.st_size, needed)));

  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env_, nullptr, 0, &txn)) != 0) return failEnv(mdbError(rc));
  dbis_.clear();
  for (const auto& name : options_.buckets) {
    MDB_dbi d;
    rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &d);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return failEnv(Error::wrap(fmt::format("bucket {}", name), mdbError(rc)));
    }
    dbis_.emplace_back(name, d);
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return failEnv(mdbError(rc));
  return Status::Ok();
}

void Store::closeEnv() {
  if (env_) mdb_env_close(env_);
  env_ = nullptr;
  dbis_.clear();
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::unique_lock lock(mu_);
  closeEnv();
  if (lockFd_ >= 0) {
    int fd = lockFd_;
    lockFd_ = -1;
    if (::close(fd) != 0) return errnoError("close", path_);
  }
  return Status::Ok();
}

Status Store::View(const std::function<Status(Txn&)>& fn) {
  std::shared_lock lock(mu_);
  if (!env_) return Error("store is closed");
  MDB_txn* t = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
  if (rc != 0) return mdbError(rc);
  Txn tx(*this, t, false);
  Status st = fn(tx);
  mdb_txn_abort(t);
  return st;
}

Status Store::Update(const std::function<Status(Txn&)>& fn) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!env_) return Error("store is closed");
    MDB_txn* t = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &t);
    if (rc != 0) return mdbError(rc);
    Txn tx(*this, t, true);
    Status st = fn(tx);
    bool full = tx.mapFull_;
    if (!full && st.ok()) {
      rc = mdb_txn_commit(t);
      if (rc == 0) {
        for (auto& hook : tx.hooks_) hook();
        return Status::Ok();
      }
      if (rc != MDB_MAP_FULL) return mdbError(rc);
      full = true;
    } else {
      mdb_txn_abort(t);
    }
    if (!full) return st;
    // No transaction is open now (we hold the lock exclusively), so the map may be resized.
    if (mapSize_ >= options_.maxMapSize) return mdbError(MDB_MAP_FULL);
    size_t next = std::min(mapSize_ * 2, options_.maxMapSize);
    if ((rc = mdb_env_set_mapsize(env_, next)) != 0) return mdbError(rc);
    MDB_envinfo info{};
    mdb_env_info(env_, &info);
    mapSize_ = info.me_mapsize;
  }
}

// Where the file is mapped: LMDB does not tell, but any value it hands out points into its map,
// so the mapping holding the first bucket name is the map. Empty when unknown.
std::pair<void*, size_t> Store::mapping() {
  MDB_txn* t = nullptr;
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t) != 0) return {};
  uintptr_t inside = 0;
  MDB_dbi main;
  MDB_cursor* c = nullptr;
  if (mdb_dbi_open(t, nullptr, 0, &main) == 0 && mdb_cursor_open(t, main, &c) == 0) {
    MDB_val k{}, v{};
    if (mdb_cursor_get(c, &k, &v, MDB_FIRST) == 0) inside = reinterpret_cast<uintptr_t>(k.mv_data);
    mdb_cursor_close(c);
  }
  mdb_txn_abort(t);
  if (inside == 0) return {};
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2) continue;
    if (inside >= from && inside < to) return {reinterpret_cast<void*>(from), static_cast<size_t>(to - from)};
  }
  return {};
}

void Store::releaseResident() {
  std::unique_lock lock(mu_);
  if (!env_) return;
  auto [at, size] = mapping();
  // The map is read-only to us (no MDB_WRITEMAP) and shared with the file, so dropping its pages
  // loses nothing: a later read faults them back in from the cache.
  if (at != nullptr) ::madvise(at, size, MADV_DONTNEED);
}

Status Store::Compact() {
  std::unique_lock lock(mu_);
  if (!env_) return Error("store is closed");
  const std::string tmp = path_ + ".compact";
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errnoError("open", tmp);
  auto drop = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  // The copy takes the lock before it gets the store's name, so the file at the path is locked
  // at every moment.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return drop(errnoError("flock", tmp));
  int rc = mdb_env_copyfd2(env_, fd.get(), MDB_CP_COMPACT);
  if (rc != 0) return drop(mdbError(rc));
  if (::fsync(fd.get()) != 0) return drop(errnoError("fsync", tmp));
  closeEnv();
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error e = errnoError("rename", tmp);
    (void)drop(e);
    TRY(openEnv());
    return e;
  }
  // The rename is kept only once the directory holding the name is on disk too.
  std::string_view parent = platform::dirName(path_);
  const std::string dir = parent.empty() ? std::string(".") : std::string(parent);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  ::close(lockFd_);
  lockFd_ = fd.release();
  return openEnv();
}

}  // namespace tessor::data::kv
