#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "library/data/account_record.h"
#include "library/data/store_fixture_test.h"
#include "library/data/table.h"

namespace tessor::data {
namespace {

using testing::file;
using testing::StoreTest;
using namespace std::string_literals;

account::Info signedIn(const std::string& token = "ACCESS-TOKEN-7f3a9c") {
  account::Info i;
  i.UserID = "5f1e0c9a2b3d4e5f60718293";
  i.Email = "ann@example.org";
  i.FirstName = "Ann";
  i.CloudToken = "CLOUD-TOKEN-51d2";
  i.Servers = {"https://c1.example.org"};
  i.Token.AccessToken = token;
  i.Token.TokenType = "Bearer";
  i.Token.RefreshToken = "REFRESH-TOKEN-88e1";
  return i;
}

class Store : public StoreTest {
 protected:
  // Walks a folder to the end; the files it records are pending with waiting queue entries.
  void scan(const std::string& folder) {
    ASSERT_TRUE(db->AddFolder(folder, false, "", false).ok());
    db->WaitForWalks();
  }
  std::vector<std::string> paths(const Result<std::vector<File>>& files) {
    std::vector<std::string> out;
    for (const auto& f : *files) out.push_back(f.Path);
    return out;
  }
  size_t queued() { return *db->UploadItemsCount(); }
  void signIn(const account::Info& info) {
    {
      std::lock_guard l(mu);
      holder = info;
    }
    bus.Publish(ebus::LoggedIn, info);
  }
};

TEST_F(Store, MakesItsDirectoryAndFilePrivate) {
  open();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "db/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Store, EnqueueLeavesAnExistingEntryAsItIs) {
  open();
  ASSERT_TRUE(db->EnqueueUploadItem("/music/a.mp3", file("/music/a.mp3")).ok());
  auto first = db->DequeueUploadItem();
  ASSERT_TRUE(first.ok() && *first);
  ASSERT_TRUE(db->EnqueueUploadItem("/music/a.mp3", file("/music/a.mp3", "/other")).ok());
  EXPECT_EQ(queued(), 1u);
  // Still taken, so nothing waits.
  auto none = db->DequeueUploadItem();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db->ResetQueueItemStatus("/music/a.mp3").ok());
  auto again = db->DequeueUploadItem();
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ((*again)->CreatedAt, (*first)->CreatedAt);
  EXPECT_EQ((*again)->Data.RootDir, "/music");
}

TEST_F(Store, DequeueTakesTheOldestWaitingEntryAndMarksItTaken) {
  open();
  for (const char* p : {"/m/c", "/m/a", "/m/b"}) ASSERT_TRUE(db->EnqueueUploadItem(p, file(p)).ok());
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto e = db->DequeueUploadItem();
    ASSERT_TRUE(e.ok() && *e);
    EXPECT_EQ((*e)->Status, QueueStatus::Taken);
    order.push_back((*e)->Key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/m/c", "/m/a", "/m/b"}));
  auto none = db->DequeueUploadItem();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(queued(), 3u);

  // Taken entries come back waiting, in their old order, also after the store reopens.
  ASSERT_TRUE(db->ResetQueueItemsStatus().ok());
  reopen();
  auto first = db->DequeueUploadItem();
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->Key, "/m/c");
  EXPECT_FALSE(db->ResetQueueItemStatus("/m/none").ok());

  ASSERT_TRUE(db->DeleteUploadItem("/m/a").ok());
  auto next = db->DequeueUploadItem();
  ASSERT_TRUE(next.ok() && *next);
  EXPECT_EQ((*next)->Key, "/m/b");
  ASSERT_TRUE(db->DropUploadQueue().ok());
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(db->DequeueUploadItem()->has_value());
}

TEST_F(Store, UploadedRemovesTheQueueEntryEvenWithoutAFileRecord) {
  open();
  ASSERT_TRUE(db->EnqueueUploadItem("/m/x.mp3", file("/m/x.mp3")).ok());
  EXPECT_TRUE(db->SetFileStatus("/m/x.mp3", FileStatus::Uploaded).ok());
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
  ASSERT_TRUE(db->SetFileStatus(dir / "music/a.mp3", FileStatus::Error).ok());
  EXPECT_EQ(db->GetFile(dir / "music/a.mp3")->Status, FileStatus::Error);
  EXPECT_EQ(queued(), 3u);
  ASSERT_TRUE(db->SetFileStatus(dir / "music/b.mp3", FileStatus::Uploaded).ok());
  EXPECT_EQ(queued(), 2u);

  // Removing what is not there.
  EXPECT_TRUE(db->DeleteFile(dir / "music/none.mp3").ok());
  Status unknown = db->DeleteFolder(dir / "nowhere");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "record not found");
  EXPECT_EQ(db->Files()->size(), 3u);

  // Removing /music leaves /music live alone.
  ASSERT_TRUE(db->DeleteFolder(dir / "music").ok());
  EXPECT_EQ(paths(db->Files()), (std::vector<std::string>{dir / "music live/c.mp3"}));
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(db->Folders()->size(), 1u);

  ASSERT_TRUE(db->DeleteFile(dir / "music live/c.mp3").ok());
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
  ASSERT_TRUE(db->DeleteFolder(dir / "[m]* (1)").ok());
  EXPECT_EQ(db->Files()->size(), 6u);
  EXPECT_EQ(queued(), 6u);
  // Names that are not UTF-8 still reach the window, with replacement characters.
  auto listed = run("data.files", {{"folder", dir / "m\xff\xfe"}});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(dumpJson(**listed).find("\xef\xbf\xbd"), std::string::npos);
  ASSERT_TRUE(db->DropFolders().ok());
  EXPECT_TRUE(db->Files()->empty());
  EXPECT_TRUE(db->Folders()->empty());
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Store, SignInSavesTheRecordProtectedAndLoadsSettings) {
  ::settings::v1::SettingsList list;
  auto* b = list.add_items();
  b->set_name("autostart");
  b->set_boolvalue(true);
  auto* s = list.add_items();
  s->set_name("lang");
  s->set_stringvalue("de");
  auto* n = list.add_items();
  n->set_name("workers");
  n->set_intvalue(3);
  list.add_items()->set_name("empty");
  api->listResult = list;
  open();

  account::Info info = signedIn();
  signIn(info);
  db->DrainEvents();

  auto settings = db->Settings();
  std::map<std::string, Json> byName;
  for (const auto& item : *settings) byName[item.Name] = item.Value;
  EXPECT_EQ(byName["autostart"], Json(true));
  EXPECT_EQ(byName["lang"], Json("de"));
  EXPECT_EQ(byName["workers"], Json(3));
  EXPECT_TRUE(byName["empty"].is_null());
  {
    std::lock_guard l(api->mu);
    ASSERT_EQ(api->listRequests.size(), 1u);
    EXPECT_EQ(api->listRequests[0].appid(), "tessoruploader");
    ASSERT_TRUE(api->contexts[0].deadline().has_value());
    EXPECT_EQ(api->contexts[0].value("grpc-metadata:authorization"), "bearer ACCESS-TOKEN-7f3a9c");
  }
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(users.empty());
    EXPECT_EQ(users.back().email, "ann@example.org");
    EXPECT_EQ(users.back().id, info.UserID);
    EXPECT_EQ(users.back().ipAddress, "203.0.113.7");
  }
  auto saved = db->AccountInfo();
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->Token.AccessToken, info.Token.AccessToken);
  EXPECT_EQ(saved->Servers, info.Servers);

  // None of the record's secrets can be found in the file.
  ASSERT_TRUE(db->Close().ok());
  std::string bytes = testing::readFile(dir / "db/data");
  for (const char* secret : {"ACCESS-TOKEN-7f3a9c", "REFRESH-TOKEN-88e1", "CLOUD-TOKEN-51d2", "ann@example.org"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

  // The next start hands the saved record to the account holder.
  db.reset();
  open();
  std::lock_guard l(mu);
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(handedOver[0].Token.AccessToken, info.Token.AccessToken);
  EXPECT_EQ(handedOver[0].Email, info.Email);
}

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

TEST_F(Store, ALoggedInNoLongerCurrentIsNotSaved) {
  open();
  account::Info info = signedIn();
  // The holder has signed out again before the store got the event.
  bus.Publish(ebus::LoggedIn, info);
  db->DrainEvents();
  EXPECT_FALSE(db->AccountInfo().ok());
  std::lock_guard l(api->mu);
  EXPECT_TRUE(api->listRequests.empty());
}

TEST_F(Store, ALoggedInWithoutARecordIsReported) {
  open();
  bus.Publish(ebus::LoggedIn, std::string("not a record"));
  db->DrainEvents();
  auto r = reportsSeen();
  ASSERT_FALSE(r.empty());
  EXPECT_NE(r[0].find("LoggedIn"), std::string::npos);
  EXPECT_FALSE(db->AccountInfo().ok());
}

TEST_F(Store, UnauthenticatedSettingsAskForSignOut) {
  api->listResult = Error("rpc error: code = Unauthenticated desc = token expired", ErrorDomain::Grpc, 16);
  open();
  signIn(signedIn());
  db->DrainEvents();
  EXPECT_EQ(rec.count(ebus::LogoutRequested), 1u);
  auto r = reportsSeen();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "could not get app settings: rpc error: code = Unauthenticated desc = token expired");
  // The record itself was saved before the settings were asked for.
  EXPECT_TRUE(db->AccountInfo().ok());
}

TEST_F(Store, SignOutDropsEverythingButTheSettings) {
  open();
  testing::writeFile(dir / "music/a.mp3");
  scan(dir / "music");
  ASSERT_TRUE(db->SetSettingsItem("lang", "de").ok());
  account::Info info = signedIn();
  signIn(info);
  db->DrainEvents();
  ASSERT_TRUE(db->AccountInfo().ok());

  bus.Publish(ebus::LoggedOut, info);
  db->DrainEvents();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(scopeClears, 1);
  }
  EXPECT_TRUE(db->Files()->empty());
  EXPECT_TRUE(db->Folders()->empty());
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(db->AccountInfo().ok());
  EXPECT_EQ(db->Settings()->size(), 1u);
  EXPECT_FALSE(db->DequeueUploadItem()->has_value());
}

TEST_F(Store, APlainSavedRecordIsReadAndRewrittenProtected) {
  // A store written by an older version: the record in the plain form.
  {
    kv::Options ko;
    ko.buckets = {"File", "Folder", "UploadQueueItem", "SettingsItem", "Info"};
    ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_TRUE(s.ok());
    mp::Writer w;
    writeRecord(w, signedIn("PLAIN-TOKEN-c0ffee"));
    ASSERT_TRUE((*s)->Update([&](kv::Txn& tx) { return tx.Put("Info", mp::encodeKey("accountInfo"), w.take()); }).ok());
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
  ASSERT_TRUE(db->SaveAccountInfo(signedIn()).ok());
  ASSERT_TRUE(db->Close().ok());
  db.reset();
  // The key is lost (another machine, a wiped key ring): a new key is made, the old record stays
  // unreadable and nobody is signed in from it.
  ASSERT_EQ(::unlink((dir / "config/store.key").c_str()), 0);
  open();
  EXPECT_FALSE(db->AccountInfo().ok());
  std::lock_guard l(mu);
  EXPECT_TRUE(handedOver.empty());
}

TEST_F(Store, SettingsGoToTheServiceByTheirKind) {
  open();
  holder = signedIn();
  struct Case {
    const char* name;
    Json value;
    Json stored;
    ::settings::v1::SettingsItem::ValueCase sent;
  } cases[] = {
      {"flag", true, true, ::settings::v1::SettingsItem::kBoolValue},
      {"text", "x", "x", ::settings::v1::SettingsItem::kStringValue},
      // The window's numbers are doubles: a whole one is an integer setting.
      {"whole", 5.0, 5, ::settings::v1::SettingsItem::kIntValue},
      {"fraction", 2.5, 2.5, ::settings::v1::SettingsItem::VALUE_NOT_SET},
      {"list", Json::array({1, 2}), Json::array({1, 2}), ::settings::v1::SettingsItem::VALUE_NOT_SET},
      {"nothing", nullptr, nullptr, ::settings::v1::SettingsItem::VALUE_NOT_SET},
  };
  for (const auto& c : cases) ASSERT_TRUE(db->SetSettingsItem(c.name, c.value).ok()) << c.name;
  std::lock_guard l(api->mu);
  ASSERT_EQ(api->setRequests.size(), std::size(cases));
  auto stored = db->Settings();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& req = api->setRequests[i];
    EXPECT_EQ(req.appid(), "tessoruploader");
    EXPECT_EQ(req.item().name(), cases[i].name);
    EXPECT_EQ(req.item().value_case(), cases[i].sent) << cases[i].name;
    for (const auto& s : *stored)
      if (s.Name == cases[i].name) {
        EXPECT_EQ(dumpJson(s.Value), dumpJson(cases[i].stored)) << cases[i].name;
      }
  }
  EXPECT_EQ(api->setRequests[2].item().intvalue(), 5);
  EXPECT_EQ(api->contexts[0].value("grpc-metadata:authorization"), "bearer ACCESS-TOKEN-7f3a9c");
}

// Only a number that fits in 64 signed bits goes to the service as an integer; a larger one keeps
// its own value locally and is sent without a value, like a fraction.
TEST_F(Store, NumbersBeyondSigned64BitsAreNotSentAsIntegers) {
  open();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    Json value;
    std::string stored;           // the local record's value as JSON text
    std::optional<int64_t> sent;  // the integer value sent, or no value at all
  } cases[] = {
      {"int64 max", kMax, "9223372036854775807", kMax},
      {"int64 min", kMin, "-9223372036854775808", kMin},
      {"2^63 unsigned", uint64_t{1} << 63, "9223372036854775808", std::nullopt},
      {"uint64 max", kUMax, "18446744073709551615", std::nullopt},
      // 9223372036854776000 as the page writes it: a double, exactly 2^63.
      {"2^63 double", 9223372036854776000.0, "9.223372036854776e+18", std::nullopt},
      {"int64 min double", -9223372036854775808.0, "-9223372036854775808", kMin},
      {"largest double below 2^63", 9223372036854774784.0, "9223372036854774784", int64_t{9223372036854774784}},
      {"uint64 max double", 18446744073709551615.0, "1.8446744073709552e+19", std::nullopt},
      {"huge double", -1e300, "-1e+300", std::nullopt},
      {"fraction", 1.5, "1.5", std::nullopt},
      {"whole double", 42.0, "42", int64_t{42}},
  };
  for (const auto& c : cases) {
    auto r = run("data.setSettingsItem", {{"name", c.name}, {"value", c.value}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
  }
  std::lock_guard l(api->mu);
  ASSERT_EQ(api->setRequests.size(), std::size(cases));
  auto stored = db->Settings();
  ASSERT_TRUE(stored.ok());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& item = api->setRequests[i].item();
    EXPECT_EQ(item.name(), c.name);
    if (c.sent) {
      EXPECT_EQ(item.value_case(), ::settings::v1::SettingsItem::kIntValue) << c.name;
      EXPECT_EQ(item.intvalue(), *c.sent) << c.name;
    } else {
      EXPECT_EQ(item.value_case(), ::settings::v1::SettingsItem::VALUE_NOT_SET)
          << c.name << " sent " << item.intvalue();
    }
    bool found = false;
    for (const auto& s : *stored)
      if (s.Name == c.name) {
        found = true;
        EXPECT_EQ(dumpJson(s.Value), c.stored) << c.name;
      }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(Store, ASettingRefusedByTheServiceIsStillKeptLocally) {
  open();
  api->setError = Error("rpc error: code = DeadlineExceeded desc = context deadline exceeded", ErrorDomain::Grpc, 4);
  Status st = db->SetSettingsItem("lang", "fr");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  ASSERT_EQ(db->Settings()->size(), 1u);
  EXPECT_EQ((*db->Settings())[0].Value, Json("fr"));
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

  // A sound file holding a record that is not MessagePack.
  ASSERT_EQ(::unlink((dir / "db/data").c_str()), 0);
  {
    kv::Options ko;
    ko.buckets = {"File"};
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Update([](kv::Txn& tx) { return tx.Put("File", mp::encodeKey("/m/a"), "\xc1\xc1"s); }).ok());
  }
  auto d = DB::Open(dir / "db", options());
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("bucket File: damaged record"), std::string::npos) << d.error().message();
}

// A settings record found by fuzzing the codec: its value is a map keyed by a map whose text is
// not UTF-8. It once ended every start with an uncaught exception.
TEST_F(Store, ASettingKeyedByTextThatIsNotUtf8DoesNotStopTheOpening) {
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  const std::string value =
      "\x82\xa4Name\xa4name\xa5Value\x82\xa4name\xa5Value\x82\xa4\x99\x00\x01\x00\x00\x02\x00\x00"s;
  {
    kv::Options ko;
    ko.buckets = {"SettingsItem"};
    auto s = kv::Store::Open(dir / "db/data", ko);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Update([&](kv::Txn& tx) { return tx.Put("SettingsItem", mp::encodeKey("name"), value); }).ok());
  }
  Result<std::shared_ptr<DB>> r = Error("not opened");
  ASSERT_NO_THROW(r = DB::Open(dir / "db", options()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  db = *r;
  rpc::CmdResult settings = Error("not run");
  ASSERT_NO_THROW(settings = run("data.settings"));
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  ASSERT_EQ((*settings)->size(), 1u);
  EXPECT_EQ((**settings)[0]["name"], "name");
  EXPECT_EQ((**settings)[0]["value"]["name"], "Value");
}

TEST_F(Store, AFailedServiceApiFailsTheOpening) {
  apiError = Error("could not fetch certs: connection refused");
  auto r = DB::Open(dir / "db", options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not create api client: could not fetch certs: connection refused");
  // The file's lock went with the failed store.
  auto again = DB::Open(dir / "db", [&] {
    apiError = Error();
    return options();
  }());
  EXPECT_TRUE(again.ok());
  if (again.ok()) (void)(*again)->Close();
}

TEST(NewDB, AStoreThatCannotBeOpenedEndsTheProcessWithStatus1) {
  // The child runs in a process of its own, whatever store this one holds and whatever threads
  // earlier tests left running.
  struct Style {
    std::string old = GTEST_FLAG_GET(death_test_style);
    Style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~Style() { GTEST_FLAG_SET(death_test_style, old); }
  } style;
  testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  testing::writeFile(dir / "db/data", std::string(10000, '\x42'));
  EXPECT_EXIT(
      {
        log::global().setSinks({2});
        NewDB(dir / "db");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"could not open db file: ");
}

TEST_F(Store, Commands) {
  open();
  testing::writeFile(dir / "music/a.mp3");
  auto r = run("data.addFolder", {{"path", dir / "music/"}, {"makePlaylist", "yes"}, {"cueIsPriority", true}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  db->WaitForWalks();
  {
    std::lock_guard l(api->mu);
    EXPECT_TRUE(api->playlistRequests.empty());  // "yes" is no boolean
  }

  auto folders = run("data.folders");
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ((*folders)->size(), 1u);
  EXPECT_EQ((**folders)[0]["path"], dir / "music");
  EXPECT_EQ((**folders)[0]["cueIsPriority"], true);
  EXPECT_EQ((**folders)[0]["isScanned"], true);

  auto files = run("data.files", {{"folder", dir / "music"}});
  ASSERT_TRUE(files.ok());
  ASSERT_EQ((*files)->size(), 1u);
  EXPECT_EQ((**files)[0]["status"], "pending");
  EXPECT_EQ((**files)[0]["cueIsPriority"], true);

  struct Fail {
    const char* cmd;
    Json params;
    std::string error;
  } fails[] = {
      {"data.files", {{"folder", 12}}, "missing folder param"},
      {"data.files", Json::object(), "missing folder param"},
      {"data.files", {{"folder", nullptr}}, "missing folder param"},
      {"data.addFolder", Json::object(), "could not parse 'path' param"},
      {"data.addFolder", {{"path", 3}}, "could not parse 'path' param"},
      {"data.addFolder", {{"path", ""}}, "could not add folder '': empty folder path"},
      {"data.deleteFolder", Json::object(), "record not found"},
  };
  for (const auto& f : fails) {
    auto res = run(f.cmd, f.params);
    ASSERT_FALSE(res.ok()) << f.cmd;
    EXPECT_EQ(res.error().message(), f.error) << f.cmd;
  }

  ASSERT_TRUE(run("data.setSettingsItem", {{"name", "n"}, {"value", 7.0}}).ok());
  auto settings = run("data.settings");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(dumpJson(**settings), R"([{"name":"n","value":7}])");

  EXPECT_TRUE(run("data.deleteFile", {{"path", dir / "music/a.mp3"}}).ok());
  EXPECT_TRUE((*run("data.files", {{"folder", dir / "music"}}))->empty());
  EXPECT_TRUE(run("data.deleteFolder", {{"path", dir / "music"}}).ok());
  EXPECT_TRUE((*run("data.folders"))->empty());
}

}  // namespace
}  // namespace tessor::data
