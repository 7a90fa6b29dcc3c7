// The upload queue: its order, what taking an entry does, and resets.

#include <gtest/gtest.h>

#include "library/data/db_fixture_test.h"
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

}  // namespace
}  // namespace tessor::data
