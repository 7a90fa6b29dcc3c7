// Adding a folder and walking it: every supported audio file under the folder becomes a file
// record and an upload-queue entry, announced to the window and to the upload pipeline.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "lib/log.h"
#include "library/data/db_internal.h"
#include "library/data/paths.h"
#include "media/filetype/filetype.h"
#include "platform/fs.h"

namespace tessor::data {

Result<std::optional<Folder>> DB::GetFolder(const std::string& path) {
  std::optional<Folder> known;
  TRY(kv_->View([&](kv::Txn& tx) -> Status {
    auto f = Table<Folder>::Get(tx, path);
    if (f.ok()) known = std::move(*f);
    return Status::Ok();
  }));
  return known;
}

Status DB::AddFolder(Folder folder) {
  ASSIGN_OR_RETURN(folder.Path, normaliseFolderPath(folder.Path));
  folder.IsScanned = false;
  TRY(kv_->Update([&](kv::Txn& tx) -> Status {
    // A known folder keeps its playlist, name, time and CUE flag; it is only walked again.
    auto known = Table<Folder>::Get(tx, folder.Path);
    if (known.ok()) {
      folder = std::move(*known);
      folder.IsScanned = false;
    }
    return Table<Folder>::Upsert(tx, folder.Path, folder);
  }));
  startWalk(std::move(folder));
  return Status::Ok();
}

namespace {

// All a walk may use of the store: its write transactions, the queue's writes inside them and
// the outlet, with the clock and the batching that pace the walk.
struct WalkStore {
  kv::Store& kv;
  UploadQueue& queue;
  Outlet& outlet;
  Clock& clock;
  size_t batch;
  std::chrono::milliseconds batchTime;
};

// One walk of one folder, on a task of its own. Admitted files are recorded in batches, each
// batch one transaction that also checks the folder is still recorded; the pushes follow the
// commit, in the walk's order.
class Walk {
 public:
  Walk(const WalkStore& store, Folder folder) : store_(store), folder_(std::move(folder)) {}

  void run(std::stop_token stop) {
    stop_ = stop;
    {
      // The records are written on a task of their own, so that the walk goes on reading
      // directories while a batch commits and waits for the disk.
      Task writer("folder-record", [this] { record(); });
      visitRoot();
      hand();
      {
        MutexLock lock(mu_);
        walked_ = true;
      }
      cv_.notify_all();
      writer.join();
    }
    const bool ended = !gone_ && !stop_.stop_requested();
    // The per-file failures are logged at information level, which the uploader's log leaves
    // out: a user missing files (after a full disk, say) learns of it from this line.
    if (lost_ > 0)
      log::warning("folder '{}' was not fully scanned: {} of {} files could not be recorded: {}", folder_.Path, lost_,
                   count_, lostCause_.message());
    if (ended) finish();
  }

 private:
  struct Entry {
    std::string path;
    int64_t size;
    TimePoint admitted;  // the queue entry's creation time
  };
  struct Outcome {
    enum Kind { Added, Unchanged, Reset, Requeued, InsertFailed, QueueFailed, GetFailed, StatusFailed, ResetFailed };
    Kind kind = Unchanged;
    File file;
    Error error;
  };

  void visitRoot() {
    // The folder the user chose is taken even when it is a link to a directory; links below it
    // are not followed.
    struct stat st {};
    if (::stat(folder_.Path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode))
      walkDir(folder_.Path);
    else if (S_ISREG(st.st_mode) && filetype::IsAllowed(platform::extension(folder_.Path)))
      consider(folder_.Path, st);
  }

  // Depth first, the names of each directory in byte order. A directory is read whole and closed
  // before the walk goes into it, so deep trees do not hold a descriptor per level.
  void walkDir(const std::string& dir) {
    if (stop_.stop_requested() || gone_) return;
    struct Child {
      std::string name;
      unsigned char type;
    };
    std::vector<Child> children;
    {
      platform::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dfd) return;  // unreadable: contributes nothing
      DIR* d = ::fdopendir(dfd.get());
      if (d == nullptr) return;
      dfd.release();  // the stream owns it now
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        children.push_back({std::string(n), e->d_type});
      }
      ::closedir(d);
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    std::string prefix = dir;
    if (prefix.empty() || prefix.back() != kSeparator) prefix += kSeparator;
    for (const auto& c : children) {
      if (stop_.stop_requested() || gone_) break;
      std::string path = prefix + c.name;
      unsigned char type = c.type;
      struct stat st {};
      bool haveStat = false;
      if (type == DT_UNKNOWN) {
        if (::lstat(path.c_str(), &st) != 0) continue;
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        walkDir(path);
      } else if (type == DT_REG && filetype::IsAllowed(platform::extension(c.name))) {
        if (!haveStat && ::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) consider(path, st);
      }
    }
  }

  // An admitted file.
  void consider(const std::string& path, const struct stat& st) {
    if (batch_.empty()) batchStart_ = store_.clock.now();
    // Strictly increasing, so the pipeline takes the walk's files in the walk's order.
    TimePoint t = store_.clock.wallNow();
    if (t <= lastAdmitted_) t = lastAdmitted_ + std::chrono::nanoseconds(1);
    lastAdmitted_ = t;
    batch_.push_back({path, static_cast<int64_t>(st.st_size), t});
    ++count_;
    if (batch_.size() >= store_.batch || store_.clock.now() - batchStart_ >= store_.batchTime) hand();
  }

  // Hands the batch to the writer; waits while it has two to write, so a walk holds at most
  // three batches in memory.
  void hand() {
    if (batch_.empty()) return;
    {
      MutexLock lock(mu_);
      cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return ready_.size() < 2 || gone_; });
      if (gone_) {
        batch_.clear();
        return;
      }
      ready_.push_back(std::move(batch_));
      batch_ = {};
    }
    cv_.notify_all();
  }

  // The writer: records each batch handed to it, in order, until the walk has ended and every
  // batch is written, or the folder is gone.
  void record() {
    for (;;) {
      std::vector<Entry> batch;
      {
        MutexLock lock(mu_);
        cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return !ready_.empty() || walked_; });
        if (ready_.empty()) return;
        batch = std::move(ready_.front());
        ready_.pop_front();
      }
      cv_.notify_all();
      if (!flush(batch)) {
        {
          MutexLock lock(mu_);
          gone_ = true;
          ready_.clear();
        }
        cv_.notify_all();
        return;
      }
    }
  }

  // Records the batch; false when the walk must end (the folder is no longer recorded).
  bool flush(std::vector<Entry>& batch) {
    std::vector<Outcome> outcomes;
    std::optional<Error> folderErr;
    Status st = store_.kv.Update([&](kv::Txn& tx) -> Status {
      outcomes.clear();
      folderErr.reset();
      auto f = Table<Folder>::Get(tx, folder_.Path);
      if (!f.ok()) {
        folderErr = f.error();
        return Status::Ok();
      }
      for (const auto& e : batch) {
        Outcome o;
        o.file = File{FileStatus::Pending, folder_.Path, e.path, folder_.PlaylistId, e.size, folder_.CueIsPriority};
        // Most files of a walk are new: the insertion comes first, and only a file already
        // recorded is read.
        Status ins = Table<File>::Insert(tx, e.path, o.file);
        const bool known = !ins.ok() && ins.error().is(ErrorDomain::Store, kv::kExists);
        Result<File> existing = kv::notFoundError();
        if (known) existing = Table<File>::Get(tx, e.path);
        if (known && !existing.ok()) {
          o.kind = Outcome::GetFailed;
          o.error = existing.error();
        } else if (!known) {
          if (!ins.ok()) {
            o.kind = Outcome::InsertFailed;
            o.error = ins.error();
          } else {
            Status q = store_.queue.enqueueIn(tx, e.path, o.file, e.admitted);
            if (!q.ok()) {
              // The record and its queue entry exist together or not at all.
              (void)Table<File>::Delete(tx, e.path);
              o.kind = Outcome::QueueFailed;
              o.error = q.error();
            } else {
              o.kind = Outcome::Added;
            }
          }
        } else if (existing->Status == FileStatus::Error) {
          existing->Status = FileStatus::Pending;
          Status s = Table<File>::Upsert(tx, e.path, *existing);
          if (!s.ok()) {
            o.kind = Outcome::StatusFailed;
            o.error = s.error();
          } else {
            Status r = store_.queue.resetIn(tx, e.path);
            if (!r.ok() && kv::isNotFound(r.error())) {
              // A pending file without a queue entry would never be uploaded: queue it afresh.
              r = store_.queue.enqueueIn(tx, e.path, *existing, e.admitted);
              o.kind = r.ok() ? Outcome::Requeued : Outcome::ResetFailed;
            } else {
              o.kind = r.ok() ? Outcome::Reset : Outcome::ResetFailed;
            }
            if (!r.ok()) o.error = r.error();
          }
        }
        outcomes.push_back(std::move(o));
      }
      return Status::Ok();
    });

    if (folderErr) {
      // The folder was removed while it was walked: its files are gone with it and the walk ends.
      store_.outlet.reportInfo(*folderErr, "could not get file info");
      batch.clear();
      return false;
    }
    if (!st.ok()) {
      loseFiles(batch.size(), st.error());
      store_.outlet.reportInfo(st.error(), "could not insert file");
      for (size_t i = 0; i < batch.size(); ++i) store_.outlet.publish(ebus::FileQueued);
      batch.clear();
      return true;
    }
    for (auto& o : outcomes) {
      if (o.kind != Outcome::Added && o.kind != Outcome::Unchanged && o.kind != Outcome::Reset &&
          o.kind != Outcome::Requeued)
        loseFiles(1, o.error);
      switch (o.kind) {
        case Outcome::Added:
          store_.outlet.push("upload.added", toJson(o.file));
          break;
        case Outcome::InsertFailed:
          store_.outlet.reportInfo(o.error, "could not insert file");
          break;
        case Outcome::QueueFailed:
          store_.outlet.checkErr(o.error, "could not insert upload queue item");
          break;
        case Outcome::GetFailed:
          store_.outlet.reportInfo(o.error, "[folder iteration] could not get file from db");
          break;
        case Outcome::StatusFailed:
          store_.outlet.checkErr(o.error, "[folder iteration] could not set file status");
          break;
        case Outcome::ResetFailed:
          store_.outlet.checkErr(o.error, "could not reset upload queue item");
          break;
        case Outcome::Unchanged:
        case Outcome::Reset:
        case Outcome::Requeued:
          break;
      }
      store_.outlet.publish(ebus::FileQueued);
    }
    batch.clear();
    return true;
  }

  // Files the walk admitted but could not leave recorded and queued.
  void loseFiles(size_t n, const Error& cause) {
    lost_ += static_cast<int64_t>(n);
    lostCause_ = cause;
  }

  void finish() {
    bool present = false;
    // A walk that lost files did not end well: the folder stays not scanned.
    const bool complete = lost_ == 0;
    Status st = store_.kv.Update([&](kv::Txn& tx) -> Status {
      auto f = Table<Folder>::Get(tx, folder_.Path);
      present = f.ok();
      if (!present || !complete) return Status::Ok();
      Folder done = folder_;
      done.IsScanned = true;
      return Table<Folder>::Upsert(tx, folder_.Path, done);
    });
    if (store_.outlet.checkErr(st, "[folder iteration] could not upsert folder")) return;
    if (!present) return;  // removed meanwhile: it stays removed
    Json data = Json::object();
    data["folder"] = folder_.Path;
    data["fileCount"] = count_;
    store_.outlet.push("data.folderScanned", std::move(data));
  }

  WalkStore store_;
  Folder folder_;
  std::stop_token stop_;
  std::vector<Entry> batch_;  // the batch the walk fills

  // Between the walk and the writer.
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Entry>> ready_ GUARDED_BY(mu_);  // batches handed over, oldest first
  bool walked_ GUARDED_BY(mu_) = false;                   // the walk ended; nothing more will be handed over
  std::atomic<bool> gone_{false};                         // the folder was removed while walked
  Clock::TimePoint batchStart_{};
  TimePoint lastAdmitted_{};
  int64_t count_ = 0;
  int64_t lost_ = 0;  // the writer's, until it has ended
  Error lostCause_;   // the last failure that lost files
};

}  // namespace

void DB::startWalk(Folder folder) {
  MutexLock lock(walksMu_);
  if (closing_) return;
  ++running_;
  WalkStore store{*kv_, *queue_, *outlet_, *o_.clock, o_.walkBatch, o_.walkBatchTime};
  walks_.start("folder-walk", [this, store, folder = std::move(folder)](std::stop_token stop) mutable {
    Walk(store, std::move(folder)).run(stop);
    MutexLock l(walksMu_);
    --running_;
    walksCv_.notify_all();
  });
}

}  // namespace tessor::data
