// Chunked upload to a loopback stand-in: one 100 MiB file in 5 MiB chunks against a single
// `curl -T` of the same bytes, and the resident memory while three 1 GiB files upload at once.
// The stand-in reads every body as it arrives and keeps nothing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "lib/task.h"
#include "lib/utils/utils.h"
#include "library/uploader/task.h"
#include "testing/http_server.h"

namespace {

using namespace tessor;

constexpr int64_t kChunk = 5242880;

struct Sink {
  testing::HttpServer server;
  std::atomic<int64_t> bytes{0};
  Sink() {
    auto drain = [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      reader([this](const char*, size_t n) {
        bytes += static_cast<int64_t>(n);
        return true;
      });
      res.status = 200;
    };
    server.raw().Post("/up", drain);
    server.raw().Put("/up", drain);
    server.start();
  }
};

Sink& sink() {
  static Sink* s = new Sink();
  return *s;
}

// A file of `size` bytes that looks like FLAC; sparse past its head when `sparse` is set.
std::string makeFile(const std::string& name, int64_t size, bool sparse) {
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  std::string block(1 << 20, '\x5a');
  block.replace(0, 4, "fLaC");
  if (sparse) {
    (void)!::write(fd, block.data(), block.size());
    (void)!::ftruncate(fd, size);
  } else {
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size()))
      (void)!::write(fd, block.data(), static_cast<size_t>(std::min<int64_t>(size - done, block.size())));
  }
  ::close(fd);
  return path;
}

std::shared_ptr<uploader::TaskEnv> env() {
  auto e = std::make_shared<uploader::TaskEnv>();
  e->clock = systemClock();
  e->internetProbe = [] { return true; };
  return e;
}

// Sends the whole file in chunks the way a worker does.
void uploadFile(const std::string& path) {
  auto f = uploader::NewFile(path, kChunk);
  if (!f.ok() || !(*f)->Open().ok()) std::abort();
  (*f)->SetUploadURL(sink().server.url() + "/up");
  uploader::Task task({}, *f, env(), "");
  if (!task.upload().ok()) std::abort();
}

void BM_ChunkedUpload100MiB(benchmark::State& state) {
  static std::string path = makeFile("tessor-bench-100m.flac", int64_t{100} << 20, false);
  for (auto _ : state) uploadFile(path);
  state.SetBytesProcessed(state.iterations() * (int64_t{100} << 20));
}
BENCHMARK(BM_ChunkedUpload100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: the same bytes in one request by curl.
void BM_CurlT100MiB(benchmark::State& state) {
  static std::string path = makeFile("tessor-bench-100m.flac", int64_t{100} << 20, false);
  for (auto _ : state) {
    auto r = utils::GetCommandOutput("curl", "-s", "-o", "/dev/null", "-T", path, sink().server.url() + "/up");
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{100} << 20));
}
BENCHMARK(BM_CurlT100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three 1 GiB files at once, as the three workers send them; reports the peak resident memory.
void BM_ThreeLargeFilesResidentMemory(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(makeFile("tessor-bench-1g-" + std::to_string(i) + ".flac", int64_t{1} << 30, true));
  for (auto _ : state) {
    std::vector<tessor::Task> workers;
    for (const auto& p : paths) workers.emplace_back("uploader", [p] { uploadFile(p); });
    for (auto& w : workers) w.join();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(state.iterations() * 3 * (int64_t{1} << 30));
  for (const auto& p : paths) std::filesystem::remove(p);
}
BENCHMARK(BM_ThreeLargeFilesResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
