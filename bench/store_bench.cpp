// The local store against its yardsticks, each measured in the same run:
//   scan and record a folder of 10,000 and of 100,000 files, from the start of a process to its
//   store closed, against `find DIR -type f` feeding the sqlite3 CLI the schema and the same rows
//   (a file row and a queue row per file) in transactions of as many files as our walk writes in
//   one, the two in turns (BM_ScanVsFindSqlite);
//   take the oldest waiting entry of a 100,000-entry queue, a different entry each time, against
//   one write and fdatasync of a page (BM_DequeueVsPageSync: median and 99th percentile);
//   start the real program (app/tessoruploader, against the local cloud's stand-ins) with a store
//   of 100,000 files, against the same start with an empty store, to the store being open, and
//   the uploader's resident memory once it has settled with its window open (BM_StartUp).
// Each measure runs several times and reports its median in counters that scripts/bench reads.
// Run: build-*/bench/store_bench [--benchmark_filter=...]. Files go under $TMPDIR (default /tmp),
// which should be a real disk: both sides pay for syncing their commits.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/client/services.h"
#include "library/data/db.h"
#include "library/data/kv.h"
#include "library/data/records.h"
#include "testing/process.h"

namespace {

using namespace tessor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kQueue = 100000;
constexpr int kStartFiles = 100000;
constexpr int kRuns = 3;      // runs of each scan measure (more for the small folder)
constexpr int kStarts = 7;    // measured starts of the program with each store
constexpr int kTakes = 1000;  // dequeues (and page syncs) measured, each of another entry

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

std::string makeTemp(const char* what) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("tessor-bench-") + what + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// `files` small files in folders of 100, every one with a supported extension.
const std::string& musicFolder(int files) {
  static std::map<int, std::string> made;
  auto& dir = made[files];
  if (dir.empty()) {
    dir = makeTemp("music");
    // A folder of 100,000 files is not left behind in the temporary directory.
    static const bool cleanup = [] {
      std::atexit([] {
        for (auto& [n, d] : made) fs::remove_all(d);
      });
      return true;
    }();
    (void)cleanup;
    for (int a = 0; a < files / 100; ++a) {
      fs::path sub = fs::path(dir) / ("album " + std::to_string(a));
      fs::create_directories(sub);
      for (int t = 0; t < 100; ++t) std::ofstream(sub / ("track " + std::to_string(t) + ".mp3")) << "ID3";
    }
  }
  return dir;
}

data::Options storeOptions(const std::string& dir, ebus::Bus& bus, rpc::Registry&) {
  data::Options o;
  o.bus = &bus;
  data::secret::UserKeyStoreOptions ko;
  ko.keyFile = dir + "/store.key";
  ko.useSecretService = false;
  o.keys = data::secret::NewUserKeyStore(ko);
  return o;
}

// ---- scan and record -----------------------------------------------------------------------------

// A process started with kScanEnv ("MUSIC\nDIR") opens a fresh store in DIR, records the folder
// MUSIC, closes the store and ends, before the benchmark's main runs: our side of the scan as a
// process of its own, as the yardstick's is.
constexpr const char* kScanEnv = "TESSOR_STORE_BENCH_SCAN";

[[maybe_unused]] const bool kScanChild = [] {
  const char* spec = std::getenv(kScanEnv);
  if (!spec) return false;
  const std::string s = spec;
  const std::string music = s.substr(0, s.find('\n')), dir = s.substr(s.find('\n') + 1);
  int code = 1;
  {
    ebus::Bus bus;
    rpc::Registry registry;
    auto db = data::DB::Open(dir + "/db", storeOptions(dir, bus, registry));
    if (db.ok() && (*db)->AddFolder(data::Folder{music, "", "", std::chrono::system_clock::now(), false, false}).ok()) {
      (*db)->WaitForWalks();
      code = (*db)->Close().ok() ? 0 : 1;
    }
  }
  std::fflush(nullptr);
  ::_exit(code);
}();

// Starts this program with `name`=`value` in its environment and waits for its end; whether it
// ended with status 0.
bool runSelf(const char* name, const std::string& value) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(name, value.c_str(), 1);
    ::execl("/proc/self/exe", "store_bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Our walk of the folder into a fresh store, from the process's start to its end (the store
// closed), in milliseconds; a negative value when it did not record every file.
double scanOnce(const std::string& music, int files) {
  std::string dir = makeTemp("store");
  auto t0 = Clock::now();
  const bool ran = runSelf(kScanEnv, music + "\n" + dir);
  auto t1 = Clock::now();
  bool whole = false;
  if (ran) {
    // Counted once the process has ended, outside the time, as the yardstick's rows are.
    ebus::Bus bus;
    rpc::Registry registry;
    auto db = data::DB::Open(dir + "/db", storeOptions(dir, bus, registry));
    if (db.ok()) {
      auto queued = (*db)->UploadItemsCount();
      auto recorded = (*db)->Files();
      whole = queued.ok() && recorded.ok() && *queued == static_cast<size_t>(files) &&
              recorded->size() == static_cast<size_t>(files);
      (void)(*db)->Close();
    }
  }
  fs::remove_all(dir);
  return whole ? ms(t1 - t0) : -1;
}

// The yardstick: one sqlite3 process makes its tables and records each file find lists (file row
// and queue row), as many files per transaction as our walk puts in one, each commit synced as
// ours are. From the pipeline's start to its end, in milliseconds; a negative value when it did
// not record every file.
double findSqliteOnce(const std::string& music, int files, size_t batch) {
  std::string dir = makeTemp("sqlite");
  std::string db = dir + "/data.sqlite";
  std::string cmd =
      "{ echo 'CREATE TABLE file(path TEXT PRIMARY KEY, root TEXT, size INTEGER, status INTEGER);"
      " CREATE TABLE queue(path TEXT PRIMARY KEY, status INTEGER, created TEXT);'; "
      "find '" +
      music + "' -type f -printf \"INSERT INTO file VALUES('%p','" + music +
      "',%s,1); INSERT INTO queue VALUES('%p',0,datetime('now'));\\n\" | awk -v n=" + std::to_string(batch) +
      " '(NR-1)%n==0{print \"BEGIN;\"} {print} NR%n==0{print \"COMMIT;\"} "
      "END{if(NR%n)print \"COMMIT;\"}'; } | sqlite3 '" +
      db + "'";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  auto t1 = Clock::now();
  std::string count = "test \"$(sqlite3 '" + db + "' 'SELECT count(*) FROM file')\" = " + std::to_string(files) +
                      " && test \"$(sqlite3 '" + db + "' 'SELECT count(*) FROM queue')\" = " + std::to_string(files);
  const bool whole = std::system(count.c_str()) == 0;
  fs::remove_all(dir);
  return whole ? ms(t1 - t0) : -1;
}

// Ours and the yardstick in turns, each first in every other pair, so that both meet the same
// load at the same moments.
void BM_ScanVsFindSqlite(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string& music = musicFolder(files);
  const size_t batch = data::Options{}.walkBatch;
  std::vector<double> ours, yard;
  const int runs = files <= 10000 ? 3 * kRuns : kRuns;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      double o = -1, y = -1;
      if (i % 2 == 0) {
        o = scanOnce(music, files);
        y = findSqliteOnce(music, files, batch);
      } else {
        y = findSqliteOnce(music, files, batch);
        o = scanOnce(music, files);
      }
      if (o < 0) return state.SkipWithError("the walk did not record every file");
      if (y < 0) return state.SkipWithError("find | sqlite3 did not record every file");
      ours.push_back(o);
      yard.push_back(y);
    }
  }
  state.counters["files"] = files;
  state.counters["batch"] = static_cast<double>(batch);
  state.counters["ours_median_ms"] = median(ours);
  state.counters["yard_median_ms"] = median(yard);
}
BENCHMARK(BM_ScanVsFindSqlite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- stores written directly -----------------------------------------------------------------------

std::string trackPath(int i) {
  return "/music/album " + std::to_string(i / 100) + "/track " + std::to_string(i) + ".mp3";
}

// A store of `files` pending files, each with a waiting queue entry, and their folder (none
// without files).
void writeStore(const std::string& dbDir, int files) {
  fs::create_directories(dbDir);
  data::kv::Options ko;
  ko.buckets = {"File", "Folder", "UploadQueueItem", "SettingsItem", "Info", "Registration"};
  auto kv = data::kv::Store::Open(dbDir + "/data", ko);
  if (!kv.ok()) std::abort();
  auto t0 = std::chrono::system_clock::now();
  Status st = (*kv)->Update([&](data::kv::Txn& tx) -> Status {
    if (files > 0) {
      data::Folder folder{"/music", "", "", t0, true, false};
      TRY(tx.Put("Folder", data::mp::encodeKey("/music"), data::encode(folder)));
    }
    for (int i = 0; i < files; ++i) {
      std::string path = trackPath(i);
      data::File file{data::FileStatus::Pending, "/music", path, "", 3, false};
      data::UploadQueueItem item{path, data::QueueStatus::Waiting, t0 + std::chrono::microseconds(i), file};
      TRY(tx.Put("File", data::mp::encodeKey(path), data::encode(file)));
      TRY(tx.Put("UploadQueueItem", data::mp::encodeKey(path), data::encode(item)));
    }
    return Status::Ok();
  });
  if (!st.ok()) std::abort();
}

// ---- taking the oldest entry -------------------------------------------------------------------------

void BM_DequeueVsPageSync(benchmark::State& state) {
  std::string dir = makeTemp("queue");
  writeStore(dir + "/db", kQueue);
  ebus::Bus bus;
  rpc::Registry registry;
  auto db = data::DB::Open(dir + "/db", storeOptions(dir, bus, registry));
  if (!db.ok()) return state.SkipWithError(db.error().message().c_str());
  int fd = ::open((dir + "/page").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return state.SkipWithError("cannot make the yardstick's file");
  std::string page(4096, 'p');
  std::vector<double> ours, yard;
  std::set<std::string> taken;
  for (auto _ : state) {
    // Interleaved, so that both see the same disk at the same moments.
    for (int i = 0; i < kTakes; ++i) {
      auto t0 = Clock::now();
      auto e = (*db)->DequeueUploadItem();
      auto t1 = Clock::now();
      if (!e.ok() || !*e) return state.SkipWithError("queue ran dry");
      // Each take must find another entry than the ones before: the oldest one left.
      if (!taken.insert((*e)->Key).second) return state.SkipWithError("an entry was taken twice");
      if ((*e)->Key != trackPath(i)) return state.SkipWithError("the entry taken was not the oldest waiting one");
      page[0] = static_cast<char>(i);
      auto t2 = Clock::now();
      if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0)
        return state.SkipWithError("page write failed");
      auto t3 = Clock::now();
      ours.push_back(ms(t1 - t0) * 1000);
      yard.push_back(ms(t3 - t2) * 1000);
    }
  }
  ::close(fd);
  (void)(*db)->Close();
  fs::remove_all(dir);
  state.counters["entries"] = kQueue;
  state.counters["taken"] = static_cast<double>(taken.size());
  state.counters["ours_median_us"] = median(ours);
  state.counters["yard_median_us"] = median(yard);
  state.counters["ours_p99_us"] = percentile(ours, 0.99);
  state.counters["yard_p99_us"] = percentile(yard, 0.99);
}
BENCHMARK(BM_DequeueVsPageSync)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- start-up ------------------------------------------------------------------------------------------

// The real program, started as a user starts it, against the local cloud: every peer a stand-in
// on 127.0.0.1, named by TESSOR_SETTINGS and trusted through SSL_CERT_FILE. Its window runs
// headless. The store is open when the session's thread is there: the session is made at the end
// of the opening, over the store just opened and the service connection made beside it. The
// window's runtime and the page's file server start beside the opening, so neither their threads
// nor their listening sockets say anything of the store.

struct LocalCloud {
  std::string dir = makeTemp("cloud");
  std::unique_ptr<testing::Child> child;
  std::string error;

  LocalCloud() {
    child = std::make_unique<testing::Child>(testing::ChildOptions{
        {TESSOR_LOCAL_CLOUD_BINARY, dir}, testing::Child::environment(), dir + "/stdout", dir + "/stderr"});
    // It writes its settings once every stand-in listens.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir + "/settings.json") && Clock::now() < deadline && !child->endsWithin(5ms)) {
    }
    if (!fs::exists(dir + "/settings.json")) error = "the local cloud did not start: " + child->error();
  }
  ~LocalCloud() {
    child->signal(SIGTERM);
    (void)child->waitExit(std::chrono::seconds(30));
    child.reset();
    fs::remove_all(dir);
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A field of /proc/PID/status in KiB; -1 when the process is gone.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Whether one of the process's threads has the given name.
bool hasThread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string comm = slurp((it->path() / "comm").string());
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

struct StartMeasure {
  double toOpenMs = 0;
  double residentMiB = 0;  // once settled
  double peakMiB = 0;
};

// A field of /proc/PID/io; -1 when the process is gone.
long long ioField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  return -1;
}

// One start of the program with HOME at `home`: the time from the start to the store open, and
// the uploader's resident memory once it has settled with its window: the window open (its
// opening's last step, the pipeline, starts the engine's `upload-done` thread, once the page has
// loaded), then no change beyond 1 MiB and almost nothing written (the page's answers go out
// through the uploader's writes) for a second, at least two seconds after the window opened.
// A runtime merely started is not enough: on a busy machine the page loads seconds later, and
// its first questions (a large folder's files among them) are what the row is about. Then a
// termination signal, which it must end from with status 0. `settle` false: no memory measure.
std::optional<StartMeasure> startOnce(const LocalCloud& cloud, const std::string& home, bool settle,
                                      std::string& error) {
  std::vector<std::string> env = testing::Child::programEnvironment(
      {"HOME=" + home, "PATH=/usr/bin:/bin", "TESSOR_SETTINGS=" + cloud.dir + "/settings.json",
       "SSL_CERT_FILE=" + cloud.dir + "/roots.pem", "NODE_EXTRA_CA_CERTS=" + cloud.dir + "/roots.pem"});
  const std::string out = home + "/uploader.out";
  StartMeasure m;
  const auto t0 = Clock::now();
  testing::Child uploader({{TESSOR_UPLOADER_BINARY}, env, out, out});
  if (!uploader.started()) {
    error = "could not start the uploader: " + uploader.error();
    return std::nullopt;
  }
  const auto bound = std::chrono::seconds(60);
  bool open = false;
  while (!(open = hasThread(uploader.pid(), "session")) && Clock::now() - t0 < bound && !uploader.endsWithin(0ms)) {
    ::usleep(200);
  }
  const auto opened = Clock::now();
  if (!open) {
    error = "the store did not open: " + slurp(out);
    return std::nullopt;
  }
  m.toOpenMs = ms(opened - t0);
  if (settle) {
    std::vector<long> samples;
    std::vector<long long> written;
    std::optional<Clock::time_point> window;
    for (;;) {
      if (uploader.endsWithin(100ms) || Clock::now() - opened > bound) {
        error = "the uploader did not settle: " + slurp(out);
        return std::nullopt;
      }
      if (!window && hasThread(uploader.pid(), "upload-done")) window = Clock::now();
      if (!window) continue;
      samples.push_back(statusKiB(uploader.pid(), "VmRSS:"));
      written.push_back(ioField(uploader.pid(), "wchar: "));
      if (Clock::now() - *window > std::chrono::seconds(2) && samples.size() >= 10) {
        auto last = std::minmax_element(samples.end() - 10, samples.end());
        if (*last.second - *last.first <= 1024 && written.back() - *(written.end() - 10) <= 64 * 1024) break;
      }
    }
    m.residentMiB = static_cast<double>(samples.back()) / 1024;
    m.peakMiB = static_cast<double>(statusKiB(uploader.pid(), "VmHWM:")) / 1024;
  }
  uploader.signal(SIGTERM);
  auto status = uploader.waitExit(std::chrono::seconds(60));
  if (status != 0) {
    error = "the uploader did not end cleanly: " + slurp(out);
    return std::nullopt;
  }
  return m;
}

void BM_StartUp(benchmark::State& state) {
  LocalCloud cloud;
  if (!cloud.error.empty()) return state.SkipWithError(cloud.error.c_str());
  std::string empty = makeTemp("start-empty"), full = makeTemp("start-full");
  // Both stores exist, as after an earlier run: one without files, one with a library.
  writeStore(empty + "/.tessoruploader/db", 0);
  writeStore(full + "/.tessoruploader/db", kStartFiles);
  std::vector<double> e, f, rss, peak, emptyRss;
  std::string error;
  for (auto _ : state) {
    // A first start of each provisions the window's runtime into the data directory, as the
    // first start after an install does; the measured ones follow.
    if (!startOnce(cloud, empty, false, error) || !startOnce(cloud, full, false, error))
      return state.SkipWithError(error.c_str());
    for (int i = 0; i < kStarts; ++i) {
      // Memory is measured on every other start: settling takes seconds.
      const bool settle = i % 2 == 0;
      auto me = startOnce(cloud, empty, settle, error);
      auto mf = me ? startOnce(cloud, full, settle, error) : std::nullopt;
      if (!me || !mf) return state.SkipWithError(error.c_str());
      e.push_back(me->toOpenMs);
      f.push_back(mf->toOpenMs);
      if (settle) {
        emptyRss.push_back(me->residentMiB);
        rss.push_back(mf->residentMiB);
        peak.push_back(mf->peakMiB);
      }
    }
  }
  fs::remove_all(empty);
  fs::remove_all(full);
  state.counters["files"] = kStartFiles;
  state.counters["empty_ms"] = median(e);
  state.counters["full_ms"] = median(f);
  state.counters["resident_mib"] = median(rss);
  state.counters["peak_mib"] = median(peak);
  state.counters["empty_resident_mib"] = median(emptyRss);
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
