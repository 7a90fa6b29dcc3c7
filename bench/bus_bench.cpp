// The bus under the load of a busy upload: 20,000 events to 6 subscribers, published and
// handled (target: < 0.3 s). One benchmark iteration runs several rounds and reports their
// median as `median_ms` (and min/max); every round checks that each subscriber saw every event,
// in the order published. Run by scripts/bench, or by hand: build-*/bench/bus_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/ebus/ebus.h"

namespace {

using namespace tessor::ebus;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 20000;
constexpr int kSubscribers = 6;
constexpr int kRounds = 9;

// Counts the events of a round and whether they came in order.
class Counter : public EventLoop {
 public:
  Counter() { start(); }
  ~Counter() override { stop(); }

  void reset() {
    std::lock_guard lock(mu_);
    next_ = 0;
    inOrder_ = true;
  }
  // True once all kEvents came, each the one after the last.
  bool waitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return next_ == kEvents || !inOrder_; });
    return inOrder_;
  }
  uint64_t wakeupCount() const { return wakeups(); }

 protected:
  void EventHandler(const Event& event) override {
    const int* seq = std::any_cast<int>(&event.Data);
    std::lock_guard lock(mu_);
    if (seq == nullptr || *seq != next_) inOrder_ = false;
    ++next_;
    if (next_ == kEvents || !inOrder_) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int next_ = 0;
  bool inOrder_ = true;
};

void BM_Bus20kEventsTo6Subscribers(benchmark::State& state) {
  Bus bus;
  std::vector<std::unique_ptr<Counter>> subs;
  for (int i = 0; i < kSubscribers; ++i) {
    subs.push_back(std::make_unique<Counter>());
    bus.Subscribe(subs.back().get(), i == 0 ? 0 : 1, {FileQueued, UIMessage});
  }
  std::vector<double> ms;
  std::string failure;
  for (auto _ : state) {
    for (int r = 0; r < kRounds && failure.empty(); ++r) {
      for (auto& s : subs) s->reset();
      auto t0 = Clock::now();
      for (int i = 0; i < kEvents; ++i) bus.Publish(i % 2 ? FileQueued : UIMessage, i);
      for (size_t s = 0; s < subs.size(); ++s)
        if (!subs[s]->waitAll()) failure = "subscriber " + std::to_string(s) + " saw the events out of order";
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  uint64_t wakeups = 0;
  for (auto& s : subs) {
    bus.Unsubscribe(s.get());
    wakeups += s->wakeupCount();
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["min_ms"] = ms.front();
  state.counters["max_ms"] = ms.back();
  state.counters["rounds"] = static_cast<double>(ms.size());
  // Handler wake-ups per round, all subscribers together (one per event each would be 120,000).
  state.counters["wakeups"] = static_cast<double>(wakeups) / static_cast<double>(ms.size());
  state.SetItemsProcessed(static_cast<int64_t>(ms.size()) * kEvents * kSubscribers);
}
BENCHMARK(BM_Bus20kEventsTo6Subscribers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
