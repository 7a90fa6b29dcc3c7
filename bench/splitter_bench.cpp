// The three digests of a 512 MiB FLAC and MP3 file in the page cache, against `openssl sha1` of
// the same file (target: at most 1.0x its wall time). Both sides run in alternating rounds in one
// run and the medians are compared; every digest is checked against `sha1sum` first. The files
// are made once, by sox, flac and lame, into $TESSOR_BENCH_CACHE (default ~/.cache/tessor-bench).
// Run by hand: build-*/bench/splitter_bench, or scripts/bench.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

// Runs `openssl sha1 path` straight, without a shell, its output discarded.
bool opensslSha1(const std::string& path) {
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("sha1"), const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

void digestsVsOpenssl(benchmark::State& state, const File& file) {
  if (!file.error.empty()) {
    state.SkipWithError(file.error.c_str());
    return;
  }
  if (auto err = checkDigests(file.path); !err.empty()) {
    state.SkipWithError((file.path + ": " + err).c_str());
    return;
  }
  std::vector<double> ours, yardstick;
  for (auto _ : state) {
    // Alternating rounds, each side first in every other one, so that a change in the machine's
    // load, or what the side before leaves in the caches, falls on both sides alike.
    for (int r = 0; r < kRounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        const auto start = std::chrono::steady_clock::now();
        if ((side == 0) == (r % 2 == 0)) {
          auto s = Splitter::NewSplitter(file.path);
          ours.push_back(seconds(start));
          if (!s.ok()) {
            state.SkipWithError(s.error().message().c_str());
            return;
          }
          benchmark::DoNotOptimize(s);
        } else {
          if (!opensslSha1(file.path)) {
            state.SkipWithError("openssl sha1 failed");
            return;
          }
          yardstick.push_back(seconds(start));
        }
      }
    }
    state.SetIterationTime(median(ours));
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["openssl_ms"] = median(yardstick) * 1e3;
  state.counters["ratio"] = median(ours) / median(yardstick);  // of the wall times
  state.counters["MiB"] = static_cast<double>(fs::file_size(file.path)) / (1 << 20);
}

void BM_DigestsVsOpensslFlac(benchmark::State& state) {
  digestsVsOpenssl(state, benchFile("noise-512m.flac", makeFlac));
}
void BM_DigestsVsOpensslMp3(benchmark::State& state) { digestsVsOpenssl(state, benchFile("noise-512m.mp3", makeMp3)); }
BENCHMARK(BM_DigestsVsOpensslFlac)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestsVsOpensslMp3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
