#include "cloud/rarezadozad/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/task.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/json_service.h"
#include "testing/pki.h"
#include "testing/refusing_port.h"

namespace tessor::rarezadozad {
namespace {

using testing::JsonReply;
using testing::JsonService;

ClientConfig testConfig(const std::string& authURL = "https://127.0.0.1:1") {
  ClientConfig c;
  c.Device = Device{"aa:bb:cc:dd:ee:ff", "test-host", 0};
  c.AuthServiceURL = authURL;
  c.CaPem = testing::sharedPki().root().certPem;
  c.Passwords.AccountUpdate = "upd";
  c.Passwords.ExpDateUpdate = "exp";
  return c;
}

Account accountOn(std::vector<std::string> servers, std::string token = "ct") {
  Account a;
  a.Email = "ann@example.com";
  a.Profile.Clouds = std::move(servers);
  a.Profile.Token = std::move(token);
  return a;
}

// Everything written to standard output while `fn` runs.
template <typename Fn>
std::string captureStdout(Fn fn) {
  std::fflush(stdout);
  char path[] = "/tmp/rarezadozad_stdout_XXXXXX";
  int fd = ::mkstemp(path);
  int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      services.push_back(std::make_unique<JsonService>());
      services.back()->start();
    }
  }
  std::vector<std::string> addresses() const {
    std::vector<std::string> out;
    for (auto& s : services) out.push_back(s->address());
    return out;
  }
  // Each server answers "sync" with `replies[i]` and notes its index in `order`.
  void answer(const std::vector<JsonReply>& replies) {
    for (size_t i = 0; i < services.size(); ++i)
      services[i]->on("sync", [this, i, r = replies[i]](const Json&) {
        std::lock_guard lock(mu);
        order.push_back(static_cast<int>(i));
        return r;
      });
  }
  std::vector<std::unique_ptr<JsonService>> services;
  std::mutex mu;
  std::vector<int> order;
};

const Json kAnswer = {{"cmd", "sync"}, {"deviceID", 0}, {"lastSync", 1}, {"/root", {{"upload", Json::array()}}}};

TEST_F(Servers, AreTriedFromTheLastToTheFirst) {
  answer({JsonReply::Answer(kAnswer), JsonReply{200, R"({"other":1})"}, JsonReply::Failure(500, "sync", 1, "down")});
  Client c(testConfig());
  (void)c.SetAccountData(accountOn(addresses()));  // no auth service here: the data stays stored
  auto r = c.UploadRequest(FileTree{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Cmd, "sync");
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST_F(Servers, AllFailingGivesTheFirstServersError) {
  answer({JsonReply{500, "first"}, JsonReply{502, "middle"}, JsonReply{503, "last"}});
  Client c(testConfig());
  (void)c.SetAccountData(accountOn(addresses()));
  auto r = c.UploadRequest(FileTree{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "500 Internal Server Error: first");
  EXPECT_TRUE(r.error().is(ErrorDomain::Http, 500)) << r.error().message();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST_F(Servers, TransportFailuresMoveOnToTheNextServer) {
  answer({JsonReply::Answer(kAnswer), JsonReply::Answer(kAnswer), JsonReply::Answer(kAnswer)});
  Client c(testConfig());
  testing::RefusingPort dead;
  (void)c.SetAccountData(accountOn({addresses()[0], dead.address()}));
  auto r = c.UploadRequest(FileTree{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(order, (std::vector<int>{0}));

  (void)c.SetAccountData(accountOn({dead.address()}));
  auto failed = c.UploadRequest(FileTree{});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("POST https://127.0.0.1:"), std::string::npos) << failed.error().message();
}

TEST_F(Servers, NoServersSendsNothingAndFailsOnTheEmptyAnswer) {
  Client c(testConfig());
  (void)c.SetAccountData(accountOn({}));
  auto r = c.UploadRequest(FileTree{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(order.empty());
}

TEST(Transport, StatusesAndRequestErrors) {
  JsonService svc;
  svc.start();
  Client c(testConfig());
  std::vector<RequestError> seen;
  c.WithErrorHandler([&](const RequestError& e) { seen.push_back(e); });
  const std::string url = svc.url() + "/json/";

  svc.script("op", JsonReply{403, "<html>forbidden</html>"});
  auto forbidden = c.request(url, Json{{"op", 1}});
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error().message(), "403 Forbidden: <html>forbidden</html>");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Code, 403);
  EXPECT_EQ(seen[0].Status, "403 Forbidden");
  EXPECT_TRUE(seen[0].Response.empty());
  EXPECT_EQ(seen[0].Body, "<html>forbidden</html>");

  svc.script("op", JsonReply::Failure(401, "op", 3, "invalid token"));
  EXPECT_FALSE(c.request(url, Json{{"op", 1}}).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Response.Cmd, "op");
  EXPECT_EQ(seen[1].Response.Status, 3);
  EXPECT_EQ(seen[1].Response.Error, "invalid token");

  svc.script("op", JsonReply{399, R"({"answer":{"x":1}})"});
  auto r399 = c.request(url, Json{{"op", 1}});
  ASSERT_TRUE(r399.ok()) << r399.error().message();
  EXPECT_EQ(*r399->answer, Json({{"x", 1}}));

  svc.script("op", JsonReply{400, R"({"answer":{"x":1}})"});
  EXPECT_TRUE(c.request(url, Json{{"op", 1}}).error().is(ErrorDomain::Http, 400));

  svc.script("op", JsonReply{200, R"({"noAnswer":true})"});
  auto none = c.request(url, Json{{"op", 1}});
  ASSERT_OK(none);
  EXPECT_FALSE(none->answer);

  svc.script("op", JsonReply{200, "not json"});
  EXPECT_FALSE(c.request(url, Json{{"op", 1}}).ok());
  EXPECT_EQ(seen.size(), 3u);

  // Nested deep enough to exhaust the stack of whatever copies or reads it: not taken as JSON.
  const std::string deep(100000, '[');
  svc.script("op", JsonReply{200, R"({"answer":{"/root":)" + deep + std::string(deep.size(), ']') + "}}"});
  EXPECT_FALSE(c.request(url, Json{{"op", 1}}).ok());

  // The request itself: a POST of the JSON text with that one content type.
  auto got = svc.received("op");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].body, R"({"op":1})");
  auto reqs = svc.server().requests();
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "");
  EXPECT_EQ(reqs[0].header("Expect"), "");
}

TEST(Transport, StatusLineTakesTheReasonFromTheTableWhenTheReplyHasNone) {
  EXPECT_EQ(statusLine(404, ""), "404 Not Found");
  EXPECT_EQ(statusLine(404, "Nope"), "404 Nope");
  EXPECT_EQ(statusLine(599, ""), "599");
}

TEST(Debug, OnlyTheExactWordTrueTurnsItOn) {
  const char* old = std::getenv("DEBUG");
  std::string saved = old ? old : "";
  for (auto [value, on] : {std::pair{"true", true}, {"TRUE", false}, {"1", false}, {"", false}}) {
    ::setenv("DEBUG", value, 1);
    Client c(testConfig());
    EXPECT_EQ(c.debugging(), on) << value;
  }
  if (old)
    ::setenv("DEBUG", saved.c_str(), 1);
  else
    ::unsetenv("DEBUG");
}

TEST(Debug, DumpShowsTheExchangeWithEverySecretRedacted) {
  testing::AuthService auth;
  auth.addUser(
      "ann@example.com", "pa55-word",
      Json{{"token", "cloud-secret-token"}, {"crypted", "crypt-secret"}, {"clouds", {"fc.example"}}, {"name", "Ann"}});
  auth.server().raw().set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { res.set_header("Set-Cookie", "session=cookie-secret"); });
  auth.start();
  Client c(testConfig(auth.url()));
  c.setDebugging(true);
  std::string out = captureStdout([&] {
    auto p = c.Login("ann@example.com", "pa55-word");
    EXPECT_OK(p);
    (void)c.IsAccountExists("ann@example.com");  // its signature must not show either
  });
  EXPECT_NE(out.find("Request Url:  " + auth.url() + "/json/"), std::string::npos) << out;
  EXPECT_NE(out.find("Request Body: "), std::string::npos);
  EXPECT_NE(out.find("Response Status: 200 OK\n"), std::string::npos);
  EXPECT_NE(out.find("Response Headers:\n{\n  \"Content-"), std::string::npos) << out;  // indented JSON
  EXPECT_NE(out.find("  \"Set-Cookie\": [\n    \"[redacted]\"\n  ]"), std::string::npos) << out;
  EXPECT_NE(out.find("Response body:\n"), std::string::npos);
  EXPECT_NE(out.find("\"name\":\"Ann\""), std::string::npos);  // ordinary values stay readable
  for (const std::string& secret : std::vector<std::string>{"pa55-word", "cloud-secret-token", "crypt-secret",
                                                            "cookie-secret", signData({"ann@example.com", "upd"})})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
}

TEST(Auth, LoginSendsTheNormalisedCredentialsAndKeepsTheEmail) {
  testing::AuthService auth;
  auth.addUser("ann.lee@example.com", "pw with inner blank",
               Json{{"token", "ct"}, {"clouds", {"a:1"}}, {"deviceID", 7}, {"status", 0}});
  auth.start();
  Client c(testConfig(auth.url()));
  auto p = c.Login("Ann.Lee@Example.COM", "  pw with inner blank \t");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Token, "ct");
  EXPECT_EQ(p->DeviceID, 7u);
  EXPECT_EQ(c.Account().Email, "Ann.Lee@Example.COM");
  EXPECT_TRUE(c.IsLoggedIn());
  EXPECT_EQ(auth.received("login")[0].body,
            R"({"login":{"source":"email","login":"ann.lee@example.com","password":"pw with inner blank",)"
            R"("device":{"id":"aa:bb:cc:dd:ee:ff","name":"test-host","t":0}}})");

  auto wrong = c.Login("ann.lee@example.com", "nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is(ErrorDomain::Http, 401)) << wrong.error().message();
}

TEST(Auth, SetAccountDataIsLoggedInOnlyAfterTheDeviceQuery) {
  testing::AuthService auth;
  auth.addToken("good");
  auth.start();
  Client c(testConfig(auth.url()));
  auto bad = c.SetAccountData(accountOn({"s"}, "bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ErrorDomain::Http, 401)) << bad.error().message();
  EXPECT_EQ(c.Account().Profile.Token, "bad");  // stored anyway
  EXPECT_FALSE(c.IsLoggedIn());
  ASSERT_OK(c.SetAccountData(accountOn({"s"}, "good")));
  EXPECT_TRUE(c.IsLoggedIn());
  c.UnsetAccountData();
  EXPECT_FALSE(c.IsLoggedIn());
  EXPECT_EQ(c.Account().Email, "");
  EXPECT_EQ(auth.received("devices")[1].body, R"({"devices":{"token":"good"}})");
}

TEST(Auth, AccountExistsReadsStatusSeven) {
  JsonService auth;
  auth.start();
  Client c(testConfig(auth.url()));
  auth.script("checkLogin", JsonReply::Answer(Json{{"status", 0}}));
  auth.script("checkLogin", JsonReply::Failure(404, "checkLogin", 7, "no such user"));
  auth.script("checkLogin", JsonReply::Failure(500, "checkLogin", 1, "broken"));
  EXPECT_EQ(c.IsAccountExists("a@b").value_or(false), true);
  auto no = c.IsAccountExists("a@b");
  ASSERT_OK(no);
  EXPECT_FALSE(*no);
  auto broken = c.IsAccountExists("a@b");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().is(ErrorDomain::Http, 500)) << broken.error().message();
  EXPECT_EQ(auth.received("checkLogin")[0].value, Json({{"email", "a@b"}, {"sign", signData({"a@b", "upd"})}}));

  testing::RefusingPort dead;
  Client unreachable(testConfig("https://" + dead.address()));
  EXPECT_FALSE(unreachable.IsAccountExists("a@b").ok());
}

// The operations the uploader does not use: their request bodies and answers.
TEST(Auth, OtherOperationsSendTheirBodies) {
  JsonService auth;
  auth.start();
  Client c(testConfig(auth.url()));
  auth.script("devices", JsonReply::Answer(Json{{"devices", Json::array()}, {"status", 0}}));
  ASSERT_OK(c.SetAccountData(accountOn({}, "tok")));

  auth.script("register",
              JsonReply::Answer(Json{{"cmd", "register"}, {"status", 0}, {"login", "L"}, {"crypted", "C"}}));
  auto reg = c.Register("New@x", " pw ");
  ASSERT_OK(reg);
  EXPECT_EQ(reg->Login, "L");
  EXPECT_EQ(reg->Crypted, "C");
  EXPECT_EQ(auth.received("register")[0].value, Json({{"source", "email"}, {"login", "New@x"}, {"password", " pw "}}));

  auth.script("login", JsonReply::Answer(Json{{"token", "t2"}}));
  ASSERT_OK(c.LoginCrypted("A@x", "cr"));
  EXPECT_EQ(auth.received("login")[0].value.at("crypted"), "cr");
  EXPECT_EQ(auth.received("login")[0].value.at("login"), "a@x");
  auth.script("login", JsonReply::Answer(Json{{"token", "t3"}}));
  ASSERT_OK(c.LoginWithFacebook("fb"));
  EXPECT_EQ(
      auth.received("login")[1].body,
      R"({"login":{"source":"facebook","token":"fb","device":{"id":"aa:bb:cc:dd:ee:ff","name":"test-host","t":0}}})");
  EXPECT_EQ(c.Account().Email, "");
  EXPECT_EQ(c.Account().Profile.Token, "t3");

  (void)c.SetAccountData(accountOn({}, "tok"));
  auth.script("activate", JsonReply::Answer(Json::object()));
  EXPECT_OK(c.ActivateAccount());
  EXPECT_EQ(auth.received("activate")[0].value,
            Json({{"email", "ann@example.com"}, {"sign", signData({"ann@example.com", "upd"})}}));

  const int64_t when = 1797322579;  // 2026-12-15 in every zone from UTC-8 to UTC+15
  auth.script("renew", JsonReply::Answer(Json{{"status", 0}, {"expired", "2026-12-15"}}));
  EXPECT_OK(c.SendExpirationDate(when, ""));
  EXPECT_EQ(auth.received("renew")[0].value, Json({{"email", "ann@example.com"},
                                                   {"expired", "2026-12-15"},
                                                   {"sign", signData({"ann@example.com", "2026-12-15", "exp"})}}));
  auth.script("renew", JsonReply::Answer(Json{{"status", 0}, {"expired", "2026-12-16"}}));
  auto mismatch = c.SendExpirationDate(when, "other@x");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "Expiration date is not set properly");
  EXPECT_EQ(auth.received("renew")[1].value.at("email"), "other@x");

  auth.script("passwd", JsonReply::Answer(Json::object()));
  EXPECT_OK(c.ChangePassword("np"));
  Json pw = auth.received("passwd")[0].value;
  EXPECT_EQ(pw.at("sign"),
            signData({"ann@example.com", "np", std::to_string(pw.at("changeTime").get<int64_t>()), "upd"}));

  auth.script("wipe", JsonReply::Answer(Json::object()));
  auth.script("wipe", JsonReply::Failure(403, "wipe", 4, "no"));
  EXPECT_OK(c.WipeFiles());
  EXPECT_FALSE(c.WipeAccount().ok());
  EXPECT_EQ(auth.received("wipe")[0].body, R"({"wipe":{"token":"tok","keepuser":true}})");
  EXPECT_EQ(auth.received("wipe")[1].body, R"({"wipe":{"token":"tok"}})");
}

TEST(FileCloudOps, UnusedOperationsSendTheirBodies) {
  JsonService fc;
  fc.start();
  Client c(testConfig());
  Account a = accountOn({fc.address()}, "tok");
  a.Profile.DeviceID = 9;
  (void)c.SetAccountData(a);

  fc.script("syncUpstream", JsonReply::Answer(Json{{"cmd", "syncUpstream"}, {"/root", {{"size", 1234}}}}));
  auto size = c.AccountDataSize();
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, 1234);
  EXPECT_EQ(
      fc.received("syncUpstream")[0].body,
      R"({"syncUpstream":{"token":"tok","lastSync":"0001-01-01T00:00:00Z","maxItems":1,"depth":1,"onlyFolders":1}})");

  fc.script(
      "syncUpstream",
      JsonReply::Answer(Json{{"/root", {{"upload", {{{"id", "u1"}}}}, {"/sub", {{"delete", {{{"id", "d1"}}}}}}}}}));
  auto tree = c.FileTree();
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  EXPECT_EQ(tree->Name, "root");
  EXPECT_EQ(tree->FileList({SURFileUpload, SURFileDelete}).size(), 2u);
  EXPECT_EQ(fc.received("syncUpstream")[1].body,
            R"({"syncUpstream":{"token":"tok","lastSync":"0001-01-01T00:00:00Z","maxItems":2000}})");

  fc.script("delete", JsonReply::Answer(Json{{"cmd", "delete"}, {"results", {{{"id", "a"}, {"status", 0}}}}}));
  auto del = c.DeleteRequest({"a", "b"});
  ASSERT_OK(del);
  ASSERT_EQ(del->size(), 1u);
  EXPECT_EQ((*del)[0].ID, "a");
  Json sent = fc.received("delete")[0].value;
  EXPECT_EQ(sent.at("deviceID"), 9);
  EXPECT_EQ(sent.at("ids").size(), 2u);
  EXPECT_EQ(sent.at("ids")[1].at("id"), "b");
  EXPECT_TRUE(sent.at("ids")[1].at("t").is_number_integer());

  fc.script("download",
            JsonReply::Answer(
                Json{{"cmd", "download"},
                     {"id", "f"},
                     {"path", "/p"},
                     {"file", {{"url", "h:1/d?x=1"}, {"dataSHA1", "aa"}, {"deltaSHA1", "bb"}, {"lastChange", 5}}}}));
  fc.script("download", JsonReply::Answer(Json{{"file", {{"url", "h:1/d?x=1"}, {"dataSHA1", "aa"}}}}));
  fc.script("download", JsonReply::Answer(Json{{"file", {{"url", 5}}}}));
  EXPECT_EQ(c.DownloadURL("f").value_or(""), "http://h:1/d?x=1&daa&bbb");
  EXPECT_EQ(c.DownloadURL("f").value_or(""), "http://h:1/d?x=1&daa");
  EXPECT_FALSE(c.DownloadURL("f").ok());
  EXPECT_EQ(fc.received("download")[0].body, R"({"download":{"token":"tok","id":"f"}})");
}

TEST(Device, HardwareAddressAndHostName) {
  Device d = NewDevice();
  EXPECT_TRUE(d.Id.empty() || std::regex_match(d.Id, std::regex("([0-9a-f]{2}:)*[0-9a-f]{2}"))) << d.Id;
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(d.Name, host);
  EXPECT_EQ(d.T, 0);
  Client c(ClientConfig{});
  EXPECT_EQ(c.config().Device.Name, host);  // an empty device id takes the machine's device
  EXPECT_EQ(c.config().UserAgent.substr(c.config().UserAgent.size() - 6), "/1.2.0");
}

// A request never pairs one account's token with another account's servers while the data is
// replaced under it.
TEST(AccountData, RequestsNeverMixTwoAccounts) {
  JsonService a, b;
  std::atomic<int> mixed{0};
  auto serve = [&](JsonService& s, const std::string& token) {
    s.on("sync", [&, token](const Json& v) {
      if (v.value("token", "") != token) ++mixed;
      return JsonReply::Answer(kAnswer);
    });
    s.start();
  };
  serve(a, "token-a");
  serve(b, "token-b");
  Client c(testConfig());
  std::atomic<bool> done{false};
  Task writer("writer", [&] {
    for (int i = 0; !done; ++i) {
      if (i % 2)
        (void)c.SetAccountData(accountOn({a.address()}, "token-a"));
      else
        (void)c.SetAccountData(accountOn({b.address()}, "token-b"));
      if (i % 7 == 0) c.UnsetAccountData();
    }
  });
  std::vector<Task> workers;
  // Under load the writer may not run at all for thousands of attempts, each failing at once for
  // want of data: go on until some requests reached a server, bounded by time, not by attempts.
  const auto deadline = std::chrono::steady_clock::now() + tessor::testing::bound(std::chrono::seconds(30));
  for (int w = 0; w < 3; ++w)
    workers.emplace_back("worker", [&] {
      for (int i = 0; i < 15 || (a.received("sync").size() + b.received("sync").size() < 3 &&
                                 std::chrono::steady_clock::now() < deadline);
           ++i)
        (void)c.UploadRequest(FileTree{});
    });
  for (auto& t : workers) t.join();
  done = true;
  writer.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(a.received("sync").size() + b.received("sync").size(), 0u);
}

}  // namespace
}  // namespace tessor::rarezadozad
