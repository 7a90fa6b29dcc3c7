// The bus under the load of a busy upload: 20,000 events to 6 subscribers, published and
// handled (target: well under 1 s). Run by hand: build-*/bench/bus_bench.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "lib/ebus/ebus.h"
#include "lib/wait_group.h"

namespace {

using namespace tessor::ebus;

class Counter : public EventLoop {
 public:
  Counter() { start(); }
  ~Counter() override { stop(); }

  void reset(int expect) { handled_.add(expect); }
  void waitAll() { handled_.wait(); }

 protected:
  void EventHandler(const Event& event) override {
    benchmark::DoNotOptimize(event.Data.has_value());
    handled_.done();
  }

 private:
  tessor::WaitGroup handled_;
};

void BM_Bus20kEventsTo6Subscribers(benchmark::State& state) {
  constexpr int kEvents = 20000;
  constexpr int kSubscribers = 6;
  Bus bus;
  std::vector<std::unique_ptr<Counter>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(std::make_unique<Counter>());
    bus.Subscribe(subs.back().get(), i == 0 ? 0 : 1, {FileQueued, UIMessage});
  }
  for (auto _ : state) {
    for (auto& s : subs) s->reset(kEvents);
    for (int i = 0; i < kEvents; ++i) bus.Publish(i % 2 ? FileQueued : UIMessage, i);
    for (auto& s : subs) s->waitAll();
  }
  for (auto& s : subs) bus.Unsubscribe(s.get());
  state.SetItemsProcessed(state.iterations() * kEvents * kSubscribers);
}
BENCHMARK(BM_Bus20kEventsTo6Subscribers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
