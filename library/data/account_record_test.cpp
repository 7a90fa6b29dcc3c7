// The saved account record at rest: handed over at opening, protected, and unreadable without its
// key.

#include "library/data/account_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/log.h"
#include "library/data/db_fixture_test.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::signedIn;
using testing::Store;

TEST_F(Store, WithoutASavedRecordNobodyIsHandedOver) {
  testing::TempDir logDir;
  int fd = ::open((logDir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  log::global().setSinks({fd});
  log::global().setLevel(log::Level::Info);
  open();
  log::global().setLevel(log::Level::Warning);
  log::global().setSinks({1});
  ::close(fd);
  EXPECT_NE(testing::readFile(logDir / "log").find("could not get account info: record not found"), std::string::npos);
  std::lock_guard l(mu);
  EXPECT_TRUE(handedOver.empty());
}

TEST_F(Store, APlainSavedRecordIsReadAndRewrittenProtected) {
  // A store written by an older version: the record in the plain form.
  {
    kv::Options ko;
    ko.buckets = {"File", "Folder", "UploadQueueItem", "SettingsItem", "Info"};
    ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_OK(s);
    mp::Writer w;
    writeRecord(w, signedIn("PLAIN-TOKEN-c0ffee"));
    ASSERT_OK((*s)->Update([&](kv::Txn& tx) { return tx.Put("Info", mp::encodeKey("accountInfo"), w.take()); }));
  }
  ASSERT_NE(testing::readFile(dir / "db/data").find("PLAIN-TOKEN-c0ffee"), std::string::npos);
  open();
  {
    std::lock_guard l(mu);
    ASSERT_EQ(handedOver.size(), 1u);
    EXPECT_EQ(handedOver[0].Token.AccessToken, "PLAIN-TOKEN-c0ffee");
  }
  EXPECT_EQ(db->AccountInfo()->Token.AccessToken, "PLAIN-TOKEN-c0ffee");
  EXPECT_EQ(testing::readFile(dir / "db/data").find("PLAIN-TOKEN-c0ffee"), std::string::npos);
  reopen();
  EXPECT_EQ(db->AccountInfo()->Token.AccessToken, "PLAIN-TOKEN-c0ffee");
}

TEST_F(Store, ARecordThatCannotBeDecryptedMeansNoSavedRecord) {
  open();
  ASSERT_OK(db->SaveAccountInfo(signedIn()));
  ASSERT_OK(db->Close());
  db.reset();
  // The key is lost (another machine, a wiped key ring): a new key is made, the old record stays
  // unreadable and nobody is signed in from it.
  ASSERT_EQ(::unlink((dir / "config/store.key").c_str()), 0);
  open();
  EXPECT_FALSE(db->AccountInfo().ok());
  std::lock_guard l(mu);
  EXPECT_TRUE(handedOver.empty());
}

}  // namespace
}  // namespace tessor::data
