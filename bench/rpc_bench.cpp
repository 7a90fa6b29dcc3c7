// Unary calls per second over one shared HTTP/2 connection against the in-process test peer:
// one caller, and several callers at once (multiplexed streams). Messages go "s2" both ways.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/grpc/channel.h"
#include "api/grpc/metadata.h"
#include "testing/grpc_peer.h"

namespace {

using tessor::testing::GrpcPeer;
using tessor::testing::GrpcReply;
using tessor::testing::GrpcRequest;

struct Fixture {
  // Handlers answer on the peer's connection thread, so the figures are mostly the client's.
  GrpcPeer peer{tessor::testing::sharedPki().issueLeaf(), tessor::testing::GrpcPeerOptions{.inlineHandlers = true}};
  std::shared_ptr<tessor::grpc::Http2Channel> channel;

  Fixture() {
    peer.handle("/bench.v1.Service/Echo", [](const GrpcRequest& r) { return GrpcReply::ok(r.message()); });
    peer.start();
    tessor::grpc::DialOptions o;
    o.address = peer.address();
    o.caPem = tessor::testing::sharedPki().root().certPem;
    channel = *tessor::grpc::Http2Channel::Dial(o);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives for the whole run; threads share it
  return *f;
}

void BM_UnaryCall(benchmark::State& state) {
  Fixture& f = fixture();
  std::string request(static_cast<size_t>(state.range(0)), 'r');
  auto ctx = tessor::grpc::NewRequestContext("bench-token");
  for (auto _ : state) {
    auto reply = f.channel->invoke(ctx.withTimeout(std::chrono::seconds(10)), "/bench.v1.Service/Echo", request);
    if (!reply.ok()) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->size());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnaryCall)->Arg(100)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_UnaryCall)->Arg(100)->Threads(8)->UseRealTime();
BENCHMARK(BM_UnaryCall)->Arg(100)->Threads(32)->UseRealTime();

}  // namespace
