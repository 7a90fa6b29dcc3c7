// Three digests of a 512 MiB file in the page cache, against `sha1sum` of the same file.
// Run by hand: build-*/bench/splitter_bench [--benchmark_filter=...]; TESSOR_BENCH_DIR picks the folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/splitter/splitter.h"

extern char** environ;

namespace {

constexpr std::size_t kSize = 512u << 20;
// Removes the file at the end, once made.
struct Cleanup {
  std::string path;
  ~Cleanup() {
    if (!path.empty()) std::remove(path.c_str());
  }
} made;

std::string benchFile(const std::string& name, const std::string& head) {
  const char* dir = std::getenv("TESSOR_BENCH_DIR");
  const std::string path = std::string(dir ? dir : "/tmp") + "/tessor-bench-" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t written = head.size(); written < kSize;) {
    for (auto& v : block) v = rng();
    const std::size_t n = std::min(kSize - written, block.size() * sizeof(std::uint64_t));
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  f.close();
  made.path = path;
  // Pull it into the page cache.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
  return path;
}

const std::string& flacFile() {
  static const std::string path = [] {
    std::string head = "fLaC";
    head += '\x80';  // STREAMINFO, marked last
    head += std::string("\0\0\x22", 3);
    head += std::string(34, '\x11');
    return benchFile("flac", head);
  }();
  return path;
}

void BM_SplitterFlac(benchmark::State& state) {
  const std::string& path = flacFile();
  for (auto _ : state) {
    auto s = tessor::splitter::Splitter::NewSplitter(path);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Sha1sum(benchmark::State& state) {
  const std::string& path = flacFile();
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>("sha1sum"), const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha1sum", &fa, nullptr, argv, environ) != 0) state.SkipWithError("no sha1sum");
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_SplitterFlac)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
