// Chunked upload against one `curl -T` of the same bytes, like for like: both sides run as a
// process of their own (ours is this program started again with --send), send the same file to
// the same sink, and are timed from start to exit. The sink is a process of its own too
// (upload_sink.py beside this file): it reads every body in large blocks and answers how many
// bytes it took and their CRC-32, which must match the file's after every run. Runs of ours and
// of curl alternate, each side first in every other pair, so a change of load falls on both; the
// medians are reported. Plain HTTP and TLS with a throw-away PKI, 100 MiB and 1 GiB in 5 MiB
// chunks. Last, the resident memory while three 1 GiB files upload at once (the sink outside the
// process, so all of it is ours).
//
// TESSOR_UPLOAD_RUNS: runs of each side per measure (default 5).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
    std::vector<std::string> argv = {"python3", (fs::path(__FILE__).parent_path() / "upload_sink.py").string(),
                                     portFile.string()};
    if (tls) {
      const testing::TestPki& pki = testing::sharedPki();
      testing::Leaf leaf = pki.issueLeaf();
      argv.push_back(testing::TestPki::writeFile(workDir(), name + "-chain.pem", leaf.chainPem));
      argv.push_back(testing::TestPki::writeFile(workDir(), name + "-key.pem", leaf.cert.keyPem));
      rootPath = testing::TestPki::writeFile(workDir(), "root.pem", pki.root().certPem);
    }
    auto python = utils::GetCommandOutput("sh", "-c", "command -v python3");
    if (python.ok() && !python->empty()) argv[0] = python->substr(0, python->find_first_of("\r\n"));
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

  // What arrived since the last call: bytes and CRC-32.
  std::pair<int64_t, uint32_t> take() const {
    http::Request req;
    req.url = url.substr(0, url.rfind('/')) + "/take";
    if (!rootPath.empty()) {
      std::ifstream in(rootPath);
      std::stringstream s;
      s << in.rdbuf();
      req.caPem = s.str();
    }
    auto r = http::Do(req);
    if (!r.ok() || r->status != 200) return {-1, 0};
    std::istringstream body(r->body);
    int64_t n = -1;
    uint32_t crc = 0;
    body >> n >> crc;
    return {n, crc};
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
};

// A file of `size` bytes that looks like FLAC, with bytes that differ from block to block; its
// CRC-32 as the sink computes it.
const TestFile& testFile(int64_t size) {
  static std::map<int64_t, TestFile> files;
  auto it = files.find(size);
  if (it != files.end()) return it->second;
  TestFile f;
  f.path = (workDir() / ("upload-" + std::to_string(size / kMiB) + "m.flac")).string();
  int fd = ::open(f.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  std::string block(1 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    if (done == 0) block.replace(0, 4, "fLaC");
    (void)!::write(fd, block.data(), static_cast<size_t>(std::min<int64_t>(size - done, block.size())));
  }
  ::close(fd);
  auto crc = utils::GetCommandOutput(
      "python3", "-c",
      "import sys, zlib\nc = 0\nwith open(sys.argv[1], 'rb') as f:\n"
      "    for b in iter(lambda: f.read(1 << 20), b''):\n        c = zlib.crc32(b, c)\nprint(c)",
      f.path);
  if (!crc.ok()) std::abort();
  f.crc = static_cast<uint32_t>(std::stoul(*crc));
  return files.emplace(size, f).first->second;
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

// Args: size in MiB, TLS (0/1). Counters: ours_ms, curl_ms (medians) and their ratio.
void BM_UploadVsCurlT(benchmark::State& state) {
  const int64_t size = state.range(0) * kMiB;
  const bool tls = state.range(1) != 0;
  const TestFile& file = testFile(size);
  Sink& s = sink(tls);
  (void)s.take();

  // Ours gets the test root as curl gets it, through SSL_CERT_FILE; curl by --cacert.
  std::vector<std::string> curlArgs = {"-s", "-S", "-f", "-o", "/dev/null", "-T", file.path, s.url};
  if (tls) {
    curlArgs.push_back("--cacert");
    curlArgs.push_back(s.rootPath);
    ::setenv("SSL_CERT_FILE", s.rootPath.c_str(), 1);
  }
  auto timed = [&](const std::string& program, const std::vector<std::string>& args) -> double {
    auto start = std::chrono::steady_clock::now();
    auto r = utils::GetCommandOutput(program, args);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      state.SkipWithError((program + ": " + r.error().message()).c_str());
      return -1;
    }
    auto [bytes, crc] = s.take();
    if (bytes != size || crc != file.crc) {
      state.SkipWithError((program + ": the sink received other bytes than the file's").c_str());
      return -1;
    }
    return ms;
  };

  std::vector<double> ours, curl;
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < runs() && !failed; ++i) {
      // Each side goes first in every other pair, so that what the one before leaves behind (a
      // sink still settling, caches) falls on both alike.
      double a = -1, b = -1;
      if (i % 2 == 0) {
        a = timed(selfPath, {"--send", file.path, s.url});
        b = a < 0 ? -1 : timed("curl", curlArgs);
      } else {
        b = timed("curl", curlArgs);
        a = b < 0 ? -1 : timed(selfPath, {"--send", file.path, s.url});
      }
      failed = a < 0 || b < 0;
      ours.push_back(a);
      curl.push_back(b);
    }
  }
  if (failed) return;
  state.counters["ours_ms"] = median(ours);
  state.counters["curl_ms"] = median(curl);
  state.counters["ratio"] = median(ours) / median(curl);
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
    if (failed > 0 || s.take().first != 3 * (int64_t{1} << 30)) state.SkipWithError("an upload failed");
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
