// s2 decode against the reference: our decoder and the Debian-packaged Go S2 reader (the tiny
// program in s2ref/, built by scripts/bench and named by TESSOR_S2_REFERENCE) decode the same
// fixture streams, one thread each, in alternating rounds; the medians give the ratio, with a
// target of at least 1.0 (ours at least as fast). Both sides' output is checked against the
// fixtures' manifest. Encode and CRC-32C throughput are measured beside it, with libsnappy's
// block decoder where the build found it. Run by hand: build-*/bench/s2_bench.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/compressor/s2.h"
#include "api/compressor/s2_detail.h"

#ifdef TESSOR_HAVE_SNAPPY
#include <snappy.h>
#endif

namespace {

constexpr size_t kLimit = 20'480'000;
// Streams decoding to less than this measure call overhead more than decoding.
constexpr size_t kMinLength = 64 * 1024;
constexpr int kRounds = 7;
constexpr double kRoundSeconds = 0.1;

const std::string kFixtures = TESSOR_S2_FIXTURES_DIR;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) { return readFile(kFixtures + "/" + name); }

std::string sha1Hex(std::string_view data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

struct Stream {
  std::string name;
  size_t length = 0;
  std::string sha1;
  std::string bytes;
};

// The manifest's streams of at least kMinLength bytes, by family (the name before the first dot).
std::map<std::string, std::vector<Stream>> families() {
  std::map<std::string, std::vector<Stream>> out;
  std::ifstream in(kFixtures + "/MANIFEST.tsv");
  if (!in) {
    std::fprintf(stderr, "s2_bench: no manifest in %s\n", kFixtures.c_str());
    std::exit(1);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    Stream s;
    f >> s.name >> s.length >> s.sha1;
    if (s.length < kMinLength) continue;
    s.bytes = fixture(s.name);
    out[s.name.substr(0, s.name.find('.'))].push_back(s);
    out["all"].push_back(s);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per pass over the streams, averaged over `passes`, or a negative value on a failure.
double oursPerPass(const std::vector<Stream>& streams, int passes) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) {
    for (const Stream& s : streams) {
      auto out = tessor::s2::Decode(s.bytes, kLimit);
      if (!out.ok()) return -1;
      benchmark::DoNotOptimize(out->data());
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / passes;
}

// Runs the reference over the streams; its seconds per pass, or an error text.
std::string referencePerPass(const std::string& program, const std::vector<Stream>& streams, int passes,
                             double* seconds) {
  std::string cmd = "'" + program + "' " + std::to_string(passes);
  for (const Stream& s : streams) cmd += " '" + kFixtures + "/" + s.name + ":" + std::to_string(s.length) + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "cannot start " + program;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (::pclose(p) != 0) return "the reference failed: " + text;
  std::istringstream lines(text);
  for (const Stream& s : streams) {
    std::string sha1, name;
    size_t length = 0;
    lines >> sha1 >> length >> name;
    if (sha1 != s.sha1 || length != s.length) return "the reference decoded " + s.name + " wrongly";
  }
  std::string key;
  double ns = 0;
  lines >> key >> ns;
  if (key != "ns_per_pass" || ns <= 0) return "no timing from the reference";
  *seconds = ns / 1e9;
  return {};
}

void decodeVsReference(benchmark::State& state, const std::vector<Stream>& streams) {
  const char* program = std::getenv("TESSOR_S2_REFERENCE");
  if (!program) {
    state.SkipWithError("TESSOR_S2_REFERENCE names no reference program (scripts/bench builds it)");
    return;
  }
  size_t bytes = 0;
  for (const Stream& s : streams) {
    auto out = tessor::s2::Decode(s.bytes, kLimit);
    if (!out.ok() || out->size() != s.length || sha1Hex(*out) != s.sha1) {
      state.SkipWithError(("our decoder got " + s.name + " wrong").c_str());
      return;
    }
    bytes += s.length;
  }
  const double once = oursPerPass(streams, 1);
  const int passes = std::max(3, static_cast<int>(kRoundSeconds / std::max(once, 1e-6)));
  std::vector<double> ours, reference;
  for (auto _ : state) {
    // Alternating rounds, so that a change in the machine's load falls on both sides alike.
    for (int r = 0; r < kRounds; ++r) {
      const double t = oursPerPass(streams, passes);
      if (t < 0) {
        state.SkipWithError("our decoder failed");
        return;
      }
      ours.push_back(t);
      double ref = 0;
      if (auto err = referencePerPass(program, streams, passes, &ref); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
      reference.push_back(ref);
    }
    state.SetIterationTime(median(ours));
  }
  const double o = median(ours);
  const double y = median(reference);
  state.counters["ours_MBps"] = static_cast<double>(bytes) / o / 1e6;
  state.counters["reference_MBps"] = static_cast<double>(bytes) / y / 1e6;
  state.counters["ratio"] = y / o;  // ours as a multiple of the reference's speed
  state.counters["streams"] = static_cast<double>(streams.size());
}

[[maybe_unused]] const bool registered = [] {
  static const auto all = families();
  for (const auto& [family, streams] : all) {
    benchmark::RegisterBenchmark(("BM_DecodeVsReference/" + family).c_str(),
                                 [&streams = streams](benchmark::State& s) { decodeVsReference(s, streams); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// --- beside it ---

const std::string& records() {
  static const std::string r = [] {
    auto d = tessor::s2::Decode(fixture("records-560k.default.s2"), kLimit);
    return d.ok() ? *d : std::string();
  }();
  return r;
}

void encode(benchmark::State& state, tessor::s2::detail::BlockCoder coder) {
  const std::string& data = records();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = tessor::s2::detail::encodeStream(data, coder);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(data.size());
}

void BM_EncodeRecords(benchmark::State& s) { encode(s, tessor::s2::detail::BlockCoder::kDefault); }
void BM_EncodeRecordsPortable(benchmark::State& s) { encode(s, tessor::s2::detail::BlockCoder::kPortable); }
BENCHMARK(BM_EncodeRecords);
BENCHMARK(BM_EncodeRecordsPortable);

void crc(benchmark::State& state, uint32_t (*fn)(std::string_view), const char* label) {
  for (auto _ : state) benchmark::DoNotOptimize(fn(records()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records().size()));
  state.SetLabel(label);
}
void BM_Crc32cRecords(benchmark::State& state) {
  crc(state, tessor::s2::detail::crc32c, tessor::s2::detail::crc32cHardware() ? "sse4.2" : "table");
}
void BM_Crc32cPortableRecords(benchmark::State& state) { crc(state, tessor::s2::detail::crc32cPortable, "table"); }
BENCHMARK(BM_Crc32cRecords);
BENCHMARK(BM_Crc32cPortableRecords);

#ifdef TESSOR_HAVE_SNAPPY
// libsnappy decoding the same bytes as one block, without framing or checksums.
void BM_SnappyBlockDecodeRecords(benchmark::State& state) {
  std::string block;
  snappy::Compress(records().data(), records().size(), &block);
  for (auto _ : state) {
    std::string out;
    snappy::Uncompress(block.data(), block.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records().size()));
}
BENCHMARK(BM_SnappyBlockDecodeRecords);
#endif

}  // namespace
