#include "lib/worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "testing/bounds.h"

namespace tessor::worker {
namespace {

using namespace std::chrono_literals;

// A latch with a bounded wait.
class Signal {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool waitFor(int n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, tessor::testing::bound(bound), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A unit that says when it started and runs until it is let go.
class GatedUnit : public Doer {
 public:
  explicit GatedUnit(Signal* started = nullptr, Signal* gate = nullptr, int gateCount = 1)
      : started_(started), gate_(gate), gateCount_(gateCount) {}
  void Do() override {
    ++runs;
    if (started_) started_->add();
    if (gate_) passed = gate_->waitFor(gateCount_);
  }
  std::atomic<int> runs{0};
  std::atomic<bool> passed{false};

 private:
  Signal* started_;
  Signal* gate_;
  int gateCount_;
};

// In a process of its own (as CTest runs each test) these are the first workers made.
TEST(Worker, IdsCountFromOne) {
  auto tasks = std::make_shared<TaskChannel>();
  auto done = std::make_shared<DoneChannel>();
  Signal quit;
  std::vector<std::shared_ptr<Worker>> ws;
  for (int i = 0; i < 3; ++i) ws.push_back(NewWorker(tasks, done, [&] { quit.add(); }));
  int64_t first = ws[0]->ID();
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(first, 1);
  }
  EXPECT_GE(first, 1);
  EXPECT_EQ(ws[1]->ID(), first + 1);
  EXPECT_EQ(ws[2]->ID(), first + 2);
  for (auto& w : ws) w->Stop();
  ASSERT_TRUE(quit.waitFor(3));
}

TEST(Worker, StopWhileIdleEndsOnceAndTakesNoMoreWork) {
  auto tasks = std::make_shared<TaskChannel>(SIZE_MAX);
  auto done = std::make_shared<DoneChannel>(SIZE_MAX);
  Signal quit;
  auto w = NewWorker(tasks, done, [&] { quit.add(); });
  EXPECT_EQ(w->Status(), 0);
  w->Stop();
  w->Stop();
  ASSERT_TRUE(quit.waitFor(1));
  auto unit = std::make_shared<GatedUnit>();
  ASSERT_TRUE(tasks->trySend(unit));
  // Another worker on the same queue takes it: the stopped one is gone.
  Signal quit2;
  auto other = NewWorker(tasks, done, [&] { quit2.add(); });
  ASSERT_TRUE(done->recvFor(10s).has_value());
  other->Stop();
  ASSERT_TRUE(quit2.waitFor(1));
  EXPECT_EQ(quit.count(), 1);
  EXPECT_EQ(unit->runs, 1);
}

TEST(Worker, StopDuringAUnitHandsItOnFirst) {
  auto tasks = std::make_shared<TaskChannel>();
  auto done = std::make_shared<DoneChannel>();  // hand-over: the worker waits for the taker
  Signal quit, started, gate;
  auto w = NewWorker(tasks, done, [&] { quit.add(); });
  auto unit = std::make_shared<GatedUnit>(&started, &gate);
  ASSERT_TRUE(tasks->send(unit));
  ASSERT_TRUE(started.waitFor(1));
  EXPECT_EQ(w->Status(), 1);
  w->Stop();  // returns although the unit is still running
  gate.add();
  auto finished = done->recvFor(10s);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->get(), unit.get());
  EXPECT_TRUE(unit->passed);
  ASSERT_TRUE(quit.waitFor(1));
  EXPECT_EQ(w->Status(), 0);
  EXPECT_EQ(quit.count(), 1);
}

TEST(Worker, TwoWorkersRunTwoUnitsAtOnce) {
  auto tasks = std::make_shared<TaskChannel>(SIZE_MAX);
  auto done = std::make_shared<DoneChannel>(SIZE_MAX);
  Signal quit, started;
  // Each unit waits until both have started: they finish only if they run at the same time.
  auto a = std::make_shared<GatedUnit>(&started, &started, 2);
  auto b = std::make_shared<GatedUnit>(&started, &started, 2);
  ASSERT_TRUE(tasks->trySend(a));
  ASSERT_TRUE(tasks->trySend(b));
  auto w1 = NewWorker(tasks, done, [&] { quit.add(); });
  auto w2 = NewWorker(tasks, done, [&] { quit.add(); });
  ASSERT_TRUE(done->recvFor(10s).has_value());
  ASSERT_TRUE(done->recvFor(10s).has_value());
  EXPECT_TRUE(a->passed);
  EXPECT_TRUE(b->passed);
  EXPECT_EQ(a->runs, 1);
  EXPECT_EQ(b->runs, 1);
  w1->Stop();
  w2->Stop();
  ASSERT_TRUE(quit.waitFor(2));
}

TEST(Worker, ClosedQueueEndsTheWorker) {
  auto tasks = std::make_shared<TaskChannel>(SIZE_MAX);
  auto done = std::make_shared<DoneChannel>(SIZE_MAX);
  Signal quit;
  auto unit = std::make_shared<GatedUnit>();
  ASSERT_TRUE(tasks->trySend(unit));
  tasks->close();
  auto w = NewWorker(tasks, done, [&] { quit.add(); });
  ASSERT_TRUE(quit.waitFor(1));
  EXPECT_EQ(unit->runs, 1);  // what was queued is still done
  EXPECT_EQ(done->size(), 1u);
}

// Leaves state on the thread that runs it. The state's clean-up is the thread's last act and
// waits until the test lets go of the workers: a thread left running past its worker would
// still be at it.
class ThreadStateUnit : public Doer {
 public:
  struct Shared {
    Signal letGo;
    std::atomic<int> threads{0}, cleaned{0};
  };
  explicit ThreadStateUnit(Shared* shared) : shared_(shared) {}
  void Do() override {
    if (state.shared) return;  // this thread already holds some
    state.shared = shared_;
    shared_->threads.fetch_add(1);
  }

 private:
  struct State {
    Shared* shared = nullptr;
    ~State() {
      if (!shared) return;
      shared->letGo.waitFor(1);
      shared->cleaned.fetch_add(1);
    }
  };
  static thread_local State state;
  Shared* shared_;
};
thread_local ThreadStateUnit::State ThreadStateUnit::state;

TEST(Worker, NoThreadOutlivesItsWorker) {
  auto tasks = std::make_shared<TaskChannel>(SIZE_MAX);
  auto done = std::make_shared<DoneChannel>(SIZE_MAX);
  ThreadStateUnit::Shared shared;
  Signal quit;
  std::vector<std::shared_ptr<Worker>> ws;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(tasks->trySend(std::make_shared<ThreadStateUnit>(&shared)));
    ws.push_back(NewWorker(tasks, done, [&] { quit.add(); }));
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(done->recvFor(10s).has_value());
  for (auto& w : ws) w->Stop();
  ASSERT_TRUE(quit.waitFor(8));
  // Once its owner has let go of a worker, its thread has ended, its own clean-up included.
  shared.letGo.add();
  ws.clear();
  EXPECT_GE(shared.threads.load(), 1);
  EXPECT_EQ(shared.cleaned.load(), shared.threads.load());
}

}  // namespace
}  // namespace tessor::worker
