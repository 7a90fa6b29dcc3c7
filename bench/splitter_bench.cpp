// The three digests of a 512 MiB FLAC and MP3 file in the page cache, against `openssl sha1` of
// the same file (target: at most 1.0x its wall time), like for like: our side is a process of its
// own too (this program started again with --digests FILE, which prints the three digests), and
// both are timed from their start to their end. The splitter makes two passes over the bytes on
// two threads; the yardstick is one `openssl sha1` pass when a core is free, and the same work,
// two `openssl sha1` passes side by side, when every core is busy. Both yardsticks run in every
// round; the idle cores, sampled from /proc/stat just before each round, say which one the target
// is measured against. Rounds alternate which side goes first, and the medians are compared;
// every digest printed is checked against `sha1sum`'s. The files are made once, by sox, flac and
// lame, into $TESSOR_BENCH_CACHE (default ~/.cache/tessor-bench).
// Run by hand: build-*/bench/splitter_bench, or scripts/bench.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/splitter/splitter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessor::splitter::hexDigest;
using tessor::splitter::Splitter;

constexpr std::int64_t kSize = std::int64_t{512} << 20;
constexpr int kRounds = 7;

std::string cacheDir() {
  if (const char* d = std::getenv("TESSOR_BENCH_CACHE")) return d;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  return (xdg ? std::string(xdg) : std::string(home ? home : "/tmp") + "/.cache") + "/tessor-bench";
}

bool sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// The first word a shell command prints.
std::string firstWord(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  for (int c; (c = std::fgetc(p)) != EOF && c != ' ' && c != '\n';) out.push_back(static_cast<char>(c));
  return ::pclose(p) == 0 ? out : std::string();
}

std::string selfPath;

// A program started straight, without a shell, its standard output read through a pipe.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
};

Spawned spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  Spawned s;
  if (posix_spawnp(&s.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  s.out = p[0];
  return s;
}

// Reads the program's output to its end and reaps it; its output, or nothing when it failed.
std::optional<std::string> finish(Spawned s) {
  std::string out;
  char buf[512];
  for (ssize_t n; s.out >= 0 && (n = ::read(s.out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (s.out >= 0) ::close(s.out);
  int status = 0;
  if (s.pid <= 0 || ::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

// Busy and idle time of all cores so far, from /proc/stat (in clock ticks).
std::pair<double, double> cpuTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  double total = 0, idle = 0, v = 0;
  in >> cpu;
  for (int i = 0; i < 10 && in >> v; ++i) {
    total += v;
    if (i == 3 || i == 4) idle += v;  // idle and iowait
  }
  return {total, idle};
}

// How many cores sat idle over a short look, with nothing of this benchmark running.
double idleCores() {
  auto [t0, i0] = cpuTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [t1, i1] = cpuTicks();
  const double cores = static_cast<double>(std::thread::hardware_concurrency());
  return t1 > t0 ? cores * (i1 - i0) / (t1 - t0) : 0;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

bool appendFile(std::ofstream& out, const std::string& path, std::int64_t from, std::int64_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  std::vector<char> buf(n);
  in.read(buf.data(), n);
  out.write(buf.data(), n);
  return static_cast<bool>(in);
}

// White noise at 96 kHz, 24 bits, stereo, which FLAC stores verbatim: a little over its raw
// 576,000 bytes a second.
bool makeFlac(const std::string& path) {
  const std::string seconds = std::to_string(kSize / 576'000 + 1);
  return sh("sox -r 96000 -c 2 -n -t raw -r 96000 -b 24 -c 2 -e signed - synth " + seconds +
            " whitenoise vol 0.9 | flac -s -f -0 " +
            "--force-raw-format --endian=little --sign=signed --channels=2 --bps=24 --sample-rate=96000 " +
            "-T ARTIST=Someone -T TITLE=Noise -o " + quote(path + ".part") + " - && mv " + quote(path + ".part") + " " +
            quote(path));
}

// lame's frames of a minute of noise at 320 kbit/s, repeated up to the size between lame's ID3v2
// and ID3v1 tags: encoding that much audio would take many minutes.
bool makeMp3(const std::string& path) {
  const std::string dir = fs::path(path).parent_path();
  const std::string part = dir + "/minute.mp3";
  if (!sh("sox -n -r 44100 -b 16 -c 2 -t wav - synth 60 whitenoise 2>/dev/null | lame --quiet -q 9 -b 320 -t " +
          std::string("--add-id3v2 --tt Noise --ta Someone - ") + quote(part))) {
    return false;
  }
  std::ifstream in(part, std::ios::binary);
  char h[10];
  if (!in.read(h, 10) || std::string(h, 3) != "ID3") return false;
  const std::int64_t tag =
      10 + ((std::int64_t{h[6]} << 21) | (std::int64_t{h[7]} << 14) | (std::int64_t{h[8]} << 7) | std::int64_t{h[9]});
  const auto partSize = static_cast<std::int64_t>(fs::file_size(part));
  const std::int64_t frames = partSize - tag - 128;
  std::ofstream out(path + ".part", std::ios::binary | std::ios::trunc);
  bool ok = appendFile(out, part, 0, tag);
  for (std::int64_t at = tag; ok && at + 128 < kSize; at += frames) {
    ok = appendFile(out, part, tag, std::min(frames, kSize - 128 - at));
  }
  ok = ok && appendFile(out, part, partSize - 128, 128);
  out.close();
  fs::remove(part);
  return ok && out && sh("mv " + quote(path + ".part") + " " + quote(path));
}

struct File {
  std::string path;
  std::string error;  // why there is no file to measure
};

const File& benchFile(const std::string& name, bool (*make)(const std::string&)) {
  static std::vector<std::unique_ptr<File>> files;
  for (const auto& f : files) {
    if (fs::path(f->path).filename() == name) return *f;
  }
  auto f = std::make_unique<File>();
  const std::string dir = cacheDir();
  f->path = dir + "/" + name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::exists(f->path) && !make(f->path)) f->error = "could not make " + f->path;
  // Into the page cache: the target is for cached files.
  if (f->error.empty() && !sh("cat " + quote(f->path) + " >/dev/null")) f->error = "cannot read " + f->path;
  files.push_back(std::move(f));
  return *files.back();
}

// sha1sum of the bytes `Reader()` gives from `skip` on, i.e. of one section of the container.
std::string sha1sumOfSection(const Splitter& s, std::size_t skip, std::size_t length) {
  const std::string out = fs::temp_directory_path() / ("tessor-bench-section-" + std::to_string(::getpid()));
  std::FILE* p = ::popen(("sha1sum >" + quote(out)).c_str(), "w");
  if (!p) return {};
  auto r = s.Reader();
  std::vector<char> buf(1 << 20);
  std::size_t at = 0;
  for (;;) {
    auto n = r->Read(std::span(buf));
    if (!n.ok() || *n == 0) break;
    const std::size_t from = std::clamp(skip, at, at + *n) - at;
    const std::size_t to = std::clamp(skip + length, at, at + *n) - at;
    std::fwrite(buf.data() + from, 1, to - from, p);
    at += *n;
  }
  ::pclose(p);
  std::string word = firstWord("cat " + quote(out));
  fs::remove(out);
  return word;
}

// Why our digests or openssl's differ from sha1sum's; empty when they all agree.
std::string checkDigests(const std::string& path) {
  auto s = Splitter::NewSplitter(path);
  if (!s.ok()) return s.error().message();
  const auto info = (*s)->FileInfo();
  const std::string full = firstWord("sha1sum " + quote(path));
  if (hexDigest(info.FullSHA1) != full) return "whole-file digest differs from sha1sum";
  const std::string openssl = firstWord("openssl sha1 -r " + quote(path));
  if (openssl != full) return "openssl sha1 differs from sha1sum";
  auto meta = (*s)->PrepareMeta();
  auto header = (*s)->makeQZDHeader();
  if (!meta.ok() || !header.ok()) return "cannot read the meta section";
  const std::size_t h = header->size();
  if (hexDigest(info.MetaSHA1) != sha1sumOfSection(**s, h, meta->size() - h)) return "meta digest differs";
  std::size_t data = 0;
  for (const auto& r : info.DataRanges) data += static_cast<std::size_t>(r.Size());
  data += (*s)->format() == tessor::splitter::Format::FLAC ? 4 : 6;  // "fLaC", or an MP3's first bytes
  if (hexDigest(info.DataSHA1) != sha1sumOfSection(**s, meta->size(), data)) return "data digest differs";
  return {};
}

double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The three digests as our process prints them, one a line: whole file, meta, data.
std::string digestLines(const tessor::splitter::FileInfo& info) {
  return hexDigest(info.FullSHA1) + "\n" + hexDigest(info.MetaSHA1) + "\n" + hexDigest(info.DataSHA1) + "\n";
}

void digestsVsOpenssl(benchmark::State& state, const File& file) {
  if (!file.error.empty()) {
    state.SkipWithError(file.error.c_str());
    return;
  }
  if (auto err = checkDigests(file.path); !err.empty()) {
    state.SkipWithError((file.path + ": " + err).c_str());
    return;
  }
  auto checked = Splitter::NewSplitter(file.path);
  if (!checked.ok()) return state.SkipWithError(checked.error().message().c_str());
  const std::string expected = digestLines((*checked)->FileInfo());
  const std::string full = expected.substr(0, expected.find('\n'));
  const std::vector<std::string> ours = {selfPath, "--digests", file.path};
  const std::vector<std::string> openssl = {"openssl", "sha1", "-r", file.path};
  auto opensslDid = [&](const std::optional<std::string>& out) { return out && out->rfind(full + " ", 0) == 0; };

  std::vector<double> oursT, onePassT, twoPassT, idle;
  for (auto _ : state) {
    // Alternating rounds, each side first in every other one, so that a change in the machine's
    // load, or what the side before leaves in the caches, falls on both sides alike.
    for (int r = 0; r < kRounds; ++r) {
      idle.push_back(idleCores());
      for (int k = 0; k < 3; ++k) {
        const int side = (k + r) % 3;
        const auto start = std::chrono::steady_clock::now();
        if (side == 0) {
          auto out = finish(spawn(ours));
          if (out != expected) return state.SkipWithError("our digests process failed or printed other digests");
          oursT.push_back(seconds(start));
        } else if (side == 1) {
          if (!opensslDid(finish(spawn(openssl)))) return state.SkipWithError("openssl sha1 failed");
          onePassT.push_back(seconds(start));
        } else {
          Spawned a = spawn(openssl), b = spawn(openssl);
          const bool ok = opensslDid(finish(a)) && opensslDid(finish(b));
          if (!ok) return state.SkipWithError("openssl sha1 failed");
          twoPassT.push_back(seconds(start));
        }
      }
    }
    state.SetIterationTime(median(oursT));
  }
  const double idleMedian = median(idle);
  const bool coreFree = idleMedian >= 1.0;
  const double yard = coreFree ? median(onePassT) : median(twoPassT);
  state.counters["ours_ms"] = median(oursT) * 1e3;
  state.counters["openssl_ms"] = yard * 1e3;  // the yardstick that applies
  state.counters["one_pass_ms"] = median(onePassT) * 1e3;
  state.counters["two_passes_ms"] = median(twoPassT) * 1e3;
  state.counters["idle_cores"] = idleMedian;
  state.counters["core_free"] = coreFree ? 1 : 0;
  state.counters["ratio"] = median(oursT) / yard;  // of the wall times
  state.counters["ratio_one_pass"] = median(oursT) / median(onePassT);
  state.counters["ratio_two_passes"] = median(oursT) / median(twoPassT);
  state.counters["MiB"] = static_cast<double>(fs::file_size(file.path)) / (1 << 20);
}

void BM_DigestsVsOpensslFlac(benchmark::State& state) {
  digestsVsOpenssl(state, benchFile("noise-512m.flac", makeFlac));
}
void BM_DigestsVsOpensslMp3(benchmark::State& state) { digestsVsOpenssl(state, benchFile("noise-512m.mp3", makeMp3)); }
BENCHMARK(BM_DigestsVsOpensslFlac)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestsVsOpensslMp3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// `splitter_bench --digests FILE`: the three digests of FILE, one a line, as the comparison's own
// process. Otherwise the benchmarks.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--digests") {
    auto s = Splitter::NewSplitter(argv[2]);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
    std::fputs(digestLines((*s)->FileInfo()).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::error_code ec;
  selfPath = fs::canonical("/proc/self/exe", ec).string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
