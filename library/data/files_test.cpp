// The recorded files and folders: status changes, removals and the folder match.

#include <gtest/gtest.h>

#include "library/data/codec.h"
#include "library/data/db_fixture_test.h"
#include "library/data/kv.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::file;
using testing::Store;

TEST_F(Store, UploadedRemovesTheQueueEntryEvenWithoutAFileRecord) {
  open();
  ASSERT_OK(db->EnqueueUploadItem("/m/x.mp3", file("/m/x.mp3")));
  EXPECT_OK(db->SetFileStatus("/m/x.mp3", FileStatus::Uploaded));
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(db->DequeueUploadItem()->has_value());
}

TEST_F(Store, FileStatusChangesAndRemovals) {
  open();
  testing::writeFile(dir / "music/a.mp3");
  testing::writeFile(dir / "music/b.mp3");
  testing::writeFile(dir / "music live/c.mp3");
  scan(dir / "music");
  scan(dir / "music live");
  EXPECT_EQ(queued(), 3u);

  // Error keeps the queue entry; uploaded removes it.
  ASSERT_OK(db->SetFileStatus(dir / "music/a.mp3", FileStatus::Error));
  EXPECT_EQ(db->GetFile(dir / "music/a.mp3")->Status, FileStatus::Error);
  EXPECT_EQ(queued(), 3u);
  ASSERT_OK(db->SetFileStatus(dir / "music/b.mp3", FileStatus::Uploaded));
  EXPECT_EQ(queued(), 2u);

  // Removing what is not there.
  EXPECT_OK(db->DeleteFile(dir / "music/none.mp3"));
  Status unknown = db->DeleteFolder(dir / "nowhere");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "record not found");
  EXPECT_EQ(db->Files()->size(), 3u);

  // Removing /music leaves /music live alone.
  ASSERT_OK(db->DeleteFolder(dir / "music"));
  EXPECT_EQ(paths(db->Files()), (std::vector<std::string>{dir / "music live/c.mp3"}));
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(db->Folders()->size(), 1u);

  ASSERT_OK(db->DeleteFile(dir / "music live/c.mp3"));
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(db->Files()->empty());
}

TEST_F(Store, FolderFilesUsesTheFolderMatch) {
  open();
  testing::writeFile(dir / "m/a.mp3");
  testing::writeFile(dir / "m/sub/b.mp3");
  testing::writeFile(dir / "m live/c.mp3");
  testing::writeFile(dir / "m.x/d.mp3");
  testing::writeFile(dir / "mAx/e.mp3");
  testing::writeFile(dir / "[m]* (1)/f.mp3");
  testing::writeFile(dir / "m\xff\xfe/g.mp3");
  for (const char* f : {"m", "m live", "m.x", "mAx", "[m]* (1)", "m\xff\xfe"}) scan(dir / f);
  EXPECT_EQ(paths(db->FolderFiles(dir / "m")), (std::vector<std::string>{dir / "m/a.mp3", dir / "m/sub/b.mp3"}));
  EXPECT_EQ(paths(db->FolderFiles(dir / "m.x")), (std::vector<std::string>{dir / "m.x/d.mp3"}));
  EXPECT_EQ(paths(db->FolderFiles(dir / "[m]* (1)")), (std::vector<std::string>{dir / "[m]* (1)/f.mp3"}));
  EXPECT_EQ(paths(db->FolderFiles(dir / "m\xff\xfe")), (std::vector<std::string>{dir / "m\xff\xfe/g.mp3"}));
  // A folder path ending with a separator takes everything below it.
  EXPECT_EQ(db->FolderFiles(dir.path() + "/")->size(), 7u);
  EXPECT_EQ(db->FolderFiles("/")->size(), 7u);
  // Removing a folder with pattern characters removes exactly its own files.
  ASSERT_OK(db->DeleteFolder(dir / "[m]* (1)"));
  EXPECT_EQ(db->Files()->size(), 6u);
  EXPECT_EQ(queued(), 6u);
  // Names that are not UTF-8 still reach the window, with replacement characters.
  auto listed = run("data.files", {{"folder", dir / "m\xff\xfe"}});
  ASSERT_OK(listed);
  EXPECT_NE(dumpJson(**listed).find("\xef\xbf\xbd"), std::string::npos);
  ASSERT_OK(db->DropFolders());
  EXPECT_TRUE(db->Files()->empty());
  EXPECT_TRUE(db->Folders()->empty());
  EXPECT_EQ(queued(), 0u);
}

// A folder's files a batch at a time are FolderFiles' files in its order, each batch from at most
// checkBatch records read; a record that cannot be read fails the call before any file is handed
// over, and the receiver's failure ends it.
TEST_F(Store, FolderFilesInBatchesHandsOverTheFolderMatchesAFewAtATime) {
  Options o = options();
  o.checkBatch = 3;
  open(o);
  for (int i = 0; i < 10; ++i) testing::writeFile(dir / ("m/" + std::to_string(i) + ".mp3"));
  for (int i = 0; i < 4; ++i) testing::writeFile(dir / ("m live/" + std::to_string(i) + ".mp3"));
  scan(dir / "m");
  scan(dir / "m live");
  auto whole = db->FolderFiles(dir / "m");
  ASSERT_OK(whole);
  ASSERT_EQ(whole->size(), 10u);

  std::vector<std::string> handed;
  size_t batches = 0;
  ASSERT_OK(db->FolderFilesInBatches(dir / "m", [&](std::vector<File>& files) -> Status {
    ++batches;
    EXPECT_LE(files.size(), 3u);
    for (const File& f : files) handed.push_back(f.Path);
    return Status::Ok();
  }));
  EXPECT_EQ(handed, paths(whole));
  EXPECT_GE(batches, 4u);

  // The receiver's failure ends the listing at once.
  batches = 0;
  Status refused = db->FolderFilesInBatches(dir / "m", [&](std::vector<File>&) -> Status {
    ++batches;
    return Error("the window is gone");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the window is gone");
  EXPECT_EQ(batches, 1u);

  // A damaged record read after the first batch, as its longer key sorts last.
  dropParts();
  ASSERT_OK(db->Close());
  db.reset();
  {
    kv::Options ko;
    ko.buckets = {"File"};
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_OK(s);
    ASSERT_OK((*s)->Update([&](kv::Txn& tx) {
      return tx.Put("File", mp::encodeKey(dir / ("m/" + std::string(60, 'z') + ".mp3")), "\xc1\xc1");
    }));
  }
  open(o);
  auto failed = db->FolderFiles(dir / "m");
  ASSERT_FALSE(failed.ok());
  handed.clear();
  Status damaged = db->FolderFilesInBatches(dir / "m", [&](std::vector<File>& files) -> Status {
    for (const File& f : files) handed.push_back(f.Path);
    return Status::Ok();
  });
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message(), failed.error().message());
  EXPECT_TRUE(handed.empty());
}

}  // namespace
}  // namespace tessor::data
