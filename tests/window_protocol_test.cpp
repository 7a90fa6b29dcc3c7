// The window protocol's table (app/protocol/window.json) against the program: the back end
// assembled in start-up order with the shell on one bus and one registry, its main window a test
// peer over a real loopback connection. The registry must hold exactly the declared commands, and
// every reply and push the page gets must carry what the table declares, field for field.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/shell/shell.h"
#include "ostrel/test_peer_test.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/json_service.h"
#include "testing/latch.h"
#include "tests/upload_backend.h"

namespace tessor {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::kLineBound;
using ostrel::testing::TestPeer;

Json protocolTable() {
  std::ifstream in(TESSOR_SOURCE_DIR "/app/protocol/window.json");
  return Json::parse(in);
}

// What is wrong with `value` as the declared type `type` (the table's type notation), each
// problem named by where it is in the value.
class TypeCheck {
 public:
  explicit TypeCheck(const Json& records) : records_(records) {}

  // A null type declares no value at all.
  std::vector<std::string> operator()(const std::optional<Json>& value, const Json& type, const std::string& where) {
    problems_.clear();
    if (type.is_null()) {
      if (value) problems_.push_back(where + ": a value where the table declares none: " + dumpJson(*value));
    } else if (!value) {
      problems_.push_back(where + ": no value where the table declares " + dumpJson(type));
    } else {
      check(*value, type, where);
    }
    return problems_;
  }

 private:
  void check(const Json& v, const Json& type, const std::string& where) {
    if (type.is_object()) return fields(v, type, where);
    const std::string t = type.get<std::string>();
    auto expect = [&](bool ok) {
      if (!ok) problems_.push_back(where + ": " + dumpJson(v) + " is not " + t);
    };
    if (t.size() > 2 && t.ends_with("[]")) {
      expect(v.is_array());
      if (!v.is_array()) return;
      for (size_t i = 0; i < v.size(); ++i) check(v[i], t.substr(0, t.size() - 2), fmt::format("{}[{}]", where, i));
    } else if (t == "string") {
      expect(v.is_string());
    } else if (t == "integer") {
      expect(v.is_number_integer());
    } else if (t == "number") {
      expect(v.is_number());
    } else if (t == "boolean") {
      expect(v.is_boolean());
    } else if (t != "any") {
      ASSERT_TRUE(records_.contains(t)) << where << ": the table names no record " << t;
      fields(v, records_[t]["fields"], where);
    }
  }

  void fields(const Json& v, const Json& declared, const std::string& where) {
    if (!v.is_object()) {
      problems_.push_back(where + ": " + dumpJson(v) + " is not an object");
      return;
    }
    std::set<std::string> known;
    for (const auto& [key, type] : declared.items()) {
      const bool optional = key.ends_with("?");
      const std::string name = optional ? key.substr(0, key.size() - 1) : key;
      known.insert(name);
      if (!v.contains(name)) {
        if (!optional) problems_.push_back(where + ": no field \"" + name + "\"");
        continue;
      }
      check(v[name], type, where + "." + name);
    }
    for (const auto& [key, _] : v.items()) {
      if (!known.count(key)) problems_.push_back(where + ": field \"" + key + "\" is not declared");
    }
  }

  const Json& records_;
  std::vector<std::string> problems_;
};

class WindowProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store's opening fetches the service's chain, which a TLS stand-in serves; every service
    // itself is refused at once: this run shows the protocol, not the uploads.
    e2e::trustTestRoot();
    certs_.start();
    // The file-cloud account a sign-in sets up is checked with the auth service.
    auth_.addToken("cloud-token");
    auth_.start();
    settings::replace(settings::merged(Json{{"api_address", "127.0.0.1:1"},
                                            {"cert_source_address", certs_.address()},
                                            {"account_site_url", "http://127.0.0.1:1"},
                                            {"auth_service_url", auth_.url()},
                                            {"internet_probe_url", "http://127.0.0.1:1/"}}));
    api::resetApiClientForTesting();
    backend_ = std::make_unique<e2e::Backend>(dir_.path() + "/data");

    app::Config config;
    config.Title = "Tessor Uploader";
    config.URL = "http://127.0.0.1:1/index.html";
    config.Width = 400;
    config.Height = 640;
    config.SetBasePath(dir_.path() + "/data");
    config.Info = Json{{"version", "0.3.0"},
                       {"channel", "beta"},
                       {"environment", "production"},
                       {"platform", "linux"},
                       {"arch", "amd64"},
                       {"downloadUrl", "https://releases.test/dl"},
                       {"latestReleaseUrl", "https://releases.test/latest"}};
    config.RestoreAssets = [](const std::string&, const std::string&) { return Status::Ok(); };
    app::AppEnvironment env;
    env.bus = &backend_->bus;
    env.registry = &backend_->registry;
    env.logger = &logger_;
    env.captureError = [](const Error&) {};
    env.fatal = [](const Error& e) { ADD_FAILURE() << "fatal: " << e.message(); };
    env.setAfterLoginURL = [](const std::string&) {};
    // The back end made the pipeline already, its engine registering the uploader's commands.
    env.createPipeline = [] {};
    ostrel::Paths paths;
    paths.dataDirectory = dir_.path() + "/data";
    env.paths = ostrel::testing::fixedPaths(paths);
    env.provisioner = std::make_shared<ostrel::testing::NoProvisioner>();
    env.executer = [this](ostrel::Ostrel& b, const ostrel::ElectronCommand& c) {
      Status s = ostrel::testing::PeerExecuter{&peer_}(b, c);
      connected_.set();
      return s;
    };
    env.executablePath = "/opt/tessor/tessoruploader";

    maker_ = Task("make-app", [this, config, env] { app_ = app::App::Make(config, env); });
    ASSERT_TRUE(connected_.waitFor(kLineBound)) << "the bridge never started Electron";
    ASSERT_TRUE(peer_);
    ASSERT_TRUE(peer_->readLine()) << "no window creation";
    peer_->sendLine(R"({"name":"window.event.did.finish.load","targetID":"1"})");
    maker_.join();
  }

  void TearDown() override {
    if (app_ && app_->bridge()) app_->bridge()->Stop();
    maker_.join();
    if (app_) (void)app_->Wait();
    app_.reset();
    backend_.reset();
    api::resetApiClientForTesting();
  }

  // The page sends a request, as its rpc does.
  void request(const std::string& uuid, const std::string& cmd, const Json& params = nullptr) {
    Json text = {{"cmd", cmd}, {"params", params}, {"uuid", uuid}};
    ASSERT_TRUE(peer_->send(Json{{"name", "window.event.message"}, {"targetID", "1"}, {"message", dumpJson(text)}}));
  }

  // Reads what reaches the page until `done` holds: messages kept as replies (by uuid) and pushes
  // (in order); the window's focus after a sign-in is answered as the runtime would.
  bool readUntil(const std::function<bool()>& done) {
    while (!done()) {
      auto line = peer_->readLine();
      if (!line) {
        for (const auto& p : pushes_) ADD_FAILURE() << "pushed so far: " << p.dump();
        return false;
      }
      Json j = Json::parse(*line);
      if (j["name"] == "window.cmd.focus") {
        peer_->sendLine(R"({"name":"window.event.focus","targetID":"1"})");
      } else if (j["name"] == "window.cmd.message") {
        Json m = Json::parse(j["message"].get<std::string>());
        if (m.contains("uuid")) {
          replies_[m["uuid"].get<std::string>()] = m;
        } else {
          pushes_.push_back(m);
        }
      }
    }
    return true;
  }

  bool pushed(const std::string& name) const {
    for (const auto& p : pushes_)
      if (p.value("cmd", "") == name) return true;
    return false;
  }

  testing::TempDir dir_{"tessor-protocol"};
  testing::HttpServer certs_{testing::sharedPki().issueLeaf()};
  testing::AuthService auth_;
  log::Logger logger_{log::Level::Warning};
  std::unique_ptr<e2e::Backend> backend_;
  std::unique_ptr<TestPeer> peer_;
  testing::Latch connected_;
  std::unique_ptr<app::App> app_;
  Task maker_;
  std::map<std::string, Json> replies_;
  std::vector<Json> pushes_;
};

TEST_F(WindowProtocol, TheRegistryHoldsExactlyTheDeclaredCommands) {
  const Json table = protocolTable();
  std::vector<std::string> declared;
  for (const auto& [name, _] : table["commands"].items()) declared.push_back(name);
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(backend_->registry.IDs(), declared)
      << "a command registered but not declared, or declared but not registered: the table is "
         "app/protocol/window.json";
}

TEST_F(WindowProtocol, RepliesAndPushesCarryWhatTheTableDeclares) {
  const Json table = protocolTable();
  TypeCheck check(table["records"]);

  // A folder whose one file is no audio: the walk records it, and the pipeline fails it at once.
  const std::string folder = dir_.path() + "/music";
  fs::create_directories(folder);
  std::ofstream(folder + "/a.mp3") << "no audio here";

  request("add", "data.addFolder",
          Json{{"path", folder}, {"makePlaylist", false}, {"playlistName", ""}, {"cueIsPriority", false}});
  request("login", "account.login");
  // Kept in the store though the settings service refuses it.
  request("setting", "data.setSettingsItem", Json{{"name", "preventSleep"}, {"value", true}});
  ASSERT_TRUE(readUntil([&] {
    return pushed("upload.added") && pushed("data.folderScanned") && pushed("account.loginStart") &&
           replies_.count("setting");
  }));
  account::Info info = e2e::signedInRecord("http://127.0.0.1:1");
  backend_->signIn(info);
  ASSERT_TRUE(
      readUntil([&] { return pushed("account.loggedIn") && pushed("upload.started") && pushed("upload.error"); }));

  // Every command that answers with a value, after the back end has something to tell.
  const std::map<std::string, Json> params = {{"data.files", Json{{"folder", folder}}},
                                              {"data.settings", Json::object()}};
  std::vector<std::string> asked = {"add", "login", "setting"};
  for (const auto& [name, c] : table["commands"].items()) {
    if (c["reply"].is_null()) continue;
    request(name, name, params.count(name) ? params.at(name) : Json(nullptr));
    asked.push_back(name);
  }
  ASSERT_TRUE(readUntil([&] {
    for (const auto& a : asked)
      if (!replies_.count(a)) return false;
    return true;
  }));

  for (const auto& a : asked) {
    const Json& reply = replies_[a];
    const std::string cmd = reply["cmd"];
    SCOPED_TRACE(cmd);
    if (a != "setting") {
      EXPECT_FALSE(reply.contains("error")) << reply.dump();
    }
    std::optional<Json> data;
    if (reply.contains("data")) data = reply["data"];
    EXPECT_EQ(check(data, table["commands"][cmd]["reply"], cmd + " reply"), std::vector<std::string>{});
  }
  // Lists of no record would show nothing of the record's fields.
  EXPECT_FALSE(replies_["data.folders"]["data"].empty());
  EXPECT_FALSE(replies_["data.files"]["data"].empty());
  EXPECT_FALSE(replies_["data.settings"]["data"].empty());

  for (const auto& p : pushes_) {
    const std::string name = p.value("cmd", "");
    SCOPED_TRACE(name);
    ASSERT_TRUE(table["pushes"].contains(name)) << "a push the table does not declare: " << p.dump();
    std::optional<Json> data;
    if (p.contains("data")) data = p["data"];
    EXPECT_EQ(check(data, table["pushes"][name]["data"], name), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tessor
