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

#include "platform/fs.h"
#include "platform/map_guard.h"

namespace tessor::data::kv {

namespace {

using platform::errnoError;
using platform::UniqueFd;

// What a guarded call gives when it faulted; no LMDB code or errno value.
constexpr int kFaulted = -1;

Error damagedError() {
  return Error("file is damaged: a page points past the file's end", ErrorDomain::Store, kDamaged);
}

Error mdbError(int rc) {
  if (rc == kFaulted) return damagedError();
  return Error(mdb_strerror(rc), ErrorDomain::Store, rc);
}

// LMDB checks some of what it reads and aborts the process when a check fails; within a guarded
// call that is damage like any other, and the call fails instead.
void onLmdbAssert(MDB_env*, const char*) { platform::failGuardedCall(); }

// One LMDB call under the fault guard: its result, or kFaulted.
template <typename F>
int guardedCall(F&& call) {
  int rc = kFaulted;
  if (!platform::guardFaults([&] { rc = call(); })) return kFaulted;
  return rc;
}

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

template <typename F>
int Txn::guarded(F&& call) {
  if (faulted_) return kFaulted;
  int rc = guardedCall(std::forward<F>(call));
  if (rc == kFaulted) faulted_ = true;
  return rc;
}

// A read transaction sees only pages of the map; a write transaction also its own pages, which
// LMDB keeps outside it.
bool Txn::readable(const MDB_val& v) const {
  const char* p = static_cast<const char*>(v.mv_data);
  const char* map = store_.map_;
  const bool inMap = map != nullptr && p >= map && p < map + store_.mapSize_;
  if (!inMap) return writable_ || v.mv_size == 0;
  auto within = [&](size_t bytes) { return v.mv_size <= bytes && static_cast<size_t>(p - map) <= bytes - v.mv_size; };
  // A large write transaction may have spilled pages of its own to the file, beyond the pages
  // committed so far.
  return within(store_.backed_) || (writable_ && within(store_.fileSize()));
}

Result<std::optional<std::string_view>> Txn::Get(std::string_view bucket, std::string_view key) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  // A key longer than the store admits cannot have been stored.
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(store_.env_)))
    return std::optional<std::string_view>();
  MDB_val k = val(key), v{};
  int rc = guarded([&] { return mdb_get(txn_, d, &k, &v); });
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return fail(rc);
  if (!readable(v)) {
    faulted_ = true;
    return damagedError();
  }
  return std::optional<std::string_view>(view(v));
}

Status Txn::Put(std::string_view bucket, std::string_view key, std::string_view value, bool noOverwrite) {
  if (!writable_) return Error("read-only transaction");
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  int maxKey = mdb_env_get_maxkeysize(store_.env_);
  if (key.empty() || key.size() > static_cast<size_t>(maxKey))
    return Error(fmt::format("key of {} bytes does not fit the store (1 to {})", key.size(), maxKey));
  MDB_val k = val(key), v = val(value);
  int rc = guarded([&] { return mdb_put(txn_, d, &k, &v, noOverwrite ? MDB_NOOVERWRITE : 0); });
  if (rc == MDB_KEYEXIST) return existsError();
  if (rc != 0) return fail(rc);
  return Status::Ok();
}

Status Txn::Del(std::string_view bucket, std::string_view key) {
  if (!writable_) return Error("read-only transaction");
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  if (key.empty() || key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(store_.env_))) return notFoundError();
  MDB_val k = val(key);
  int rc = guarded([&] { return mdb_del(txn_, d, &k, nullptr); });
  if (rc == MDB_NOTFOUND) return notFoundError();
  if (rc != 0) return fail(rc);
  return Status::Ok();
}

Status Txn::Clear(std::string_view bucket) {
  if (!writable_) return Error("read-only transaction");
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  int rc = guarded([&] { return mdb_drop(txn_, d, 0); });
  if (rc != 0) return fail(rc);
  return Status::Ok();
}

Result<size_t> Txn::Count(std::string_view bucket) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  MDB_stat st{};
  int rc = guarded([&] { return mdb_stat(txn_, d, &st); });
  if (rc != 0) return fail(rc);
  return static_cast<size_t>(st.ms_entries);
}

Status Txn::Scan(std::string_view bucket, const std::function<Result<Step>(std::string_view, std::string_view)>& fn) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  return scan(d, fn, false);
}

Status Txn::ScanAfter(std::string_view bucket, std::optional<std::string_view> after,
                      const std::function<Result<Step>(std::string_view, std::string_view)>& fn) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  return scan(d, fn, false, after);
}

Status Txn::ScanBackwards(std::string_view bucket,
                          const std::function<Result<Step>(std::string_view, std::string_view)>& fn) {
  ASSIGN_OR_RETURN(MDB_dbi d, dbi(bucket));
  return scan(d, fn, true);
}

Status Txn::scan(MDB_dbi d, const std::function<Result<Step>(std::string_view, std::string_view)>& fn, bool backwards,
                 std::optional<std::string_view> after) {
  if (faulted_) return damagedError();
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn_, d, &c);
  if (rc != 0) return fail(rc);
  struct Closer {
    MDB_cursor* c;
    ~Closer() { mdb_cursor_close(c); }
  } closer{c};
  MDB_val k{}, v{};
  const std::string from(after.value_or(std::string_view()));
  if (after && !from.empty()) {
    // The first key at or after `after`, and past it when it is still there.
    k = val(from);
    rc = guarded([&] { return mdb_cursor_get(c, &k, &v, MDB_SET_RANGE); });
    if (rc == 0 && (!readable(k) || !readable(v))) {
      faulted_ = true;
      return damagedError();
    }
    if (rc == 0 && view(k) == from) rc = guarded([&] { return mdb_cursor_get(c, &k, &v, MDB_NEXT); });
  } else {
    rc = guarded([&] { return mdb_cursor_get(c, &k, &v, backwards ? MDB_LAST : MDB_FIRST); });
  }
  while (rc == 0) {
    if (!readable(k) || !readable(v)) {
      faulted_ = true;
      return damagedError();
    }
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
        rc = guarded([&] { return mdb_cursor_del(c, 0); });
        if (rc != 0) return fail(rc);
        break;
      case Step::Replace: {
        if (!writable_) return Error("read-only transaction");
        std::string key(view(k));
        MDB_val kk = val(key), nv = val(step.value);
        rc = guarded([&] { return mdb_cursor_put(c, &kk, &nv, MDB_CURRENT); });
        if (rc != 0) return fail(rc);
        break;
      }
    }
    rc = guarded([&] { return mdb_cursor_get(c, &k, &v, backwards ? MDB_PREV : MDB_NEXT); });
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

  // Something other than a file of ours at the path (a FIFO, a device, a link) is not opened as
  // the store.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errnoError("open", path);
  s->lockFd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errnoError("fstat", path);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", path), ErrorDomain::Errno, EINVAL);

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
  broken_ = false;
  int rc = mdb_env_create(&env_);
  if (rc != 0) {
    env_ = nullptr;
    return mdbError(rc);
  }
  auto failEnv = [&](Error e) -> Status {
    closeEnv();
    return e;
  };
  if ((rc = mdb_env_set_maxdbs(env_, static_cast<MDB_dbi>(options_.buckets.size() + 1))) != 0 ||
      (rc = mdb_env_set_mapsize(env_, mapSize_)) != 0)
    return failEnv(mdbError(rc));
  mdb_env_set_assert(env_, onLmdbAssert);
  // Freshly allocated pages are zeroed before they are written (MDB_NOMEMINIT is not set), so no
  // stale heap bytes, decrypted secrets among them, can reach the file.
  rc = mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600);
  if (rc != 0) return failEnv(mdbError(rc));
  mdb_filehandle_t mfd;
  if (mdb_env_get_fd(env_, &mfd) == 0) setCloexec(mfd);

  // A file shorter than the pages its header claims would fault on first access: refuse it.
  // (LMDB read both header pages from the file before it mapped it, so these reads of them are
  // safe.)
  MDB_envinfo info{};
  MDB_stat st{};
  mdb_env_info(env_, &info);
  mdb_env_stat(env_, &st);
  mapSize_ = info.me_mapsize;
  pageSize_ = st.ms_psize;
  struct stat fst {};
  if (::fstat(lockFd_, &fst) != 0) return failEnv(errnoError("fstat", path_));
  const auto needed = static_cast<off_t>((info.me_last_pgno + 1) * static_cast<size_t>(st.ms_psize));
  if (fst.st_size < needed)
    return failEnv(Error(fmt::format("file is damaged: {} bytes, its pages need {}", fst.st_size, needed)));
  locateMap(static_cast<size_t>(fst.st_size));

  MDB_txn* txn = nullptr;
  if ((rc = guardedCall([&] { return mdb_txn_begin(env_, nullptr, 0, &txn); })) != 0) {
    if (rc == kFaulted) broken_ = true;
    return failEnv(mdbError(rc));
  }
  dbis_.clear();
  for (const auto& name : options_.buckets) {
    MDB_dbi d;
    rc = guardedCall([&] { return mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &d); });
    if (rc != 0) {
      Error e = Error::wrap(fmt::format("bucket {}", name), mdbError(rc));
      if (rc == kFaulted) {
        endFaulted(txn, true);
        broken_ = false;  // the opening fails; nothing is left to refuse
        return e;
      }
      mdb_txn_abort(txn);
      return failEnv(e);
    }
    dbis_.emplace_back(name, d);
  }
  if ((rc = guardedCall([&] { return mdb_txn_commit(txn); })) != 0) {
    if (rc == kFaulted) {
      endFaulted(txn, true);
      broken_ = false;
      return mdbError(rc);
    }
    return failEnv(mdbError(rc));
  }
  noteCommitted();
  return Status::Ok();
}

void Store::locateMap(size_t fileSize) {
  map_ = nullptr;
  backed_ = 0;
  // Without /proc the map cannot be found; LMDB's own reads stay guarded, only the check of what
  // it hands out is left out.
  auto m = platform::mappingOf(lockFd_);
  if (!m) return;
  map_ = m->at;
  mapSize_ = m->size;
  backed_ = std::min(fileSize, mapSize_);
}

void Store::noteCommitted() {
  // The pages of the committed transaction are in the file now.
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  backed_ = std::max(backed_, std::min((info.me_last_pgno + 1) * pageSize_, mapSize_));
}

size_t Store::fileSize() const {
  struct stat st {};
  if (::fstat(lockFd_, &st) != 0) return 0;
  return std::min(static_cast<size_t>(st.st_size), mapSize_);
}

void Store::endFaulted(MDB_txn* txn, bool writable) {
  if (!writable) {
    mdb_txn_abort(txn);
    return;
  }
  // LMDB keeps the cursors of the call that faulted in the transaction, and ending it would
  // follow them into a stack frame that is gone: the environment is closed without it (leaking
  // the transaction's pages), and nothing more is written to a file found damaged.
  closeEnv();
  broken_ = true;
}

void Store::closeEnv() {
  if (env_) mdb_env_close(env_);
  env_ = nullptr;
  map_ = nullptr;
  backed_ = 0;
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
  if (broken_) return damagedError();
  if (!env_) return Error("store is closed");
  MDB_txn* t = nullptr;
  int rc = guardedCall([&] { return mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t); });
  if (rc != 0) return mdbError(rc);
  Txn tx(*this, t, false);
  Status st = fn(tx);
  if (tx.faulted_) {
    endFaulted(t, false);
    return st.ok() ? Status(damagedError()) : st;
  }
  mdb_txn_abort(t);
  return st;
}

Status Store::Update(const std::function<Status(Txn&)>& fn) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (broken_) return damagedError();
    if (!env_) return Error("store is closed");
    MDB_txn* t = nullptr;
    int rc = guardedCall([&] { return mdb_txn_begin(env_, nullptr, 0, &t); });
    if (rc == kFaulted) broken_ = true;
    if (rc != 0) return mdbError(rc);
    Txn tx(*this, t, true);
    Status st = fn(tx);
    // A body that let a fault pass must not commit what LMDB was halfway through.
    if (tx.faulted_) {
      endFaulted(t, true);
      return st.ok() ? Status(damagedError()) : st;
    }
    bool full = tx.mapFull_;
    if (!full && st.ok()) {
      rc = guardedCall([&] { return mdb_txn_commit(t); });
      if (rc == 0) {
        noteCommitted();
        for (auto& hook : tx.hooks_) hook();
        return Status::Ok();
      }
      if (rc == kFaulted) {
        endFaulted(t, true);
        return damagedError();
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
    locateMap(fileSize());
  }
}

void Store::releaseResident() {
  std::unique_lock lock(mu_);
  if (!env_ || map_ == nullptr) return;
  // The map is read-only to us (no MDB_WRITEMAP) and shared with the file, so dropping its pages
  // loses nothing: a later read faults them back in from the cache.
  ::madvise(const_cast<char*>(map_), mapSize_, MADV_DONTNEED);
}

// Copies every bucket's records, in key order, into a new store file at `path`. The records are
// read through the guarded reads, so a damaged file fails the copy instead of the process.
Status Store::copyRecordsTo(const std::string& path) {
  MDB_env* out = nullptr;
  int rc = mdb_env_create(&out);
  if (rc != 0) return mdbError(rc);
  struct Closer {
    MDB_env* env;
    ~Closer() { mdb_env_close(env); }
  } closer{out};
  mdb_env_set_assert(out, onLmdbAssert);
  if ((rc = mdb_env_set_maxdbs(out, static_cast<MDB_dbi>(options_.buckets.size() + 1))) != 0 ||
      (rc = mdb_env_set_mapsize(out, mapSize_)) != 0 ||
      (rc = mdb_env_open(out, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600)) != 0)
    return mdbError(rc);
  mdb_filehandle_t mfd;
  if (mdb_env_get_fd(out, &mfd) == 0) setCloexec(mfd);

  MDB_txn* from = nullptr;
  rc = guardedCall([&] { return mdb_txn_begin(env_, nullptr, MDB_RDONLY, &from); });
  if (rc != 0) return mdbError(rc);
  MDB_txn* to = nullptr;
  if ((rc = mdb_txn_begin(out, nullptr, 0, &to)) != 0) {
    mdb_txn_abort(from);
    return mdbError(rc);
  }
  Txn source(*this, from, false);
  Status copied = Status::Ok();
  for (const auto& [name, d] : dbis_) {
    MDB_dbi target;
    if ((rc = mdb_dbi_open(to, name.c_str(), MDB_CREATE, &target)) != 0) {
      copied = mdbError(rc);
      break;
    }
    copied = source.scan(
        d,
        [&](std::string_view k, std::string_view v) -> Result<Txn::Step> {
          MDB_val kk = val(k), vv = val(v);
          int prc = mdb_put(to, target, &kk, &vv, MDB_APPEND);
          if (prc != 0) return mdbError(prc);
          return Txn::Step{};
        },
        false);
    if (!copied.ok()) break;
  }
  if (source.faulted_)
    endFaulted(from, false);
  else
    mdb_txn_abort(from);
  if (!copied.ok()) {
    mdb_txn_abort(to);
    return copied;
  }
  if ((rc = mdb_txn_commit(to)) != 0) return mdbError(rc);
  return Status::Ok();
}

Status Store::Compact() {
  std::unique_lock lock(mu_);
  if (broken_) return damagedError();
  if (!env_) return Error("store is closed");
  const std::string tmp = path_ + ".compact";
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errnoError("open", tmp);
  auto drop = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  // The copy takes the lock before it gets the store's name, so the file at the path is locked
  // at every moment.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return drop(errnoError("flock", tmp));
  Status copied = copyRecordsTo(tmp);
  if (!copied.ok()) return drop(copied.error());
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
