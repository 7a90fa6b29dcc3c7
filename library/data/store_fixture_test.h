/*
 * Each open() first drops the parts built on any earlier store, then builds the settings sync,
 * folders, session and data.* commands over the new one. TearDown and reopen() also drop the parts
 * before closing, so none of them keeps using a closed store. The parts reach the scriptable API
 * through service(), which fails with apiError when that is set and otherwise hands over a
 * connection to api. Every callback the store or the parts report through appends to reports,
 * users or handedOver under mu, so tests read these with mu held or through reportsSeen().
 */
#pragma once
// A store opened on a temporary directory with its own bus and command registry, and beside it
// the parts that stand on it as start-up makes them: the settings sync and the folders with the
// data.* commands on a scriptable service API, the session with an account holder stand-in.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "library/data/db.h"
#include "library/data/fakes_test.h"
#include "library/folders/folders.h"
#include "library/session/session.h"
#include "library/session/settings_sync.h"
#include "testing/assert.h"

namespace tessor::data::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder sees only UI messages, queued files, logout requests and sign-ins, so tests can
    // check what the bus carried of these kinds.
    bus.Subscribe(&rec, 0, {ebus::UIMessage, ebus::FileQueued, ebus::LogoutRequested, ebus::LoggedIn});
  }
  void TearDown() override {
    dropParts();
    if (db) {
      EXPECT_OK(db->Close());
    }
    db.reset();
    bus.Unsubscribe(&rec);
  }

  Options options() {
    Options o;
    o.bus = &bus;
    o.clock = clock;
    o.captureError = [this](const Error& e) { capture(e); };
    secret::UserKeyStoreOptions ko;
    ko.keyFile = dir / "config/store.key";
    ko.useSecretService = false;
    o.keys = secret::NewUserKeyStore(ko);
    return o;
  }

  std::shared_ptr<DB> open() { return open(options()); }
  std::shared_ptr<DB> open(Options o) {
    // Parts from an earlier open go first, so none of them outlives the store it was built on.
    dropParts();
    auto r = DB::Open(dir / "db", std::move(o));
    EXPECT_OK(r);
    // A failed open leaves db as it was, builds no parts and hands the caller null.
    if (!r.ok()) return nullptr;
    db = *r;
    makeParts();
    return db;
  }

  void reopen() {
    dropParts();
    // ASSERT_OK returns from this void method on failure, leaving db set and no new store opened.
    ASSERT_OK(db->Close());
    db.reset();
    open();
  }

  // Runs a command through the registry as the window would.
  rpc::CmdResult run(const std::string& cmd, Json params = Json::object()) {
    return registry.Execute("u1", cmd, std::move(params));
  }

  std::vector<std::string> reportsSeen() {
    std::lock_guard l(mu);
    return reports;
  }

  TempDir dir;
  ebus::Bus bus;
  rpc::Registry registry;
  Recorder rec;
  std::shared_ptr<Clock> clock = systemClock();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  // When non-empty, every connection the parts ask for fails with this error instead of reaching
  // api.
  Error apiError;
  std::mutex mu;
  // The record the session reads as the account holder's; its access token is also read afresh for
  // each request through service().
  account::Info holder;
  // Every record the session passes to setAccountInfo, in the order given.
  std::vector<account::Info> handedOver;
  std::vector<std::string> reports;
  std::vector<report::User> users;
  int scopeClears = 0;
  // Called after the session's last step of a sign-out.
  std::function<void()> onScopeCleared;
  std::shared_ptr<DB> db;
  std::shared_ptr<session::SettingsSync> settings;
  std::shared_ptr<folders::Folders> folders;
  std::unique_ptr<session::Session> session;

  void capture(const Error& e) {
    std::lock_guard l(mu);
    reports.push_back(e.message());
  }

  session::Service service() {
    session::Service s;
    s.connection = [this]() -> Result<std::shared_ptr<const api::ApiConnection>> {
      if (!apiError.empty()) return apiError;
      return testing::fakeConnection(api);
    };
    // Read under mu on each call, so a change the test makes to holder shows in the next request.
    s.accessToken = [this] {
      std::lock_guard l(mu);
      return holder.Token.AccessToken;
    };
    return s;
  }

  void makeParts() {
    settings = std::make_shared<session::SettingsSync>(
        session::SettingsSync::Options{db, &bus, service(), [this](const Error& e) { capture(e); }});
    folders::Folders::Options fo;
    fo.db = db;
    fo.service = service();
    fo.clock = clock;
    fo.captureError = [this](const Error& e) { capture(e); };
    folders = std::make_shared<folders::Folders>(std::move(fo));
    session::Session::Options so;
    so.bus = &bus;
    so.db = db;
    so.accountInfo = [this] {
      std::lock_guard l(mu);
      return holder;
    };
    so.setAccountInfo = [this](const account::Info& i) {
      std::lock_guard l(mu);
      handedOver.push_back(i);
    };
    so.externalIP = [] { return std::string("203.0.113.7"); };
    so.captureError = [this](const Error& e) { capture(e); };
    so.setReportUser = [this](const report::User& u) {
      std::lock_guard l(mu);
      users.push_back(u);
    };
    so.clearReportScope = [this] {
      {
        std::lock_guard l(mu);
        ++scopeClears;
      }
      if (onScopeCleared) onScopeCleared();
    };
    // Holds a raw pointer to settings, which is why dropParts() resets the session before the
    // settings sync.
    so.signedIn = [s = settings.get()] { s->Pull(); };
    session = std::make_unique<session::Session>(std::move(so));
    // Runs while the parts are built, so whatever the session does at start has happened before
    // open() returns.
    session->restore();
    // The commands keep only weak references, so once the parts are dropped they fail with "store
    // is closed" instead of keeping the store alive.
    folders::registerCommands(registry, db, folders, settings);
  }

  void dropParts() {
    // The session goes first because its signedIn callback points at settings without owning it.
    session.reset();
    folders.reset();
    settings.reset();
  }
};

inline File file(const std::string& path, const std::string& root = "/music", FileStatus s = FileStatus::Pending) {
  return File{s, root, path, "", 1, false};
}

}  // namespace tessor::data::testing
