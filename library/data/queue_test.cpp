// The upload queue: its order, what taking an entry does, and resets.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>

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

// What every reader sees of an entry once it is taken, whatever follows the take: the table's
// rows run on a store holding a folder of two files whose older one was taken.
TEST_F(Store, ATakenEntryIsSeenAsTakenUntilItIsResetOrRemoved) {
  const std::string m = dir / "music";
  const std::string a = m + "/a.mp3", b = m + "/b.mp3";
  struct Case {
    const char* name;
    std::function<void()> then;
    size_t count;                   // entries counted afterwards
    std::vector<std::string> next;  // what the takes after it give, in order
    bool resetFindsA;               // whether a reset of a.mp3 finds its entry
  };
  const std::vector<Case> cases = {
      {"nothing else", [] {}, 2, {b}, true},
      {"reset of the entry", [&] { ASSERT_OK(db->ResetQueueItemStatus(a)); }, 2, {a, b}, true},
      {"reset of another entry", [&] { ASSERT_OK(db->ResetQueueItemStatus(b)); }, 2, {b}, true},
      {"reset of all", [&] { ASSERT_OK(db->ResetQueueItemsStatus()); }, 2, {a, b}, true},
      {"queued again", [&] { ASSERT_OK(db->EnqueueUploadItem(a, testing::file(a, m))); }, 2, {b}, true},
      {"close and reopen", [&] { reopen(); }, 2, {b}, true},
      {"reopen, reset of all",
       [&] {
         reopen();
         ASSERT_OK(db->ResetQueueItemsStatus());
       },
       2,
       {a, b},
       true},
      {"reopen, reset of the entry, reopen",
       [&] {
         reopen();
         ASSERT_OK(db->ResetQueueItemStatus(a));
         reopen();
       },
       2,
       {a, b},
       true},
      {"entry removed", [&] { ASSERT_OK(db->DeleteUploadItem(a)); }, 1, {b}, false},
      {"uploaded", [&] { ASSERT_OK(db->SetFileStatus(a, FileStatus::Uploaded)); }, 1, {b}, false},
      {"file removed", [&] { ASSERT_OK(db->DeleteFile(a)); }, 1, {b}, false},
      {"folder removed", [&] { ASSERT_OK(db->DeleteFolder(m)); }, 0, {}, false},
      {"failed, then walked again",
       [&] {
         ASSERT_OK(db->SetFileStatus(a, FileStatus::Error));
         scan(m);
       },
       2,
       {a, b},
       true},
      {"signed out",
       [&] {
         bus.Publish(ebus::LoggedOut);
         session->DrainEvents();
       },
       0,
       {},
       false},
      {"queue dropped", [&] { ASSERT_OK(db->DropUploadQueue()); }, 0, {}, false},
  };
  testing::writeFile(a);
  testing::writeFile(b);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (db) {
      ASSERT_OK(db->Close());
    }
    db.reset();
    std::filesystem::remove_all(dir / "db");
    open();
    scan(m);
    auto taken = db->DequeueUploadItem();
    ASSERT_OK(taken);
    ASSERT_TRUE(*taken);
    EXPECT_EQ((*taken)->Key, a);
    EXPECT_EQ((*taken)->Status, QueueStatus::Taken);
    ASSERT_NO_FATAL_FAILURE(c.then());
    EXPECT_EQ(queued(), c.count);
    std::vector<std::string> next;
    for (;;) {
      auto e = db->DequeueUploadItem();
      ASSERT_OK(e);
      if (!*e) break;
      EXPECT_EQ((*e)->Status, QueueStatus::Taken);
      next.push_back((*e)->Key);
    }
    EXPECT_EQ(next, c.next);
    Status reset = db->ResetQueueItemStatus(a);
    EXPECT_EQ(reset.ok(), c.resetFindsA) << (reset.ok() ? "" : reset.error().message());
    if (!reset.ok()) {
      EXPECT_TRUE(kv::isNotFound(reset.error())) << reset.error().message();
    }
  }
}

// A take changes nothing in the file: a commit per take would cost the pipeline a disk flush per
// file, and the mark is not needed after the process ends.
TEST_F(Store, TakingAnEntryWritesNothing) {
  open();
  for (const char* p : {"/m/a", "/m/b"}) ASSERT_OK(db->EnqueueUploadItem(p, testing::file(p)));
  auto bytes = [&] {
    std::ifstream in(dir / "db/data", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  auto e = db->DequeueUploadItem();
  ASSERT_OK(e);
  ASSERT_TRUE(*e);
  ASSERT_OK(db->ResetQueueItemStatus("/m/a"));
  EXPECT_TRUE(bytes() == before) << "the file changed";
}

// Takes race with resets, removals and new entries. However they interleave, every entry handed
// out is one that was queued and not yet removed for good, and once everything is reset each
// entry still stored is taken exactly once.
TEST_F(Store, TakesRacingWithResetsAndRemovalsKeepTheQueueWhole) {
  open();
  constexpr int kFirst = 300, kLater = 300;
  auto key = [](int i) { return "/m/" + std::to_string(10000 + i); };
  for (int i = 0; i < kFirst; ++i) ASSERT_OK(db->EnqueueUploadItem(key(i), testing::file(key(i))));
  std::atomic<bool> bad{false};
  std::vector<std::string> failures;
  std::mutex failuresMu;
  auto fail = [&](std::string what) {
    std::lock_guard l(failuresMu);
    failures.push_back(std::move(what));
    bad = true;
  };
  // Entries numbered below kFirst whose number is a multiple of 3 are removed for good.
  auto removed = [](int i) { return i < kFirst && i % 3 == 0; };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&] {
        for (int n = 0; n < 600; ++n) {
          auto e = db->DequeueUploadItem();
          if (!e.ok()) return fail(e.error().message());
          if (!*e) continue;
          if ((*e)->Status != QueueStatus::Taken) fail("handed out as waiting: " + (*e)->Key);
          int i = std::stoi((*e)->Key.substr(3)) - 10000;
          if (i < 0 || i >= kFirst + kLater) fail("never queued: " + (*e)->Key);
        }
      });
    threads.emplace_back([&] {
      for (int n = 0; n < 60; ++n) {
        if (Status st = db->ResetQueueItemsStatus(); !st.ok()) return fail(st.error().message());
        Status one = db->ResetQueueItemStatus(key((n * 7) % kFirst));
        if (!one.ok() && !kv::isNotFound(one.error())) return fail(one.error().message());
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kFirst; i += 3) {
        Status st = i % 2 ? db->DeleteUploadItem(key(i)) : db->SetFileStatus(key(i), FileStatus::Uploaded);
        if (!st.ok()) return fail(st.error().message());
      }
    });
    threads.emplace_back([&] {
      for (int i = kFirst; i < kFirst + kLater; ++i)
        if (Status st = db->EnqueueUploadItem(key(i), testing::file(key(i))); !st.ok())
          return fail(st.error().message());
    });
  }
  ASSERT_FALSE(bad) << ::testing::PrintToString(failures);
  ASSERT_OK(db->ResetQueueItemsStatus());
  std::set<std::string> want, got;
  for (int i = 0; i < kFirst + kLater; ++i)
    if (!removed(i)) want.insert(key(i));
  for (;;) {
    auto e = db->DequeueUploadItem();
    ASSERT_OK(e);
    if (!*e) break;
    EXPECT_TRUE(got.insert((*e)->Key).second) << "taken twice: " << (*e)->Key;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(queued(), want.size());
}

// A queue large enough that the opening reads it in two halves: the takes give every waiting
// entry in creation order across both halves, whatever the key order, and entries stored as
// taken only after the reset.
TEST_F(Store, ALargeQueueOpensInCreationOrder) {
  constexpr int kEntries = 9000;
  const TimePoint t0 = TimePoint(std::chrono::seconds(1700000000));
  // Creation order runs against key order, with runs of equal times.
  auto key = [](int i) { return "/m/" + std::to_string(100000 + i); };
  auto created = [&](int i) { return t0 + std::chrono::microseconds((kEntries - i) / 3); };
  auto storedTaken = [](int i) { return i % 1000 == 7; };
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  {
    kv::Options ko;
    ko.buckets = {"UploadQueueItem"};
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_OK(s);
    ASSERT_OK((*s)->Update([&](kv::Txn& tx) -> Status {
      for (int i = 0; i < kEntries; ++i) {
        UploadQueueItem item{key(i), storedTaken(i) ? QueueStatus::Taken : QueueStatus::Waiting, created(i),
                             testing::file(key(i))};
        TRY(tx.Put("UploadQueueItem", mp::encodeKey(key(i)), encode(item)));
      }
      return Status::Ok();
    }));
  }
  open();
  auto takeAll = [&] {
    std::vector<std::pair<TimePoint, std::string>> got;
    for (;;) {
      auto e = db->DequeueUploadItem();
      EXPECT_OK(e);
      if (!e.ok() || !*e) break;
      got.emplace_back((*e)->CreatedAt, (*e)->Key);
    }
    return got;
  };
  std::vector<std::pair<TimePoint, std::string>> waiting, all;
  for (int i = 0; i < kEntries; ++i) {
    all.emplace_back(created(i), key(i));
    if (!storedTaken(i)) waiting.emplace_back(created(i), key(i));
  }
  std::sort(waiting.begin(), waiting.end());
  std::sort(all.begin(), all.end());
  auto first = takeAll();
  EXPECT_TRUE(first == waiting) << first.size() << " taken of " << waiting.size();
  ASSERT_OK(db->ResetQueueItemsStatus());
  auto second = takeAll();
  EXPECT_TRUE(second == all) << second.size() << " taken of " << all.size();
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

// Two halves ordered apart and merged, as the opening reads a large queue, give the order of the
// whole; an entry both halves hold is kept once.
TEST(QueueIndexTest, MergedHalvesKeepTheOrderOfTheWhole) {
  using TP = QueueIndex::TimePoint;
  std::mt19937 rng(11);
  QueueIndex front, back;
  std::set<std::pair<int64_t, std::string>> model;
  for (int i = 0; i < 4000; ++i) {
    const int64_t t = static_cast<int64_t>(rng() % 1500);
    const std::string key = "/m/" + std::to_string(i);
    (i % 2 ? front : back).addUnordered(TP(std::chrono::microseconds(t)), key);
    model.emplace(t, key);
  }
  front.addUnordered(TP(std::chrono::microseconds(7)), "/both");
  back.addUnordered(TP(std::chrono::microseconds(7)), "/both");
  model.emplace(7, "/both");
  front.order();
  back.order();
  // The front has been taken from already.
  auto gone = front.oldest();
  front.remove(gone->first, gone->second);
  model.erase(
      {std::chrono::duration_cast<std::chrono::microseconds>(gone->first.time_since_epoch()).count(), gone->second});
  front.merge(std::move(back));
  EXPECT_EQ(back.size(), 0u);
  ASSERT_EQ(front.size(), model.size());
  for (const auto& [t, k] : model) {
    auto o = front.oldest();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->first, TP(std::chrono::microseconds(t)));
    EXPECT_EQ(o->second, k);
    front.remove(o->first, o->second);
  }
}

}  // namespace
}  // namespace tessor::data
