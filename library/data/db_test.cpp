// Opening the store: its directory and file, the lock, damaged files, the service API, and the
// process-wide store that ends the process when it cannot open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/log.h"
#include "library/data/db_fixture_test.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::Store;
using namespace std::string_literals;

TEST_F(Store, MakesItsDirectoryAndFilePrivate) {
  open();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "db/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, ALockedStoreFailsToOpenAfterTheWait) {
  open();
  auto fake = std::make_shared<testing::FakeClock>();
  Options o = options();
  o.clock = fake;
  auto second = DB::Open(dir / "db", o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "could not open db file: timeout");
  EXPECT_EQ(fake->slept(), std::chrono::seconds(5));
}

TEST_F(Store, DamagedStoresAreRefusedAtOpening) {
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  testing::writeFile(dir / "db/data", std::string(10000, '\x42'));
  auto r = DB::Open(dir / "db", options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("could not open db file: ", 0), 0u) << r.error().message();

  // A store of the program's own whose pages were overwritten with random bytes: LMDB, left to
  // itself, reads past the file's end.
  testing::writeFile(dir / "db/data",
                     testing::readFile(TESSOR_SOURCE_DIR "/library/data/testdata/store-random-pages.data"));
  auto random = DB::Open(dir / "db", options());
  ASSERT_FALSE(random.ok());
  EXPECT_EQ(random.error().message().rfind("could not open db file: ", 0), 0u) << random.error().message();
  EXPECT_TRUE(kv::isDamaged(random.error())) << random.error().message();

  // A sound file holding a queue entry that is not MessagePack: the opening reads every entry
  // for the queue's index.
  ASSERT_EQ(::unlink((dir / "db/data").c_str()), 0);
  {
    kv::Options ko;
    ko.buckets = {"UploadQueueItem"};
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_OK(s);
    ASSERT_OK((*s)->Update([](kv::Txn& tx) { return tx.Put("UploadQueueItem", mp::encodeKey("/m/a"), "\xc1\xc1"s); }));
  }
  auto d = DB::Open(dir / "db", options());
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("bucket UploadQueueItem: damaged record"), std::string::npos)
      << d.error().message();
}

// Other damaged records are found by the check that follows the opening: reported and logged,
// while the rest of the store works and reading the record itself fails.
TEST_F(Store, ADamagedRecordIsReportedOnceTheStoreIsOpen) {
  UploadQueueItem whole{"/m/b", QueueStatus::Waiting, TimePoint(std::chrono::seconds(1700000000)),
                        testing::file("/m/b")};
  std::string cut = encode(
      UploadQueueItem{"/m/a", QueueStatus::Waiting, whole.CreatedAt - std::chrono::seconds(1), testing::file("/m/a")});
  cut.resize(cut.size() - 3);
  struct Case {
    const char* name;
    std::string bucket, key, value;
    std::string found;  // in the report
  };
  const std::vector<Case> cases = {
      {"a file record", "File", "/m/x", "\xc1\xc1"s, "bucket File: damaged record"},
      {"a folder record", "Folder", "/m", "\x92\x01"s, "bucket Folder: damaged record"},
      {"a queue entry cut short after its time", "UploadQueueItem", "/m/a", cut,
       "bucket UploadQueueItem: damaged record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (db) {
      ASSERT_OK(db->Close());
    }
    db.reset();
    std::filesystem::remove_all(dir / "db");
    {
      std::lock_guard l(mu);
      reports.clear();
    }
    ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
    {
      kv::Options ko;
      ko.buckets = {"File", "Folder", "UploadQueueItem"};
      auto s = kv::Store::Open(dir / "db/data", ko);
      ASSERT_OK(s);
      ASSERT_OK((*s)->Update([&](kv::Txn& tx) -> Status {
        TRY(tx.Put(c.bucket, mp::encodeKey(c.key), c.value));
        return tx.Put("UploadQueueItem", mp::encodeKey("/m/b"), encode(whole));
      }));
    }
    testing::LogCapture log(dir);
    ASSERT_TRUE(open());
    db->WaitForCheck();
    auto seen = reportsSeen();
    ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0].rfind("db file holds 1 damaged record: " + c.found, 0), 0u) << seen[0];
    EXPECT_NE(log.text().find("level=error"), std::string::npos) << log.text();

    // The record itself reads as damaged; the rest does not.
    if (c.bucket == "File") {
      EXPECT_FALSE(db->Files().ok());
    } else if (c.bucket == "Folder") {
      EXPECT_FALSE(db->Folders().ok());
    }
    auto first = db->DequeueUploadItem();
    if (c.bucket == "UploadQueueItem") {
      // The damaged entry cannot be handed out; the take after it goes on with the next.
      ASSERT_FALSE(first.ok());
      EXPECT_NE(first.error().message().find(c.found), std::string::npos) << first.error().message();
      first = db->DequeueUploadItem();
    }
    ASSERT_OK(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->Key, "/m/b");
  }
}

// A settings record found by fuzzing the codec: its value is a map keyed by a map whose text is
// not UTF-8. It once ended every start with an uncaught exception.

// The check reads the records in batches, each in a transaction of its own: damaged records on
// either side of a batch's end, and one in a last batch of its own, are all found, each once.
TEST_F(Store, TheCheckFindsEveryDamagedRecordAcrossItsBatches) {
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  {
    kv::Options ko;
    ko.buckets = {"File"};
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_OK(s);
    ASSERT_OK((*s)->Update([&](kv::Txn& tx) -> Status {
      for (int i = 0; i < 7; ++i) {
        const std::string path = "/m/" + std::to_string(i);
        const bool damaged = i == 1 || i == 2 || i == 6;
        TRY(tx.Put("File", mp::encodeKey(path), damaged ? "\xc1\xc1"s : encode(testing::file(path))));
      }
      return Status::Ok();
    }));
  }
  Options o = options();
  o.checkBatch = 2;
  ASSERT_TRUE(open(o));
  db->WaitForCheck();
  auto seen = reportsSeen();
  ASSERT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0].rfind("db file holds 3 damaged records: bucket File: damaged record", 0), 0u) << seen[0];
}
TEST_F(Store, ASettingKeyedByTextThatIsNotUtf8DoesNotStopTheOpening) {
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  const std::string value =
      "\x82\xa4Name\xa4name\xa5Value\x82\xa4name\xa5Value\x82\xa4\x99\x00\x01\x00\x00\x02\x00\x00"s;
  {
    kv::Options ko;
    ko.buckets = {"SettingsItem"};
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_OK(s);
    ASSERT_OK((*s)->Update([&](kv::Txn& tx) { return tx.Put("SettingsItem", mp::encodeKey("name"), value); }));
  }
  Result<std::shared_ptr<DB>> r = Error("not opened");
  ASSERT_NO_THROW(r = DB::Open(dir / "db", options()));
  ASSERT_OK(r);
  db = *r;
  makeParts();
  rpc::CmdResult settings = Error("not run");
  ASSERT_NO_THROW(settings = run("data.settings"));
  ASSERT_OK(settings);
  ASSERT_EQ((*settings)->size(), 1u);
  EXPECT_EQ((**settings)[0]["name"], "name");
  EXPECT_EQ((**settings)[0]["value"]["name"], "Value");
}

// The store is only a store: it opens, records a folder and walks it with no service, no account
// holder and no one subscribed to sign-ins.
TEST(StoreAlone, OpensAndKeepsAFolderWithoutAnyService) {
  testing::TempDir dir;
  testing::writeFile(dir / "music/a.mp3");
  ebus::Bus bus;
  Options o;
  o.bus = &bus;
  o.captureError = [](const Error& e) { ADD_FAILURE() << e.message(); };
  secret::UserKeyStoreOptions ko;
  ko.keyFile = dir / "store.key";
  ko.useSecretService = false;
  o.keys = secret::NewUserKeyStore(ko);
  auto db = DB::Open(dir / "db", std::move(o));
  ASSERT_OK(db);
  ASSERT_OK((*db)->AddFolder(Folder{dir / "music/", "", "Mix", std::chrono::system_clock::now(), true, true}));
  (*db)->WaitForWalks();
  auto folder = (*db)->GetFolder(dir / "music");
  ASSERT_OK(folder);
  ASSERT_TRUE(folder->has_value());
  EXPECT_EQ((*folder)->Path, dir / "music");
  EXPECT_EQ((*folder)->PlaylistName, "Mix");
  EXPECT_TRUE((*folder)->CueIsPriority);
  EXPECT_TRUE((*folder)->IsScanned);
  EXPECT_EQ((*db)->GetFile(dir / "music/a.mp3")->RootDir, dir / "music");
  EXPECT_EQ(*(*db)->UploadItemsCount(), 1u);
  EXPECT_FALSE((*db)->GetFolder(dir / "other")->has_value());
  // A folder recorded already keeps its record and is only walked again.
  ASSERT_OK((*db)->AddFolder(Folder{dir / "music", "", "Other", std::chrono::system_clock::now(), false, false}));
  (*db)->WaitForWalks();
  auto again = (*db)->GetFolder(dir / "music");
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ((*again)->PlaylistName, "Mix");
  EXPECT_TRUE((*again)->CueIsPriority);
  EXPECT_EQ(*(*db)->UploadItemsCount(), 1u);
  EXPECT_OK((*db)->Close());
}

}  // namespace
}  // namespace tessor::data
