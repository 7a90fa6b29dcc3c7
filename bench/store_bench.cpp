// The local store against its yardsticks, each measured in the same run:
//   scan and record a folder of 10,000 and of 100,000 files, against `find DIR -type f` feeding
//   the sqlite3 CLI the same rows (a file row and a queue row per file) in transactions of as
//   many files as our walk writes in one, the two in turns (BM_ScanVsFindSqlite);
//   take the oldest waiting entry of a 100,000-entry queue, against one write and fdatasync of a
//   page (BM_DequeueVsPageSync: median and 99th percentile);
//   start a process that opens a store of 100,000 files, against one that opens an empty store,
//   to the store being open, and the resident memory once it is open and once the check of every
//   record that follows the opening has ended (BM_StartUp).
// Each measure runs several times and reports its median in counters that scripts/bench reads.
// Run: build-*/bench/store_bench [--benchmark_filter=...]. Files go under $TMPDIR (default /tmp),
// which should be a real disk: both sides pay for syncing their commits.

#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "api/client/services.h"
#include "library/data/db.h"
#include "library/data/kv.h"
#include "library/data/records.h"

namespace {

using namespace tessor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kQueue = 100000;
constexpr int kStartFiles = 100000;
constexpr int kRuns = 3;     // runs of each scan measure (more for the small folder)
constexpr int kStarts = 7;   // process starts of each start-up measure
constexpr int kTakes = 400;  // dequeues (and page syncs) measured
constexpr const char* kChildEnv = "TESSOR_STORE_BENCH_OPEN";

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

data::Options storeOptions(const std::string& dir, ebus::Bus& bus, rpc::Registry& registry) {
  data::Options o;
  o.bus = &bus;
  o.registry = &registry;
  auto conn = std::make_shared<tessor::api::ApiConnection>();
  conn->settingsService = std::make_shared<tessor::api::UnimplementedSettingsService>();
  conn->libraryService = std::make_shared<tessor::api::UnimplementedLibraryService>();
  o.apiClient = [conn]() -> Result<std::shared_ptr<const tessor::api::ApiConnection>> {
    return std::shared_ptr<const tessor::api::ApiConnection>(conn);
  };
  data::secret::UserKeyStoreOptions ko;
  ko.keyFile = dir + "/store.key";
  ko.useSecretService = false;
  o.keys = data::secret::NewUserKeyStore(ko);
  return o;
}

// ---- scan and record -----------------------------------------------------------------------------

// Our walk of the folder into a fresh store, in milliseconds; a negative value when it did not
// record every file.
double scanOnce(const std::string& music, int files) {
  std::string dir = makeTemp("store");
  ebus::Bus bus;
  rpc::Registry registry;
  auto t0 = Clock::now();
  auto db = data::DB::Open(dir + "/db", storeOptions(dir, bus, registry));
  if (!db.ok()) return -1;
  (void)(*db)->AddFolder(music, false, "", false);
  (*db)->WaitForWalks();
  auto t1 = Clock::now();
  auto queued = (*db)->UploadItemsCount();
  auto recorded = (*db)->Files();
  (void)(*db)->Close();
  fs::remove_all(dir);
  if (!queued.ok() || !recorded.ok() || *queued != static_cast<size_t>(files) ||
      recorded->size() != static_cast<size_t>(files))
    return -1;
  return ms(t1 - t0);
}

// The yardstick: find lists the files, and sqlite3 records each one (file row and queue row),
// as many files per transaction as our walk puts in one, each commit synced as ours are. In
// milliseconds; a negative value when it did not record every file.
double findSqliteOnce(const std::string& music, int files, size_t batch) {
  std::string dir = makeTemp("sqlite");
  std::string db = dir + "/data.sqlite";
  std::string schema = "sqlite3 '" + db +
                       "' 'CREATE TABLE file(path TEXT PRIMARY KEY, root TEXT, size INTEGER, status INTEGER);"
                       " CREATE TABLE queue(path TEXT PRIMARY KEY, status INTEGER, created TEXT);'";
  if (std::system(schema.c_str()) != 0) return -1;
  std::string cmd =
      "find '" + music + "' -type f -printf \"INSERT INTO file VALUES('%p','" + music +
      "',%s,1); INSERT INTO queue VALUES('%p',0,datetime('now'));\\n\" | awk -v n=" + std::to_string(batch) +
      " '(NR-1)%n==0{print \"BEGIN;\"} {print} NR%n==0{print \"COMMIT;\"} "
      "END{if(NR%n)print \"COMMIT;\"}' | sqlite3 '" +
      db + "'";
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  auto t1 = Clock::now();
  std::string count = "test \"$(sqlite3 '" + db + "' 'SELECT count(*) FROM file')\" = " + std::to_string(files);
  const bool whole = std::system(count.c_str()) == 0;
  fs::remove_all(dir);
  return whole ? ms(t1 - t0) : -1;
}

// Ours and the yardstick in turns, so that both meet the same load at the same moments.
void BM_ScanVsFindSqlite(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const std::string& music = musicFolder(files);
  const size_t batch = data::Options{}.walkBatch;
  std::vector<double> ours, yard;
  const int runs = files <= 10000 ? 3 * kRuns : kRuns;
  for (auto _ : state) {
    for (int i = 0; i < runs; ++i) {
      double o = scanOnce(music, files);
      if (o < 0) return state.SkipWithError("the walk did not record every file");
      double y = findSqliteOnce(music, files, batch);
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

// A store of `files` pending files, each with a waiting queue entry, and their folder.
void writeStore(const std::string& dbDir, int files) {
  fs::create_directories(dbDir);
  data::kv::Options ko;
  ko.buckets = {"File", "Folder", "UploadQueueItem", "SettingsItem", "Info", "Registration"};
  auto kv = data::kv::Store::Open(dbDir + "/data", ko);
  if (!kv.ok()) std::abort();
  auto t0 = std::chrono::system_clock::now();
  Status st = (*kv)->Update([&](data::kv::Txn& tx) -> Status {
    data::Folder folder{"/music", "", "", t0, true, false};
    TRY(tx.Put("Folder", data::mp::encodeKey("/music"), data::encode(folder)));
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
  for (auto _ : state) {
    // Interleaved, so that both see the same disk at the same moments.
    for (int i = 0; i < kTakes; ++i) {
      auto t0 = Clock::now();
      auto e = (*db)->DequeueUploadItem();
      auto t1 = Clock::now();
      if (!e.ok() || !*e) return state.SkipWithError("queue ran dry");
      // Puts the entry back, so that every take finds the same queue.
      (void)(*db)->ResetQueueItemStatus((*e)->Key);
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
  state.counters["ours_median_us"] = median(ours);
  state.counters["yard_median_us"] = median(yard);
  state.counters["ours_p99_us"] = percentile(ours, 0.99);
  state.counters["yard_p99_us"] = percentile(yard, 0.99);
}
BENCHMARK(BM_DequeueVsPageSync)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- start-up ------------------------------------------------------------------------------------------

// A child started with kChildEnv opens the store it names and writes, to the file named after
// it, the milliseconds from its start (the steady clock's reading the parent passes in
// kStartEnv, taken just before it started the child) to its store being open, and its resident
// memory: the larger of that at the opening and that once the check of every record that follows
// the opening has ended, and the peak. It ends before the benchmark's main runs.
constexpr const char* kStartEnv = "TESSOR_STORE_BENCH_T0";

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

[[maybe_unused]] const bool kChild = [] {
  const char* dir = std::getenv(kChildEnv);
  const char* start = std::getenv(kStartEnv);
  if (!dir || !start) return false;
  ebus::Bus bus;
  rpc::Registry registry;
  auto db = data::DB::Open(std::string(dir) + "/db", storeOptions(dir, bus, registry));
  const auto opened = Clock::now();
  int code = db.ok() ? 0 : 1;
  if (db.ok()) {
    const long atOpen = statusKiB("VmRSS:");
    (*db)->WaitForCheck();
    const long checked = statusKiB("VmRSS:");
    const auto t0 = Clock::time_point(Clock::duration(std::atoll(start)));
    std::ofstream(std::string(dir) + "/resident")
        << ms(opened - t0) << " " << std::max(atOpen, checked) << " " << statusKiB("VmHWM:");
    (void)(*db)->Close();
  }
  std::fflush(nullptr);
  ::_exit(code);
}();

// Milliseconds from starting the program to its store being open, and the resident KiB.
bool startOnce(const std::string& dir, double& took, long& rss, long& peak) {
  const auto t0 = Clock::now();
  const std::string start = std::to_string(t0.time_since_epoch().count());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildEnv, dir.c_str(), 1);
    ::setenv(kStartEnv, start.c_str(), 1);
    ::execl("/proc/self/exe", "store_bench", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::ifstream(dir + "/resident") >> took >> rss >> peak;
  return true;
}

void BM_StartUp(benchmark::State& state) {
  std::string empty = makeTemp("start-empty"), full = makeTemp("start-full");
  writeStore(full + "/db", kStartFiles);
  std::vector<double> e, f, rss, peak;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      double te = 0, tf = 0;
      long re = 0, pe = 0, rf = 0, pf = 0;
      fs::remove_all(empty + "/db");
      if (!startOnce(empty, te, re, pe) || !startOnce(full, tf, rf, pf))
        return state.SkipWithError("the store did not open");
      e.push_back(te);
      f.push_back(tf);
      rss.push_back(static_cast<double>(rf) / 1024);
      peak.push_back(static_cast<double>(pf) / 1024);
    }
  }
  fs::remove_all(empty);
  fs::remove_all(full);
  state.counters["files"] = kStartFiles;
  state.counters["empty_ms"] = median(e);
  state.counters["full_ms"] = median(f);
  state.counters["resident_mib"] = median(rss);
  state.counters["peak_mib"] = median(peak);
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
