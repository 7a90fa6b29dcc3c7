#include "ostrel/display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include "ostrel/test_peer_test.h"

namespace tessor::ostrel {
namespace {

using testing::kLineBound;

DisplayOptions screen(int64_t id, int64_t x, int64_t width = 1920) {
  DisplayOptions d;
  d.id = id;
  d.bounds = RectangleOptions{x, 0, 1080, width};
  d.workArea = RectangleOptions{x, 24, 1056, width};
  d.size = SizeOptions{1080, width};
  d.workAreaSize = SizeOptions{1056, width};
  d.rotation = 0;
  d.scaleFactor = 1;
  d.touchSupport = "unknown";
  return d;
}

EventDisplays record(std::vector<DisplayOptions> all, std::optional<DisplayOptions> primary) {
  EventDisplays e;
  e.all = std::move(all);
  e.primary = std::move(primary);
  return e;
}

// What the pool holds after a step: id -> (primary, bounds x, width).
using State = std::map<int64_t, std::tuple<bool, int64_t, int64_t>>;

State stateOf(const DisplayPool& pool) {
  State s;
  for (const auto& d : pool.all()) s[d->ID()] = {d->IsPrimary(), d->Bounds().x, d->Bounds().width};
  return s;
}

TEST(DisplayPool, UpdatesInPlaceAddsAndDrops) {
  struct Step {
    const char* name;
    EventDisplays displays;
    State want;
    std::optional<int64_t> primary;  // PrimaryDisplay's id; none: no display at all
  };
  const std::vector<Step> steps = {
      {"the first record fills the pool",
       record({screen(1, 0), screen(2, 1920)}, screen(1, 0)),
       {{1, {true, 0, 1920}}, {2, {false, 1920, 1920}}},
       1},
      {"metrics change in place",
       record({screen(1, 0), screen(2, 1920, 2560)}, screen(1, 0)),
       {{1, {true, 0, 1920}}, {2, {false, 1920, 2560}}},
       1},
      {"the primary moves: the new one flagged, the old flag cleared",
       record({screen(1, 0), screen(2, 1920, 2560)}, screen(2, 1920)),
       {{1, {false, 0, 1920}}, {2, {true, 1920, 2560}}},
       2},
      {"a record without the old primary drops it",
       record({screen(1, 0), screen(3, -1280, 1280)}, screen(3, 0)),
       {{1, {false, 0, 1920}}, {3, {true, -1280, 1280}}},
       3},
      {"no primary in the record: none flagged, any one serves",
       record({screen(1, 0)}, std::nullopt),
       {{1, {false, 0, 1920}}},
       1},
      {"an empty record empties the pool", record({}, std::nullopt), {}, std::nullopt},
  };
  DisplayPool pool;
  std::shared_ptr<Display> second;  // held across the steps
  for (const auto& step : steps) {
    pool.update(step.displays);
    EXPECT_EQ(stateOf(pool), step.want) << step.name;
    auto primary = pool.primary();
    if (step.primary) {
      ASSERT_TRUE(primary) << step.name;
      EXPECT_EQ(primary->ID(), *step.primary) << step.name;
    } else {
      EXPECT_FALSE(primary) << step.name;
    }
    if (!second) {
      for (const auto& d : pool.all())
        if (d->ID() == 2) second = d;
    }
  }
  // The handle taken at the start saw the changes of its display while it was in the pool.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Bounds().width, 2560);
  EXPECT_TRUE(second->IsPrimary());
}

TEST(Display, AccessorsReadTheRecord) {
  DisplayOptions d = screen(7, -100, 800);
  d.rotation = 90;
  d.scaleFactor = 1.5;
  d.touchSupport = "available";
  Display display(d, true);
  EXPECT_EQ(display.ID(), 7);
  EXPECT_TRUE(display.IsPrimary());
  EXPECT_EQ(display.Rotation(), 90);
  EXPECT_EQ(display.ScaleFactor(), 1.5);
  EXPECT_EQ(display.Bounds(), (Rectangle{-100, 0, 1080, 800}));
  EXPECT_EQ(display.WorkArea(), (Rectangle{-100, 24, 1056, 800}));
  EXPECT_EQ(display.GetSize(), (Size{1080, 800}));
  EXPECT_EQ(display.WorkAreaSize(), (Size{1056, 800}));
  EXPECT_TRUE(display.IsTouchAvailable());
  d.touchSupport = "unavailable";
  EXPECT_FALSE(Display(d, false).IsTouchAvailable());
}

// The bridge fills its pool from the ready event and follows the three display events.
TEST(DisplayPool, TheBridgeFollowsReadyAndDisplayEvents) {
  testing::Connected c;
  auto made = Ostrel::New({}, testing::fixedPaths(Paths{}));
  c.bridge = std::move(made.first);
  c.bridge->SetProvisioner(std::make_shared<testing::NoProvisioner>());
  auto* peer = &c.peer;
  c.bridge->SetExecuter([peer](Ostrel& bridge, const ElectronCommand& command) -> Status {
    TRY((testing::PeerExecuter{peer, true, false}(bridge, command)));
    Json displays;
    TRY(writeRecord(displays, record({screen(1, 0), screen(2, 1920)}, screen(2, 1920)), "displays"));
    (*peer)->send(Json{{"name", "app.event.ready"}, {"targetID", "app"}, {"displays", displays}});
    return Status::Ok();
  });
  ASSERT_TRUE(c.bridge->Start().ok());
  ASSERT_TRUE(c.peer);
  EXPECT_EQ(c.bridge->Displays().size(), 2u);
  ASSERT_TRUE(c.bridge->PrimaryDisplay());
  EXPECT_EQ(c.bridge->PrimaryDisplay()->ID(), 2);
  auto placed = c.bridge->NewWindowInDisplay(*c.bridge->PrimaryDisplay(), "http://127.0.0.1:1/index.html", {});
  ASSERT_TRUE(placed.ok());
  EXPECT_EQ((*placed)->options().x, 1920);
  auto first = c.bridge->Displays();
  auto one = *std::find_if(first.begin(), first.end(), [](const auto& d) { return d->ID() == 1; });

  // The bridge's own listeners were registered first, so this one runs after the pool is updated.
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  for (const char* name : {"display.event.added", "display.event.metrics.changed", "display.event.removed"}) {
    c.bridge->listen(
        name,
        [&](Event) {
          std::lock_guard lock(mu);
          ++seen;
          cv.notify_all();
          return false;
        },
        Delivery::Inline);
  }
  auto send = [&](const char* name, const EventDisplays& d) {
    Json displays;
    ASSERT_TRUE(writeRecord(displays, d, "displays").ok());
    ASSERT_TRUE(c.peer->send(Json{{"name", name}, {"targetID", "app"}, {"displays", displays}}));
  };
  auto waitFor = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLineBound, [&] { return seen >= n; });
  };

  send("display.event.added", record({screen(1, 0), screen(2, 1920), screen(3, 3840)}, screen(2, 1920)));
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(c.bridge->Displays().size(), 3u);
  send("display.event.metrics.changed", record({screen(1, 0, 1280), screen(2, 1920), screen(3, 3840)}, screen(1, 0)));
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(one->Bounds().width, 1280);
  EXPECT_TRUE(one->IsPrimary());
  send("display.event.removed", record({screen(3, 3840)}, screen(3, 3840)));
  ASSERT_TRUE(waitFor(3));
  ASSERT_EQ(c.bridge->Displays().size(), 1u);
  EXPECT_EQ(c.bridge->PrimaryDisplay()->ID(), 3);
  // An event without a record changes nothing.
  ASSERT_TRUE(c.peer->send(Json{{"name", "display.event.removed"}, {"targetID", "app"}}));
  ASSERT_TRUE(waitFor(4));
  EXPECT_EQ(c.bridge->Displays().size(), 1u);
}

// A display event right behind the ready event is not undone by the ready event's older record.
TEST(DisplayPool, ADisplayEventRightAfterReadyIsKept) {
  testing::Connected c;
  auto made = Ostrel::New({}, testing::fixedPaths(Paths{}));
  c.bridge = std::move(made.first);
  c.bridge->SetProvisioner(std::make_shared<testing::NoProvisioner>());
  std::mutex mu;
  std::condition_variable cv;
  bool changed = false;
  c.bridge->listen(
      "display.event.metrics.changed",
      [&](Event) {
        std::lock_guard lock(mu);
        changed = true;
        cv.notify_all();
        return true;
      },
      Delivery::Inline);
  auto* peer = &c.peer;
  c.bridge->SetExecuter([peer](Ostrel& bridge, const ElectronCommand& command) -> Status {
    TRY((testing::PeerExecuter{peer, true, false}(bridge, command)));
    Json before, after;
    TRY(writeRecord(before, record({screen(1, 0)}, screen(1, 0)), "displays"));
    TRY(writeRecord(after, record({screen(1, 0, 1280)}, screen(1, 0)), "displays"));
    // Both lines in one write: the reader has the second as soon as it has handled the first.
    (*peer)->sendRaw(
        dumpJson(Json{{"name", "app.event.ready"}, {"targetID", "app"}, {"displays", before}}) + "\n" +
        dumpJson(Json{{"name", "display.event.metrics.changed"}, {"targetID", "app"}, {"displays", after}}) + "\n");
    return Status::Ok();
  });
  ASSERT_TRUE(c.bridge->Start().ok());
  ASSERT_TRUE(c.peer);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLineBound, [&] { return changed; }));
  }
  auto all = c.bridge->Displays();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Bounds().width, 1280);
}

}  // namespace
}  // namespace tessor::ostrel
