// The process-wide store as start-up opens it: the real account holder, the shared service-API
// connection to a local TLS stand-in (trusting only what the stand-in "web site" presents), the
// process bus and command registry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lib/settings.h"
#include "library/data/db.h"
#include "library/data/fakes_test.h"
#include "testing/assert.h"
#include "testing/grpc_peer.h"

namespace tessor::data {
namespace {

using tessor::testing::GrpcPeer;
using tessor::testing::GrpcReply;
using tessor::testing::GrpcRequest;
using tessor::testing::sharedPki;

// What the test changes of the process, put back however the test ends: the process-wide store,
// the shared API connection, the account holder and the settings.
struct ProcessState {
  ~ProcessState() {
    EXPECT_OK(ResetProcessStore());
    api::resetApiClientForTesting();
    account::Instance().Logout();
    settings::replace(settings::builtin());
  }
};

TEST(ProcessStore, OpensOnceAndTalksToTheServiceApi) {
  testing::TempDir dir;
  std::string roots = tessor::testing::TestPki::writeFile(dir.path(), "roots.pem", sharedPki().root().certPem);
  testing::ScopedEnv certFile("SSL_CERT_FILE", roots.c_str());
  testing::ScopedEnv caBundle("CURL_CA_BUNDLE", roots.c_str());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  testing::ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", nullptr);

  GrpcPeer site;
  site.start();
  GrpcPeer api;
  api.handle("/api.v1.Service/PlaylistCreate", [](const GrpcRequest&) {
    ::api::v1::Playlist p;
    p.mutable_id()->set_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
    return GrpcReply::ok(p.SerializeAsString());
  });
  api.handle("/settings.v1.Service/SetItem", [](const GrpcRequest&) {
    return GrpcReply::ok(::settings::v1::SettingsItemSetResponse().SerializeAsString());
  });
  api.handle("/settings.v1.Service/List", [](const GrpcRequest&) {
    ::settings::v1::SettingsList list;
    auto* item = list.add_items();
    item->set_name("language");
    item->set_stringvalue("de");
    return GrpcReply::ok(list.SerializeAsString());
  });
  api.start();
  ProcessState restore;
  settings::replace(settings::merged(Json{
      {"api_address", api.address()}, {"cert_source_address", site.address()}, {"external_ip_urls", Json::array()}}));

  auto db = NewDB(dir / "db");
  ASSERT_TRUE(db);
  EXPECT_EQ(NewDB(dir / "elsewhere"), db);
  EXPECT_EQ(Instance(), db);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  testing::writeFile(dir / "music/a.flac");
  auto added = rpc::Default().Execute("1", "data.addFolder", Json{{"path", dir / "music"}, {"makePlaylist", true}});
  ASSERT_OK(added);
  db->WaitForWalks();
  auto folders = db->Folders();
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].PlaylistId, "0102030405060708090a0b0c");
  EXPECT_EQ(db->GetFile(dir / "music/a.flac")->PlaylistID, "0102030405060708090a0b0c");

  // Signing in through the account holder reaches the store, which saves the record and pulls
  // the settings with the new token.
  account::Info info;
  info.Email = "ann@example.org";
  info.Token.AccessToken = "WIRED-TOKEN-91";
  account::Instance().SetInfo(info);
  ASSERT_TRUE(api.waitForRequests(2));
  db->DrainEvents();
  auto saved = db->AccountInfo();
  ASSERT_OK(saved);
  EXPECT_EQ(saved->Token.AccessToken, "WIRED-TOKEN-91");
  auto stored = db->Settings();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Value, Json("de"));

  ASSERT_OK(rpc::Default().Execute("2", "data.setSettingsItem", Json{{"name", "workers"}, {"value", 4.0}}));
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api.v1.Service/PlaylistCreate");
  EXPECT_EQ(requests[0].header("authorization"), "bearer ");
  EXPECT_EQ(requests[1].path, "/settings.v1.Service/List");
  EXPECT_EQ(requests[1].header("authorization"), "bearer WIRED-TOKEN-91");
  ::settings::v1::SettingsItemSetRequest set;
  ASSERT_TRUE(set.ParseFromString(requests[2].message()));
  EXPECT_EQ(set.appid(), "tessoruploader");
  EXPECT_EQ(set.item().intvalue(), 4);

  EXPECT_OK(CloseDB());
  EXPECT_EQ(testing::readFile(dir / "db/data").find("WIRED-TOKEN-91"), std::string::npos);
}

}  // namespace
}  // namespace tessor::data
