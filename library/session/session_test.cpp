// Sign-in, sign-out and a LoggedIn that comes late or without a record.

#include <gtest/gtest.h>

#include <map>

#include "library/data/db_fixture_test.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::signedIn;
using testing::Store;

// A sign-in saves the account record, pulls every kind of setting the service holds, sets the
// error-reporting user, keeps the record's secrets out of the file in plain text and hands the
// record over at the next start.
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
  // This item carries no value, so itemValue's default case stores it as null.
  list.add_items()->set_name("empty");
  api->listResult = list;
  open();

  account::Info info = signedIn();
  signIn(info);
  // Blocks until the session's event task has handled the LoggedIn, together with the settings
  // pull that the signedIn hook starts once the record is saved.
  session->DrainEvents();

  auto settings = db->Settings();
  std::map<std::string, Json> byName;
  for (const auto& item : *settings) byName[item.Name] = item.Value;
  EXPECT_EQ(byName["autostart"], Json(true));
  EXPECT_EQ(byName["lang"], Json("de"));
  EXPECT_EQ(byName["workers"], Json(3));
  EXPECT_TRUE(byName["empty"].is_null());
  {
    std::lock_guard l(api->mu);
    // One List call was made. It carries this program's id (kAppId), a deadline and the bearer
    // token that Service::context puts into the request context.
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
  ASSERT_OK(saved);
  EXPECT_EQ(saved->Token.AccessToken, info.Token.AccessToken);
  EXPECT_EQ(saved->Servers, info.Servers);

  // None of the record's secrets can be found in the file.
  ASSERT_OK(db->Close());
  // The file is read as raw bytes, and each secret must not appear in it as plain text.
  std::string bytes = testing::readFile(dir / "db/data");
  for (const char* secret : {"ACCESS-TOKEN-7f3a9c", "REFRESH-TOKEN-88e1", "CLOUD-TOKEN-51d2", "ann@example.org"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;

  // The next start hands the saved record to the account holder.
  db.reset();
  // Opening the store again runs restore, so the saved record should reach the account holder
  // exactly once.
  open();
  std::lock_guard l(mu);
  ASSERT_EQ(handedOver.size(), 1u);
  EXPECT_EQ(handedOver[0].Token.AccessToken, info.Token.AccessToken);
  EXPECT_EQ(handedOver[0].Email, info.Email);
}

TEST_F(Store, ALoggedInNoLongerCurrentIsNotSaved) {
  open();
  account::Info info = signedIn();
  // The holder has signed out again before the store got the event.
  bus.Publish(ebus::LoggedIn, info);
  // No sign-in was made through the holder, so its current token differs from the event's.
  // handleLoggedIn then returns before it saves anything and before the settings pull.
  session->DrainEvents();
  EXPECT_FALSE(db->AccountInfo().ok());
  std::lock_guard l(api->mu);
  EXPECT_TRUE(api->listRequests.empty());
}

TEST_F(Store, ALoggedInWithoutARecordIsReported) {
  open();
  // The payload is not an account::Info, so any_cast yields null and the session reports "LoggedIn
  // event without an account record (...)".
  bus.Publish(ebus::LoggedIn, std::string("not a record"));
  session->DrainEvents();
  auto r = reportsSeen();
  ASSERT_FALSE(r.empty());
  EXPECT_NE(r[0].find("LoggedIn"), std::string::npos);
  EXPECT_FALSE(db->AccountInfo().ok());
}

TEST_F(Store, UnauthenticatedSettingsAskForSignOut) {
  // Status code 16 is Unauthenticated. Pull checks it through grpc::codeOf and submits
  // LogoutRequested.
  api->listResult = Error("rpc error: code = Unauthenticated desc = token expired", ErrorDomain::Grpc, 16);
  open();
  signIn(signedIn());
  session->DrainEvents();
  EXPECT_EQ(rec.count(ebus::LogoutRequested), 1u);
  auto r = reportsSeen();
  ASSERT_FALSE(r.empty());
  // Error::wrap puts the phrase before the service's message, separated by ": ".
  EXPECT_EQ(r.back(), "could not get app settings: rpc error: code = Unauthenticated desc = token expired");
  // The record itself was saved before the settings were asked for.
  EXPECT_OK(db->AccountInfo());
}

// Only the service's status says the token is refused; words in another failure's text do not.
TEST_F(Store, OtherSettingsFailuresDoNotAskForSignOut) {
  // Status code 13 is Internal. The word "Unauthenticated" appears only in the text, which codeOf
  // does not read.
  api->listResult = Error("rpc error: code = Internal desc = upstream said Unauthenticated", ErrorDomain::Grpc, 13);
  open();
  signIn(signedIn());
  session->DrainEvents();
  auto r = reportsSeen();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), "could not get app settings: rpc error: code = Internal desc = upstream said Unauthenticated");
  EXPECT_EQ(rec.count(ebus::LogoutRequested), 0u);
}

TEST_F(Store, SignOutDropsEverythingButTheSettings) {
  open();
  testing::writeFile(dir / "music/a.mp3");
  scan(dir / "music");
  ASSERT_OK(settings->Set("lang", "de"));
  account::Info info = signedIn();
  signIn(info);
  session->DrainEvents();
  ASSERT_OK(db->AccountInfo());

  // handleLoggedOut drops the upload queue and folders, then the account record, and clears the
  // report scope only when that last drop succeeds.
  bus.Publish(ebus::LoggedOut, info);
  session->DrainEvents();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(scopeClears, 1);
  }
  EXPECT_TRUE(db->Files()->empty());
  EXPECT_TRUE(db->Folders()->empty());
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(db->AccountInfo().ok());
  // Only the "lang" setting is left, since sign-out does not touch settings.
  EXPECT_EQ(db->Settings()->size(), 1u);
  EXPECT_FALSE(db->DequeueUploadItem()->has_value());
}

}  // namespace
}  // namespace tessor::data
