// s2 decode and encode throughput on the records vector of the fixtures (560 KiB of track
// records). The target is at least half the decode throughput of an independent S2
// implementation on the same stream; libsnappy's block decoder on the same bytes is measured
// beside ours as a yardstick that is at hand. Run by hand: build-*/bench/s2_bench.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "api/compressor/s2.h"
#include "api/compressor/s2_detail.h"

#ifdef TESSOR_HAVE_SNAPPY
#include <snappy.h>
#endif

namespace {

constexpr size_t kLimit = 20'480'000;

// A missing stream would otherwise be timed as an empty one.
std::string fixture(const std::string& name) {
  const std::string path = std::string(TESSOR_S2_FIXTURES_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "s2_bench: missing fixture %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& records() {
  static const std::string r = [] {
    auto d = tessor::s2::Decode(fixture("records-560k.default.s2"), kLimit);
    return d.ok() ? *d : std::string();
  }();
  return r;
}

void decodeStream(benchmark::State& state, const std::string& name) {
  const std::string stream = fixture(name);
  for (auto _ : state) {
    auto out = tessor::s2::Decode(stream, kLimit);
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records().size()));
}

void BM_DecodeRecordsDefault(benchmark::State& s) { decodeStream(s, "records-560k.default.s2"); }
void BM_DecodeRecordsBest(benchmark::State& s) { decodeStream(s, "records-560k.best.s2"); }
void BM_DecodeRecordsSnappyCompat(benchmark::State& s) { decodeStream(s, "records-560k.snappy-compat.s2"); }
BENCHMARK(BM_DecodeRecordsDefault);
BENCHMARK(BM_DecodeRecordsBest);
BENCHMARK(BM_DecodeRecordsSnappyCompat);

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

void BM_Crc32cRecords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessor::s2::detail::crc32c(records()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records().size()));
  state.SetLabel(tessor::s2::detail::crc32cHardware() ? "sse4.2" : "table");
}
BENCHMARK(BM_Crc32cRecords);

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
