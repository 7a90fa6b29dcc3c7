// The program's components as the composition root makes and wires them: the real account
// holder, the store, the shared service-API connection to a local TLS stand-in (trusting only
// what the stand-in "web site" presents), on a bus and command registry of the test's own.

#include "app/entry/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/entry/entry.h"
#include "lib/log.h"
#include "lib/settings.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/grpc_peer.h"
#include "testing/pki.h"
#include "testing/scoped_env.h"

namespace tessor::app {
namespace {

using namespace std::chrono_literals;

using tessor::testing::GrpcPeer;
using tessor::testing::GrpcReply;
using tessor::testing::GrpcRequest;
using tessor::testing::readFile;
using tessor::testing::sharedPki;
using tessor::testing::TempDir;

using tessor::testing::ScopedEnv;

void writeFile(const std::string& path, const std::string& bytes = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The program's options on the test's own bus and registry, without analytics (its collectors
// are not the test's) and with error reports kept to the test.
Root::Options testOptions(ebus::Bus& bus, rpc::Registry& registry) {
  Root::Options o = Root::programOptions();
  o.bus = &bus;
  o.registry = &registry;
  o.analytics.reset();
  o.captureError = [](const Error&) {};
  o.setReportUser = [](const report::User&) {};
  o.clearReportScope = [] {};
  return o;
}

// What the test changes of the process, put back however the test ends: the shared API
// connection and the settings.
struct ProcessState {
  ~ProcessState() {
    api::resetApiClientForTesting();
    settings::replace(settings::builtin());
  }
};

TEST(Root, OpensTheStoreOnceAndWiresItToTheAccountAndTheServiceApi) {
  TempDir dir;
  std::string roots = tessor::testing::TestPki::writeFile(dir.path(), "roots.pem", sharedPki().root().certPem);
  ScopedEnv certFile("SSL_CERT_FILE", roots.c_str());
  ScopedEnv caBundle("CURL_CA_BUNDLE", roots.c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", nullptr);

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

  ebus::Bus bus;
  rpc::Registry registry;
  Root root(testOptions(bus, registry));
  ASSERT_OK(root.openStore(dir / "db", {}));
  auto db = root.store();
  ASSERT_TRUE(db);
  ASSERT_OK(root.openStore(dir / "elsewhere", {}));
  EXPECT_EQ(root.store(), db);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  writeFile(dir / "music/a.flac");
  auto added = registry.Execute("1", "data.addFolder", Json{{"path", dir / "music"}, {"makePlaylist", true}});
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
  root.account().SetInfo(info);
  ASSERT_TRUE(api.waitForRequests(2));
  root.session()->DrainEvents();
  auto saved = db->AccountInfo();
  ASSERT_OK(saved);
  EXPECT_EQ(saved->Token.AccessToken, "WIRED-TOKEN-91");
  auto stored = db->Settings();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Value, Json("de"));

  ASSERT_OK(registry.Execute("2", "data.setSettingsItem", Json{{"name", "workers"}, {"value", 4.0}}));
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

  EXPECT_OK(root.closeStore());
  EXPECT_EQ(readFile(dir / "db/data").find("WIRED-TOKEN-91"), std::string::npos);
}

TEST(Root, AFailedServiceApiFailsTheOpeningAndLetsTheFileGo) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ebus::Bus bus;
  rpc::Registry registry;
  bool refuse = true;
  Root::Options o = testOptions(bus, registry);
  o.apiClient = [&](std::stop_token) -> Result<std::shared_ptr<const api::ApiConnection>> {
    if (refuse) return Error("could not fetch certs: connection refused");
    return std::make_shared<const api::ApiConnection>();
  };
  Root root(o);
  Status opened = root.openStore(dir / "db", {});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "could not create api client: could not fetch certs: connection refused");
  EXPECT_FALSE(root.store());
  // The file's lock went with the failed store.
  refuse = false;
  Root again(o);
  EXPECT_OK(again.openStore(dir / "db", {}));
  EXPECT_TRUE(again.store());
}

// Whether `stop` is requested within the bound (scaled by the suite's factor).
bool stoppedWithin(std::stop_token stop, std::chrono::milliseconds bound) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, stop, tessor::testing::bound(bound), [] { return false; }) || stop.stop_requested();
}

// The service connection is made while the store opens: the store's file is held by the test
// (as another process would hold it) until the connection's making lets it go, so an opening
// that made the connection only after the store would wait for the file in vain. Either failing
// ends the other's wait, and so does a termination signal.
TEST(Root, TheServiceConnectionIsMadeWhileTheStoreOpensAndEitherEndsTheOther) {
  enum class Conn { FreesTheFile, FreesTheFileAndFails, WaitsForItsStop, SignalsTheEnd };
  struct Case {
    std::string name;
    Conn connection;
    std::chrono::milliseconds lockWait;
    std::string error;  // of the opening; empty: it opens
    bool connectionStopped;
  };
  const std::vector<Case> cases = {
      {"the store opens once the connection is made", Conn::FreesTheFile, 30s, "", false},
      {"a failed connection closes the store it waited beside", Conn::FreesTheFileAndFails, 30s,
       "could not create api client: could not fetch certs: connection refused", false},
      {"a store that cannot be opened ends the connection's making", Conn::WaitsForItsStop, 200ms,
       "could not open db file: timeout", true},
      {"a termination signal ends both", Conn::SignalsTheEnd, 30s, "interrupted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
    ScopedEnv sessionBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
    std::mutex mu;
    int held = ::open((dir / "db/data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto letGo = [&] {
      std::lock_guard lock(mu);
      if (held >= 0) ::close(held);
      held = -1;
    };

    ebus::Bus bus;
    rpc::Registry registry;
    std::stop_source signal;
    bool stopped = false;
    Root::Options o = testOptions(bus, registry);
    o.store.lockWait = c.lockWait;
    o.apiClient = [&](std::stop_token stop) -> Result<std::shared_ptr<const api::ApiConnection>> {
      switch (c.connection) {
        case Conn::FreesTheFile:
          letGo();
          return std::make_shared<const api::ApiConnection>();
        case Conn::FreesTheFileAndFails:
          letGo();
          return Error("could not fetch certs: connection refused");
        case Conn::SignalsTheEnd:
          signal.request_stop();
          [[fallthrough]];
        case Conn::WaitsForItsStop:
          stopped = stoppedWithin(stop, 30s);
          return Error("could not fetch certs: interrupted");
      }
      return Error("no such case");
    };
    {
      Root root(o);
      Status opened = root.openStore(dir / "db", signal.get_token());
      if (c.error.empty()) {
        EXPECT_OK(opened);
        EXPECT_TRUE(root.store());
      } else {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), c.error);
        EXPECT_FALSE(root.store());
      }
      EXPECT_EQ(stopped, c.connectionStopped);
    }
    letGo();
    // Nothing of the opening holds the file any more.
    int fd = ::open((dir / "db/data").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

TEST(Root, AStoreThatCannotBeOpenedEndsTheProcessWithStatus1) {
  // The child runs in a process of its own, whatever threads earlier tests left running.
  struct Style {
    std::string old = GTEST_FLAG_GET(death_test_style);
    Style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~Style() { GTEST_FLAG_SET(death_test_style, old); }
  } style;
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "db").c_str(), 0700), 0);
  writeFile(dir / "db/data", std::string(10000, '\x42'));
  EXPECT_EXIT(
      {
        ebus::Bus bus;
        rpc::Registry registry;
        Root root(testOptions(bus, registry));
        Entry::Options eo;
        eo.dataDir = dir.path();
        Entry entry(std::move(eo));
        if (entry.start({})) ::_exit(3);
        log::global().setSinks({2});
        MainSteps steps = defaultSteps(root);
        steps.run = nullptr;
        entry.mainRoutine(steps, {});
        ::_exit(4);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"could not open db file: ");
}

}  // namespace
}  // namespace tessor::app
