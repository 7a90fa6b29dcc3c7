// The engine's pool: its workers and commands, the bus events it follows, hand-ins and
// cancellation by generation.
#include "library/uploader/uploader.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "library/uploader/fakes_test.h"
#include "library/uploader/task.h"
#include "media/testutil/media_testutil.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/latch.h"

namespace tessor::uploader {
namespace {

using namespace std::chrono_literals;
using media_test::TempDir;
using media_test::writeFile;
using test::Counter;
using test::FakeClock;
using testing::Latch;

// An engine on a bus and registry of its own whose tasks wait at `probeGate` (the internet probe)
// before they run; the files are too short to upload, so a task that runs ends at once with that
// error, without any network.
struct Pool {
  ebus::Bus bus;
  rpc::Registry registry;
  Latch probeGate;
  Counter probes;
  std::mutex mu;
  std::vector<std::shared_ptr<Task>> done;
  Counter doneCount;
  std::unique_ptr<Engine> up;

  explicit Pool(int maxWorkers, bool ownDoneHandler = true) {
    Config c;
    c.MaxWorkers = maxWorkers;
    c.bus = &bus;
    c.registry = &registry;
    c.task.clock = std::make_shared<FakeClock>();
    c.task.internetProbe = [this] {
      probes.add();
      return probeGate.waitFor(10s);
    };
    c.task.accessToken = [] { return std::string(); };
    c.task.artworkURL = [] { return std::string(); };
    if (ownDoneHandler) {
      c.TaskDone = [this](const std::shared_ptr<Task>& t) {
        {
          std::lock_guard l(mu);
          done.push_back(t);
        }
        doneCount.add();
      };
    }
    up = std::make_unique<Engine>(std::move(c));
    up->ListenToEvents();
  }
  ~Pool() {
    probeGate.set();
    up.reset();
  }
  std::vector<std::shared_ptr<Task>> finished() {
    std::lock_guard l(mu);
    return done;
  }
};

std::shared_ptr<File> shortFile(const TempDir& dir, const std::string& name) {
  std::string path = dir / name;
  writeFile(path, "fLaC-too-short");
  auto f = NewFile(path, 0);
  EXPECT_OK(f);
  return f.ok() ? *f : nullptr;
}

TEST(UploaderEngine, MaxWorkersBelowOneMakesOneWorker) {
  Pool e(0);
  EXPECT_EQ(e.up->WorkersCount(), 0u) << "no worker before Start";
  e.up->Start();
  EXPECT_EQ(e.up->WorkersCount(), 1u);
  EXPECT_EQ(e.up->MaxWorkers(), 1u);
  EXPECT_EQ(e.up->IdleWorkersCount(), 1u);
}

TEST(UploaderEngine, PauseResumeAndStopThroughCommands) {
  Pool e(3);
  e.up->Start();
  EXPECT_EQ(e.up->WorkersCount(), 3u);
  struct Step {
    const char* cmd;
    uint32_t workers;
  };
  const Step steps[] = {{"uploader.pause", 0},
                        {"uploader.resume", 3},
                        {"uploader.resume", 3},
                        {"uploader.stop", 0},
                        {"uploader.resume", 3}};
  for (const auto& s : steps) {
    auto r = e.registry.Execute("", s.cmd, Json::object());
    ASSERT_OK(r) << s.cmd;
    EXPECT_FALSE(r->has_value()) << "no result";
    EXPECT_EQ(e.up->WorkersCount(), s.workers) << s.cmd;
    EXPECT_EQ(e.up->MaxWorkers(), s.workers) << s.cmd;
  }
  // Every stopped worker ends; the three running ones stay.
  e.up->Pause();
  e.up->Wait();
  EXPECT_EQ(e.up->WorkersCount(), 0u);
}

TEST(UploaderEngine, FollowsSignInAndSignOutOnTheBus) {
  Pool e(3);
  e.up->Start();
  struct Step {
    ebus::EventType type;
    std::any data;
    uint32_t target;
  };
  const Step steps[] = {
      {ebus::LoggedOut, {}, 0},        {ebus::LoggedIn, {}, 3},   {ebus::Event25, {}, 0},
      {ebus::UploadQueueEmpty, {}, 3}, {ebus::Event24, false, 0}, {ebus::Event24, true, 3},
  };
  for (const auto& s : steps) {
    e.bus.Publish(s.type, s.data);
    EXPECT_TRUE(e.up->waitForTarget(s.target, 10s)) << "event " << s.type;
  }
  // Event 24 without a boolean changes nothing.
  e.bus.Publish(ebus::Event24, std::string("yes"));
  e.bus.Publish(ebus::LoggedOut);
  EXPECT_TRUE(e.up->waitForTarget(0, 10s));
}

TEST(UploaderEngine, SameFileTwiceQueuesOneTask) {
  TempDir dir;
  Pool e(2);
  e.probeGate.set();
  e.up->Start();
  auto f = shortFile(dir, "a.flac");
  EXPECT_TRUE(e.up->AddFile(f));
  EXPECT_FALSE(e.up->AddFile(f));
  EXPECT_FALSE(e.up->AddFile(nullptr));
  auto g = shortFile(dir, "b.flac");
  EXPECT_TRUE(e.up->AddFile(g));
  ASSERT_TRUE(e.doneCount.waitFor(2));
  auto done = e.finished();
  ASSERT_EQ(done.size(), 2u);
  for (const auto& t : done) {
    EXPECT_EQ(t->file()->Status(), FileStatus::Error);
    EXPECT_NE(t->file()->LastError().message().find("too short"), std::string::npos)
        << t->file()->LastError().message();
  }
  EXPECT_FALSE(e.up->AddFile(f)) << "an id is remembered for good";
}

TEST(UploaderEngine, QueueHoldsMaxWorkersTasksUntilWorkersStart) {
  TempDir dir;
  Pool e(3);
  e.probeGate.set();
  for (int i = 0; i < 3; ++i) e.up->AddFile(shortFile(dir, "q" + std::to_string(i) + ".flac"));
  EXPECT_EQ(e.up->QueuedTasks(), 3u);
  auto fourth = shortFile(dir, "q3.flac");
  auto handedIn = std::async(std::launch::async, [&] { e.up->AddFile(fourth); });
  EXPECT_EQ(handedIn.wait_for(50ms), std::future_status::timeout) << "a fourth task waits for room";
  // A hand-in whose stop comes while it waits for room is not taken.
  std::stop_source cut;
  cut.request_stop();
  EXPECT_FALSE(e.up->AddFile(shortFile(dir, "q4.flac"), cut.get_token()));
  EXPECT_EQ(e.up->QueuedTasks(), 3u);
  e.up->Start();
  EXPECT_EQ(handedIn.wait_for(tessor::testing::bound(10s)), std::future_status::ready);
  ASSERT_TRUE(e.doneCount.waitFor(4));
}

TEST(UploaderEngine, StopCancelsTasksHandedInBeforeIt) {
  TempDir dir;
  Pool e(1);
  e.up->Start();
  // One task runs (held at the probe), one waits in the queue.
  e.up->AddFile(shortFile(dir, "running.flac"));
  ASSERT_TRUE(e.probes.waitFor(1));
  e.up->AddFile(shortFile(dir, "queued.flac"));
  e.up->Stop();
  EXPECT_EQ(e.up->WorkersCount(), 0u);
  // Handed in after the stop: a new generation, not cancelled. It waits for room in the queue
  // until the workers are back.
  auto later = shortFile(dir, "later.flac");
  auto handedIn = std::async(std::launch::async, [&] { e.up->AddFile(later); });
  e.probeGate.set();
  ASSERT_TRUE(e.doneCount.waitFor(1));
  e.up->Resume();
  ASSERT_EQ(handedIn.wait_for(tessor::testing::bound(10s)), std::future_status::ready);
  ASSERT_TRUE(e.doneCount.waitFor(3));
  std::map<std::string, std::string> outcome;
  for (const auto& t : e.finished()) {
    EXPECT_EQ(t->file()->Status(), FileStatus::Error);
    std::string base = t->file()->Path().substr(t->file()->Path().rfind('/') + 1);
    outcome[base] = t->file()->LastError().message();
  }
  EXPECT_EQ(outcome["queued.flac"], "context canceled");
  EXPECT_NE(outcome["later.flac"].find("too short"), std::string::npos) << outcome["later.flac"];
  // The running one saw the stop at its next step: it never got to the file.
  EXPECT_EQ(outcome["running.flac"], "context canceled");
}

TEST(UploaderEngine, DefaultDoneHandlerPublishesTheFile) {
  TempDir dir;
  Pool e(1, /*ownDoneHandler=*/false);
  struct Rec final : ebus::Subscriber {
    std::mutex mu;
    std::vector<ebus::Event> events;
    Counter n;
    void Receive(ebus::Event ev) override {
      {
        std::lock_guard l(mu);
        events.push_back(ev);
      }
      n.add();
    }
  } rec;
  e.bus.Subscribe(&rec, 1, {ebus::FileUploaded, ebus::FileUploadFailed});
  e.probeGate.set();
  e.up->Start();
  auto f = shortFile(dir, "x.flac");
  e.up->AddFile(f);
  ASSERT_TRUE(rec.n.waitFor(1));
  e.bus.Unsubscribe(&rec);
  std::lock_guard l(rec.mu);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].Type, ebus::FileUploadFailed);
  auto* data = std::any_cast<std::shared_ptr<File>>(&rec.events[0].Data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->get(), f.get());
}

}  // namespace
}  // namespace tessor::uploader
