#pragma once
// A store opened on a temporary directory with its own bus, command registry, service API and
// account holder stand-ins.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "library/data/db.h"
#include "library/data/fakes_test.h"
#include "testing/assert.h"

namespace tessor::data::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.Subscribe(&rec, 0, {ebus::UIMessage, ebus::FileQueued, ebus::LogoutRequested, ebus::LoggedIn});
  }
  void TearDown() override {
    if (db) {
      EXPECT_OK(db->Close());
    }
    db.reset();
    bus.Unsubscribe(&rec);
  }

  Options options() {
    Options o;
    o.bus = &bus;
    o.registry = &registry;
    o.clock = clock;
    o.apiClient = [this]() -> Result<std::shared_ptr<const api::ApiConnection>> {
      if (!apiError.empty()) return apiError;
      return testing::fakeConnection(api);
    };
    o.accountInfo = [this] {
      std::lock_guard l(mu);
      return holder;
    };
    o.setAccountInfo = [this](const account::Info& i) {
      std::lock_guard l(mu);
      handedOver.push_back(i);
    };
    o.externalIP = [] { return std::string("203.0.113.7"); };
    o.captureError = [this](const Error& e) {
      std::lock_guard l(mu);
      reports.push_back(e.message());
    };
    o.setReportUser = [this](const report::User& u) {
      std::lock_guard l(mu);
      users.push_back(u);
    };
    o.clearReportScope = [this] {
      std::lock_guard l(mu);
      ++scopeClears;
    };
    secret::UserKeyStoreOptions ko;
    ko.keyFile = dir / "config/store.key";
    ko.useSecretService = false;
    o.keys = secret::NewUserKeyStore(ko);
    return o;
  }

  std::shared_ptr<DB> open() { return open(options()); }
  std::shared_ptr<DB> open(Options o) {
    auto r = DB::Open(dir / "db", std::move(o));
    EXPECT_OK(r);
    if (!r.ok()) return nullptr;
    db = *r;
    return db;
  }

  void reopen() {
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
  Error apiError;
  std::mutex mu;
  account::Info holder;
  std::vector<account::Info> handedOver;
  std::vector<std::string> reports;
  std::vector<report::User> users;
  int scopeClears = 0;
  std::shared_ptr<DB> db;
};

inline File file(const std::string& path, const std::string& root = "/music", FileStatus s = FileStatus::Pending) {
  return File{s, root, path, "", 1, false};
}

}  // namespace tessor::data::testing
