// The local store against its targets:
//   scan and record a 10,000-file folder: at most half the time of `find DIR -type f` feeding the
//   sqlite3 CLI the same rows, one transaction per file (BM_FindSqliteYardstick);
//   take the oldest waiting entry of a 100,000-entry queue: under 1 ms.
// Run: build-*/bench/store_bench [--benchmark_filter=...]. Files go under $TMPDIR (default /tmp),
// which should be a real disk: both sides pay for syncing their commits.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/client/services.h"
#include "library/data/db.h"
#include "library/data/kv.h"
#include "library/data/records.h"

namespace {

using namespace tessor;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kQueue = 100000;

std::string makeTemp(const char* what) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("tessor-bench-") + what + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// 10,000 small files in 100 folders of 100, every one with a supported extension.
const std::string& musicFolder() {
  static const std::string dir = [] {
    std::string d = makeTemp("music");
    for (int a = 0; a < kFiles / 100; ++a) {
      fs::path sub = fs::path(d) / ("album " + std::to_string(a));
      fs::create_directories(sub);
      for (int t = 0; t < 100; ++t) std::ofstream(sub / ("track " + std::to_string(t) + ".mp3")) << "ID3";
    }
    return d;
  }();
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

void BM_ScanAndRecordFolder(benchmark::State& state) {
  const std::string& music = musicFolder();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = makeTemp("store");
    ebus::Bus bus;
    rpc::Registry registry;
    state.ResumeTiming();
    auto db = data::DB::Open(dir + "/db", storeOptions(dir, bus, registry));
    if (!db.ok()) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    (void)(*db)->AddFolder(music, false, "", false);
    (*db)->WaitForWalks();
    (void)(*db)->Close();
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_ScanAndRecordFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The yardstick: find lists the files, and sqlite3 records each one (file row and queue row) in
// a transaction of its own.
void BM_FindSqliteYardstick(benchmark::State& state) {
  const std::string& music = musicFolder();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = makeTemp("sqlite");
    std::string db = dir + "/data.sqlite";
    std::string schema = "sqlite3 '" + db +
                         "' 'CREATE TABLE file(path TEXT PRIMARY KEY, root TEXT, size INTEGER, status INTEGER);"
                         " CREATE TABLE queue(path TEXT PRIMARY KEY, status INTEGER, created TEXT);'";
    if (std::system(schema.c_str()) != 0) {
      state.SkipWithError("sqlite3 not usable");
      return;
    }
    std::string cmd = "find '" + music + "' -type f -printf \"BEGIN; INSERT INTO file VALUES('%p','" + music +
                      "',%s,1); INSERT INTO queue VALUES('%p',0,datetime('now')); COMMIT;\\n\" | sqlite3 '" + db + "'";
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("find | sqlite3 failed");
      return;
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_FindSqliteYardstick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A store whose queue holds 100,000 waiting entries, written in one transaction beforehand.
struct BigQueue {
  std::string dir = makeTemp("queue");
  ebus::Bus bus;
  rpc::Registry registry;
  std::shared_ptr<data::DB> db;

  BigQueue() {
    fs::create_directories(dir + "/db");
    {
      data::kv::Options ko;
      ko.buckets = {"File", "Folder", "UploadQueueItem", "SettingsItem", "Info"};
      auto kv = data::kv::Store::Open(dir + "/db/data", ko);
      if (!kv.ok()) std::abort();
      auto t0 = std::chrono::system_clock::now();
      Status st = (*kv)->Update([&](data::kv::Txn& tx) -> Status {
        for (int i = 0; i < kQueue; ++i) {
          std::string path = "/music/album " + std::to_string(i / 100) + "/track " + std::to_string(i) + ".mp3";
          data::UploadQueueItem item{path, data::QueueStatus::Waiting, t0 + std::chrono::microseconds(i),
                                     data::File{data::FileStatus::Pending, "/music", path, "", 3, false}};
          TRY(tx.Put("UploadQueueItem", data::mp::encodeKey(path), data::encode(item)));
        }
        return Status::Ok();
      });
      if (!st.ok()) std::abort();
    }
    auto r = data::DB::Open(dir + "/db", storeOptions(dir, bus, registry));
    if (!r.ok()) std::abort();
    db = *r;
  }
  ~BigQueue() {
    (void)db->Close();
    fs::remove_all(dir);
  }
};

void BM_DequeueOldestOf100k(benchmark::State& state) {
  static BigQueue q;
  for (auto _ : state) {
    auto e = q.db->DequeueUploadItem();
    if (!e.ok() || !*e) {
      state.SkipWithError("queue ran dry");
      return;
    }
    state.PauseTiming();
    (void)q.db->ResetQueueItemStatus((*e)->Key);
    state.ResumeTiming();
  }
  state.counters["entries"] = kQueue;
}
BENCHMARK(BM_DequeueOldestOf100k)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace
