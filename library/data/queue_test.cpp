// The upload queue: its order, what taking an entry does, and resets.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "library/data/db_fixture_test.h"
#include "library/data/queue_index.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::file;
using testing::Store;

TEST_F(Store, EnqueueLeavesAnExistingEntryAsItIs) {
  open();
  ASSERT_OK(db->EnqueueUploadItem("/music/a.mp3", file("/music/a.mp3")));
  auto first = db->DequeueUploadItem();
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  ASSERT_OK(db->EnqueueUploadItem("/music/a.mp3", file("/music/a.mp3", "/other")));
  EXPECT_EQ(queued(), 1u);
  // Still taken, so nothing waits.
  auto none = db->DequeueUploadItem();
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_OK(db->ResetQueueItemStatus("/music/a.mp3"));
  auto again = db->DequeueUploadItem();
  ASSERT_OK(again);
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->CreatedAt, (*first)->CreatedAt);
  EXPECT_EQ((*again)->Data.RootDir, "/music");
}

TEST_F(Store, DequeueTakesTheOldestWaitingEntryAndMarksItTaken) {
  open();
  for (const char* p : {"/m/c", "/m/a", "/m/b"}) ASSERT_OK(db->EnqueueUploadItem(p, file(p)));
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto e = db->DequeueUploadItem();
    ASSERT_OK(e);
    ASSERT_TRUE(*e);
    EXPECT_EQ((*e)->Status, QueueStatus::Taken);
    order.push_back((*e)->Key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/m/c", "/m/a", "/m/b"}));
  auto none = db->DequeueUploadItem();
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(queued(), 3u);

  // Taken entries come back waiting, in their old order, also after the store reopens.
  ASSERT_OK(db->ResetQueueItemsStatus());
  reopen();
  auto first = db->DequeueUploadItem();
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->Key, "/m/c");
  EXPECT_FALSE(db->ResetQueueItemStatus("/m/none").ok());

  ASSERT_OK(db->DeleteUploadItem("/m/a"));
  auto next = db->DequeueUploadItem();
  ASSERT_OK(next);
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->Key, "/m/b");
  ASSERT_OK(db->DropUploadQueue());
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(db->DequeueUploadItem()->has_value());
}

// The index against a plain ordered set, over a long run of the changes the store makes: new
// entries (mostly the newest), the oldest taken, entries deleted or made waiting again anywhere,
// repeats, and clears.
TEST(QueueIndexTest, KeepsTheOrderOfAnOrderedSet) {
  using TP = QueueIndex::TimePoint;
  QueueIndex index;
  std::set<std::pair<int64_t, std::string>> model;
  std::mt19937 rng(7);
  int64_t now = 1000;
  auto at = [](int64_t us) { return TP(std::chrono::microseconds(us)); };
  // As the opening fills it: in key order, repeats among them.
  for (int i = 0; i < 3000; ++i) {
    int64_t t = static_cast<int64_t>(rng() % 900);
    std::string key = "/start/" + std::to_string(rng() % 2000);
    index.addUnordered(at(t), key);
    model.emplace(t, key);
  }
  index.order();
  auto pick = [&] {
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    return *it;
  };
  for (int step = 0; step < 20000; ++step) {
    const unsigned r = rng() % 100;
    if (r < 40) {
      // Equal times are ordered by key.
      if (rng() % 4 != 0) now += 1;
      std::string key = "/music/" + std::to_string(rng() % 5000) + (rng() % 2 ? ".flac" : ".mp3");
      index.add(at(now), key);
      model.emplace(now, key);
    } else if (r < 70) {
      if (auto o = index.oldest()) {
        index.remove(o->first, o->second);
        model.erase(model.begin());
      }
    } else if (r < 85 && !model.empty()) {
      auto [t, k] = pick();
      index.remove(at(t), k);
      model.erase({t, k});
    } else if (r < 95) {
      // Back in the middle, or before every entry; and one already there.
      int64_t t = model.empty() ? now : std::max<int64_t>(0, model.begin()->first - 1 - rng() % 50);
      std::string key = "/back/" + std::to_string(rng() % 100);
      index.add(at(t), key);
      model.emplace(t, key);
      if (!model.empty()) {
        auto [t2, k2] = pick();
        index.add(at(t2), k2);
      }
    } else if (r < 97) {
      index.remove(at(now + 5), "/never");  // absent: nothing changes
    } else if (rng() % 40 == 0) {
      index.clear();
      model.clear();
    }
    ASSERT_EQ(index.size(), model.size()) << "step " << step;
    auto o = index.oldest();
    ASSERT_EQ(o.has_value(), !model.empty()) << "step " << step;
    if (o) {
      ASSERT_EQ(o->first, at(model.begin()->first)) << "step " << step;
      ASSERT_EQ(o->second, model.begin()->second) << "step " << step;
    }
  }
  // Emptied from the front, it gives every entry in order.
  for (const auto& [t, k] : model) {
    auto o = index.oldest();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->first, at(t));
    EXPECT_EQ(o->second, k);
    index.remove(o->first, o->second);
  }
  EXPECT_FALSE(index.oldest());
}

}  // namespace
}  // namespace tessor::data
