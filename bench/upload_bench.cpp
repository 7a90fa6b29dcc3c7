// Chunked upload against one `curl` sending the same 5 MiB chunks the same way (POST requests
// with the same headers, Content-Range included, one after the other over one kept-alive
// connection), like for like: both sides run as a process of their own (ours is this program
// started again with --send), send the same file to the same sink, and are timed from start to
// exit. Beside them, for the record, one `curl -T` of the whole file. The sink is a process of its
// own too (upload_sink, built beside this program, in C++ so that it takes bytes faster than
// either side sends them): it hashes every body and answers how many bytes it took, their CRC-32
// and the connections it accepted, which must match the file's after every run (and one
// connection per sender). Runs of the three rotate which goes first, so a change of load falls on
// all; the medians are reported. Plain HTTP and TLS with a throw-away PKI, 100 MiB and 1 GiB.
// Last, the resident memory while three 1 GiB files upload at once (the sink outside the process,
// so all of it is ours).
//
// TESSOR_UPLOAD_RUNS: runs of each side per measure (default 5).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/http/http.h"
#include "lib/task.h"
#include "lib/utils/utils.h"
#include "library/uploader/task.h"
#include "testing/pki.h"
#include "testing/process.h"

namespace {

using namespace tessor;
namespace fs = std::filesystem;

constexpr int64_t kChunk = 5242880;
constexpr int64_t kMiB = int64_t{1} << 20;

std::string selfPath;

fs::path workDir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tessor-upload-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The sink process, plain or TLS; the test root that verifies its certificate.
struct Sink {
  std::unique_ptr<testing::Child> child;
  std::string url;
  std::string rootPath;

  explicit Sink(bool tls) {
    std::string name = tls ? "tls" : "plain";
    fs::path portFile = workDir() / (name + ".port");
    std::vector<std::string> argv = {TESSOR_UPLOAD_SINK_BINARY, portFile.string()};
    if (tls) {
      const testing::TestPki& pki = testing::sharedPki();
      testing::Leaf leaf = pki.issueLeaf();
      argv.push_back(testing::TestPki::writeFile(workDir(), name + "-chain.pem", leaf.chainPem));
      argv.push_back(testing::TestPki::writeFile(workDir(), name + "-key.pem", leaf.cert.keyPem));
      rootPath = testing::TestPki::writeFile(workDir(), "root.pem", pki.root().certPem);
    }
    child = std::make_unique<testing::Child>(
        testing::ChildOptions{argv, testing::Child::environment(), "", (workDir() / (name + ".log")).string()});
    // The sink writes its port once it listens; a bench may poll for that.
    for (int i = 0; i < 2000 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(portFile);
    std::string port;
    in >> port;
    if (port.empty()) {
      fprintf(stderr, "the upload sink did not start: %s\n", child->error().c_str());
      std::abort();
    }
    url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port + "/up";
  }

  struct Taken {
    int64_t bytes = -1;
    uint32_t crc = 0;
    int connections = 0;  // the sender's, without the one that asked
  };

  // What arrived since the last call.
  Taken take() const {
    http::Request req;
    req.url = url.substr(0, url.rfind('/')) + "/take";
    if (!rootPath.empty()) {
      std::ifstream in(rootPath);
      std::stringstream s;
      s << in.rdbuf();
      req.caPem = s.str();
    }
    auto r = http::Do(req);
    if (!r.ok() || r->status != 200) return {};
    std::istringstream body(r->body);
    Taken t;
    body >> t.bytes >> t.crc >> t.connections;
    --t.connections;
    return t;
  }
};

Sink& sink(bool tls) {
  static std::map<bool, std::unique_ptr<Sink>> sinks;
  auto& s = sinks[tls];
  if (!s) s = std::make_unique<Sink>(tls);
  return *s;
}

struct TestFile {
  std::string path;
  uint32_t crc = 0;
  std::vector<std::string> chunks;  // the file's 5 MiB chunks, each a file of its own, for curl
};

// A file of `size` bytes that looks like FLAC, with bytes that differ from block to block, its
// CRC-32, and its chunks as files.
const TestFile& testFile(int64_t size) {
  static std::map<int64_t, TestFile> files;
  auto it = files.find(size);
  if (it != files.end()) return it->second;
  TestFile f;
  f.path = (workDir() / ("upload-" + std::to_string(size / kMiB) + "m.flac")).string();
  int fd = ::open(f.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  std::string block(1 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  uLong crc = crc32(0, nullptr, 0);
  int chunk = -1;
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    if (done == 0) block.replace(0, 4, "fLaC");
    const auto n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
    (void)!::write(fd, block.data(), n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
    // Blocks of 1 MiB, chunks of five: each block falls in one chunk.
    if (done / kChunk != chunk) {
      chunk = static_cast<int>(done / kChunk);
      f.chunks.push_back(f.path + ".chunk" + std::to_string(chunk));
    }
    std::ofstream(f.chunks.back(), std::ios::binary | std::ios::app)
        .write(block.data(), static_cast<std::streamsize>(n));
  }
  ::close(fd);
  f.crc = static_cast<uint32_t>(crc);
  return files.emplace(size, f).first->second;
}

// A curl config that sends the file's chunks as our upload does: a POST of each, with the same
// headers, one after the other; curl keeps its connection between them.
std::string curlChunksConfig(const TestFile& file, int64_t size, const std::string& url, const std::string& caFile) {
  const std::string config = file.path + (caFile.empty() ? ".plain" : ".tls") + ".curl";
  std::ofstream out(config, std::ios::trunc);
  const std::string name = fs::path(file.path).filename().string();
  for (size_t i = 0; i < file.chunks.size(); ++i) {
    const int64_t from = static_cast<int64_t>(i) * kChunk, to = std::min(size, from + kChunk) - 1;
    if (i > 0) out << "next\n";
    out << "url = \"" << url << "\"\n"
        << "upload-file = \"" << file.chunks[i] << "\"\n"
        << "request = \"POST\"\n"
        << "output = \"/dev/null\"\n"
        << "fail\n"
        << "header = \"Expect:\"\n"
        << "header = \"Accept-Ranges: bytes\"\n"
        << "header = \"Content-Type: application/octet-stream\"\n"
        << "header = \"Content-Disposition: attachment; filename=\\\"" << name << "\\\";\"\n"
        << "header = \"Session-Id: upload-bench\"\n"
        << "header = \"Content-Range: bytes " << from << "-" << to << "/" << size << "\"\n";
    if (!caFile.empty()) out << "cacert = \"" << caFile << "\"\n";
  }
  return config;
}

std::shared_ptr<uploader::TaskEnv> env() {
  auto e = std::make_shared<uploader::TaskEnv>();
  e->clock = systemClock();
  e->internetProbe = [] { return true; };
  return e;
}

// Sends the whole file in chunks the way a worker does.
bool uploadFile(const std::string& path, const std::string& url) {
  auto f = uploader::NewFile(path, kChunk);
  if (!f.ok() || !(*f)->Open().ok()) return false;
  (*f)->SetUploadURL(url);
  uploader::Task task({}, *f, env(), "");
  Status st = task.upload();
  if (!st.ok()) fprintf(stderr, "upload: %s\n", st.error().message().c_str());
  return st.ok();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int runs() {
  const char* r = std::getenv("TESSOR_UPLOAD_RUNS");
  int n = r ? std::atoi(r) : 0;
  return n > 0 ? n : 5;
}

// Args: size in MiB, TLS (0/1). Counters: ours_ms, curl_ms (curl sending the same chunks),
// curl_t_ms (one curl -T), medians, and the ratios.
void BM_UploadVsCurlT(benchmark::State& state) {
  const int64_t size = state.range(0) * kMiB;
  const bool tls = state.range(1) != 0;
  const TestFile& file = testFile(size);
  Sink& s = sink(tls);
  (void)s.take();

  // Ours gets the test root as curl gets it, through SSL_CERT_FILE; curl by --cacert.
  std::vector<std::string> curlT = {"-s", "-S", "-f", "-o", "/dev/null", "-T", file.path, s.url};
  if (tls) {
    curlT.push_back("--cacert");
    curlT.push_back(s.rootPath);
    ::setenv("SSL_CERT_FILE", s.rootPath.c_str(), 1);
  }
  const std::vector<std::string> curlChunks = {"-s", "-S", "-K", curlChunksConfig(file, size, s.url, s.rootPath)};
  auto timed = [&](const std::string& program, const std::vector<std::string>& args) -> double {
    auto start = std::chrono::steady_clock::now();
    auto r = utils::GetCommandOutput(program, args);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      state.SkipWithError((program + ": " + r.error().message()).c_str());
      return -1;
    }
    auto got = s.take();
    if (got.bytes != size || got.crc != file.crc) {
      state.SkipWithError((program + ": the sink received other bytes than the file's").c_str());
      return -1;
    }
    if (got.connections != 1) {
      state.SkipWithError(
          (program + ": sent over " + std::to_string(got.connections) + " connections, not one").c_str());
      return -1;
    }
    return ms;
  };

  std::vector<double> ours, curl, curlTimes;
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < runs() && !failed; ++i) {
      // Each side goes first in every third run, so that what the one before leaves behind (a
      // sink still settling, caches) falls on all alike.
      double t[3] = {-1, -1, -1};
      for (int k = 0; k < 3 && !failed; ++k) {
        const int side = (i + k) % 3;
        if (side == 0) t[0] = timed(selfPath, {"--send", file.path, s.url});
        if (side == 1) t[1] = timed("curl", curlChunks);
        if (side == 2) t[2] = timed("curl", curlT);
        failed = t[side] < 0;
      }
      ours.push_back(t[0]);
      curl.push_back(t[1]);
      curlTimes.push_back(t[2]);
    }
  }
  if (failed) return;
  state.counters["ours_ms"] = median(ours);
  state.counters["curl_ms"] = median(curl);
  state.counters["curl_t_ms"] = median(curlTimes);
  state.counters["ratio"] = median(ours) / median(curl);
  state.counters["ratio_t"] = median(ours) / median(curlTimes);
  state.counters["runs"] = static_cast<double>(ours.size());
  state.SetBytesProcessed(static_cast<int64_t>(ours.size()) * size);
}
BENCHMARK(BM_UploadVsCurlT)
    ->ArgNames({"MiB", "tls"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Three 1 GiB files at once, as the three workers send them; reports the peak resident memory.
void BM_ThreeLargeFilesResidentMemory(benchmark::State& state) {
  std::vector<std::string> paths;
  std::string block(1 << 20, '\x5a');
  block.replace(0, 4, "fLaC");
  for (int i = 0; i < 3; ++i) {
    std::string path = (workDir() / ("sparse-1g-" + std::to_string(i) + ".flac")).string();
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    (void)!::write(fd, block.data(), block.size());
    (void)!::ftruncate(fd, int64_t{1} << 30);
    ::close(fd);
    paths.push_back(path);
  }
  Sink& s = sink(false);
  (void)s.take();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<tessor::Task> workers;
    for (const auto& p : paths)
      workers.emplace_back("uploader", [&, p] {
        if (!uploadFile(p, s.url)) ++failed;
      });
    for (auto& w : workers) w.join();
    if (failed > 0 || s.take().bytes != 3 * (int64_t{1} << 30)) state.SkipWithError("an upload failed");
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(state.iterations() * 3 * (int64_t{1} << 30));
  for (const auto& p : paths) fs::remove(p);
}
BENCHMARK(BM_ThreeLargeFilesResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// `upload_bench --send FILE URL`: one chunked upload of FILE to URL, as the comparison's own
// process. Otherwise the benchmarks.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--send") return uploadFile(argv[2], argv[3]) ? 0 : 1;
  std::error_code ec;
  selfPath = fs::canonical("/proc/self/exe", ec).string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("TESSOR_UPLOAD_KEEP")) fs::remove_all(workDir(), ec);
  return 0;
}
