/*
 * Tests the account record's JSON form, the token's expiry margin and how the extras fill a
 * record. The holder is then driven end to end against a local test account site, using a manual
 * clock, a private bus and registry, and a collector of published events. The fixture's hooks
 * record every report user and scope reset. The externalIP hook can park the holder inside a
 * sign-out, which lets the tests check the order of the logout command's answer against its work.
 * Raw connections exercise the callback listener's host, origin, path, method and timing limits.
 */
#include "cloud/account/account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/testsupport_test.h"
#include "lib/http/http.h"
#include "lib/log.h"
#include "lib/task.h"
#include "testing/account_site.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/latch.h"
#include "testing/pki.h"
#include "testing/raw_connection.h"

namespace tessor::account {
namespace {

using namespace std::chrono_literals;
using cloudtest::Collector;
using cloudtest::ManualClock;

// Fixed client credentials shared by the holder and the test site, which checks them on every
// token request.
constexpr char kClientId[] = "0123456789abcdef0123456789abcdef";
constexpr char kClientSecret[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The extras the site adds to its token reply. The trailing space in the last name checks that the
// report username is trimmed.
Json annExtras() {
  return Json{{"userId", "5f1a2b3c4d5e6f7a8b9c0d1e"},
              {"email", "ann@example.com"},
              {"firstName", "Ann"},
              {"lastName", "Lee "},
              {"fileCloud", {{"token", "cloud-token-1"}, {"clouds", {"fc1.example:443", "fc2.example"}}}}};
}

using tessor::testing::RawConnection;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// ---------------------------------------------------------------- the record

TEST(AccountInfo, JsonFormHasTheMembersInOrder) {
  // An empty record still writes every member, leaves out the empty token_type and refresh_token,
  // and writes the zero time as its expiry.
  Info empty;
  EXPECT_EQ(dumpJson(empty.ToJson()),
            R"({"userId":"","email":"","firstName":"","lastName":"","cloudToken":"","servers":[],)"
            R"("soundcloud":{"clientId":"","accessToken":""},"dropbox":{"accessToken":""},)"
            R"("spotify":{"username":"","authData":""},"access_token":"","expiry":"0001-01-01T00:00:00Z"})");

  Info full;
  full.UserID = "u1";
  full.Email = "ann@example.com";
  full.FirstName = "Ann";
  full.LastName = "Lee";
  full.CloudToken = "ct";
  full.Servers = {"a:1", "b"};
  full.Token.AccessToken = "at";
  full.Token.TokenType = "Bearer";
  full.Token.RefreshToken = "rt";
  // The half second checks that a fraction is written only when there is one, as ".5".
  full.Token.Expiry = TimePoint(std::chrono::seconds(1797322579)) + std::chrono::milliseconds(500);
  EXPECT_EQ(dumpJson(full.ToJson()),
            R"({"userId":"u1","email":"ann@example.com","firstName":"Ann","lastName":"Lee","cloudToken":"ct",)"
            R"("servers":["a:1","b"],"soundcloud":{"clientId":"","accessToken":""},"dropbox":{"accessToken":""},)"
            R"("spotify":{"username":"","authData":""},"access_token":"at","token_type":"Bearer",)"
            R"("refresh_token":"rt","expiry":"2026-12-15T08:16:19.5Z"})");

  auto back = Info::FromJson(full.ToJson());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);
  // The zero time written for an empty expiry reads back as no expiry.
  auto backEmpty = Info::FromJson(empty.ToJson());
  ASSERT_OK(backEmpty);
  EXPECT_FALSE(backEmpty->Token.Expiry);
}

TEST(AccountInfo, ReadingRefusesMembersOfTheWrongKind) {
  // Each text has one member of the wrong kind, and the last is not an object at all.
  for (const char* text : {R"({"email":3})", R"({"servers":"a"})", R"({"servers":[1]})", R"({"dropbox":"x"})",
                           R"({"expiry":"yesterday"})", R"([])"}) {
    EXPECT_FALSE(Info::FromJson(Json::parse(text)).ok()) << text;
  }
  // 09:26:19+01:00 is 08:26:19 UTC, which is 600 s after the instant written in the first test.
  auto offset = Info::FromJson(Json::parse(R"({"access_token":"a","expiry":"2026-12-15T09:26:19+01:00"})"));
  ASSERT_OK(offset);
  EXPECT_EQ(*offset->Token.Expiry, TimePoint(std::chrono::seconds(1797322579 + 600)));
}

TEST(AccountInfo, TokenExpiryKeepsATenSecondMargin) {
  const TimePoint now = TimePoint(std::chrono::seconds(1800000000));
  // The cases surround the margin. At 5 s ahead, the expiry less 10 s falls 5 s before now, so the
  // token counts as expired. At exactly 10 s ahead, it equals now, which is not before it.
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> in;  // expiry relative to now; none = no expiry
    bool expired;
  } cases[] = {
      {"no expiry never expires", std::nullopt, false},
      {"an hour ago", -3600s, true},
      {"5 s ahead is inside the margin", 5s, true},
      {"exactly 10 s ahead is not before now", 10s, false},
      {"11 s ahead", 11s, false},
      {"a day ahead", 86400s, false},
  };
  for (const auto& c : cases) {
    OAuthToken t;
    t.AccessToken = "at";
    if (c.in) t.Expiry = now + *c.in;
    EXPECT_EQ(t.Expired(now), c.expired) << c.name;
    EXPECT_EQ(t.Valid(now), !c.expired) << c.name;
  }
  // A token without an access token is never valid, whatever its expiry.
  OAuthToken none;
  EXPECT_FALSE(none.Valid(now));  // no access token
  none.Expiry = TimePoint::min();
  EXPECT_TRUE(none.Expired(now));  // a clamped far-past time does not wrap around
}

// Each part of fileCloud is read on its own terms. A non-text token still keeps the clouds, and a
// single non-text entry empties the whole server list.
TEST(AccountInfo, ExtrasFillTheRecord) {
  struct Case {
    const char* name;
    const char* raw;
    std::string email, cloudToken;
    std::vector<std::string> servers;
  } cases[] = {
      {"all members", R"({"email":"a@b","fileCloud":{"token":"t","clouds":["s1","s2"]}})", "a@b", "t", {"s1", "s2"}},
      {"fileCloud without clouds", R"({"fileCloud":{"token":"t"}})", "", "t", {}},
      {"clouds not a list", R"({"fileCloud":{"token":"t","clouds":"s1"}})", "", "t", {}},
      {"clouds with a number", R"({"fileCloud":{"token":"t","clouds":["s1",2]}})", "", "t", {}},
      {"token not a text", R"({"fileCloud":{"token":7,"clouds":["s1"]}})", "", "", {"s1"}},
      {"fileCloud not an object", R"({"fileCloud":"x","email":5})", "", "", {}},
  };
  for (const auto& c : cases) {
    OAuthToken t;
    t.AccessToken = "at";
    t.Raw = Json::parse(c.raw);
    Info i = parseExtra(t);
    EXPECT_EQ(i.Email, c.email) << c.name;
    EXPECT_EQ(i.CloudToken, c.cloudToken) << c.name;
    EXPECT_EQ(i.Servers, c.servers) << c.name;
    EXPECT_EQ(i.Token.AccessToken, "at") << c.name;
  }
}

// ---------------------------------------------------------------- the holder

class AccountHolder : public ::testing::Test {
 protected:
  // The collector subscribes before the holder is made, so no event the holder publishes at start
  // can be missed.
  void SetUp() override {
    site.addUser("ann@example.com", "secret pw", annExtras());
    site.start();
    bus.Subscribe(&events, 0, {ebus::LoggedOut, ebus::LoginStarted, ebus::LoggedIn});
    makeHolder();
  }
  void TearDown() override {
    // The holder goes first, so its destructor unsubscribes it before the collector leaves the
    // bus.
    holder.reset();
    bus.Unsubscribe(&events);
  }

  // Every hook is injected. The 600 s state lifetime and the limit of 3 outstanding states are
  // what the lifetime and limit test relies on.
  void makeHolder(std::chrono::milliseconds exchangeTimeout = 10000ms) {
    Account::Options o;
    o.siteUrl = site.url();
    o.clientId = kClientId;
    o.clientSecret = kClientSecret;
    o.bus = &bus;
    o.registry = &registry;
    o.clock = clock;
    o.caPem = testing::sharedPki().root().certPem;
    o.externalIP = [this] {
      // A test may hold the holder inside one sign-out (it asks for the address after dropping
      // the record), so that whatever it is asked next waits behind it.
      if (holdNextAddress.exchange(false)) {
        // Signals the test that the holder is parked. The test then frees it through
        // releaseAddress, and it waits here at most 10 s.
        insideAddress.set();
        EXPECT_TRUE(releaseAddress.waitFor(10s));
      }
      return std::string("203.0.113.7");
    };
    // Report hooks run on the holder's threads, so the users are kept under mu.
    o.setReportUser = [this](const report::User& u) {
      std::lock_guard lock(mu);
      users.push_back(u);
    };
    o.clearReportScope = [this] {
      std::lock_guard lock(mu);
      ++scopeResets;
    };
    o.exchangeTimeout = exchangeTimeout;
    o.stateLifetime = 600s;
    o.maxOutstandingStates = 3;
    o.callbackIdleLimit = callbackIdleLimit;
    o.callbackRequestLimit = callbackRequestLimit;
    holder = std::make_unique<Account>(std::move(o));
  }

  // A new sign-in (as account.login starts one for a holder without a token); the authorization
  // address from LoginStarted.
  std::string startLogin(bool byCommand = false) {
    // The count is taken before the call, so the wait is for the LoginStarted this call produces
    // and not an earlier one.
    size_t n = events.count(ebus::LoginStarted);
    if (byCommand)
      EXPECT_OK(registry.Execute("", "account.login", Json::object()));
    else
      holder->Login();
    auto ev = events.waitFor(ebus::LoginStarted, n);
    EXPECT_TRUE(ev.has_value());
    return ev ? std::any_cast<std::string>(ev->Data) : std::string();
  }

  // What the page does with the authorization address: posts the credentials and reads the
  // address it must open.
  Result<std::string> pageSignIn(const std::string& authURL, const std::string& email, const std::string& pw) {
    http::Request req;
    req.method = "POST";
    req.url = authURL;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dumpJson(Json{{"email", email}, {"password", pw}});
    req.caPem = testing::sharedPki().root().certPem;
    ASSIGN_OR_RETURN(auto resp, http::Do(req));
    if (resp.status != 200) return Error(fmt::format("status {}", resp.status));
    return Json::parse(resp.body).at("redirectUri").get<std::string>();
  }

  // A failed request is recorded as a test failure and yields an empty Response, so the caller's
  // status checks fail instead of crashing.
  static http::Response get(const std::string& url, const std::string& method = "GET") {
    http::Request req;
    req.method = method;
    req.url = url;
    auto r = http::Do(req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : http::Response{};
  }

  static std::string queryValue(const std::string& url, const std::string& key) {
    // With no '?', npos + 1 wraps to 0, so the whole text is parsed as a query.
    size_t q = url.find('?');
    httplib::Params params;
    httplib::detail::parse_query_text(url.substr(q + 1), params);
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  }

  // An empty value drops the key entirely. The rebuilt query follows the Params map's key order,
  // not the original order.
  static std::string replaceParam(const std::string& url, const std::string& key, const std::string& value) {
    size_t q = url.find('?');
    httplib::Params params;
    httplib::detail::parse_query_text(url.substr(q + 1), params);
    params.erase(key);
    std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
    if (!value.empty()) pairs.emplace_back(key, value);
    return url.substr(0, q) + "?" + http::formEncode(pairs);
  }

  std::vector<report::User> reportUsers() {
    std::lock_guard lock(mu);
    return users;
  }

  ebus::Bus bus;
  rpc::Registry registry;
  Collector events;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::AccountSite site{kClientId, kClientSecret};
  std::mutex mu;
  std::vector<report::User> users;
  int scopeResets = 0;
  std::chrono::milliseconds callbackIdleLimit = 5000ms;
  std::chrono::milliseconds callbackRequestLimit = 10000ms;
  // A one-shot flag: the next externalIP call clears it and parks until releaseAddress is set.
  std::atomic<bool> holdNextAddress{false};
  testing::Latch insideAddress;
  testing::Latch releaseAddress;
  std::unique_ptr<Account> holder;
};

// Covers the whole path: the command, the authorization address, the site's page sign-in, the
// callback redirect, LoggedIn, the report user, the token request's form and the log contents.
TEST_F(AccountHolder, SignsInEndToEndThroughTheSiteAndTheLocalCallback) {
  // Everything the holder logs, at every level, goes to a file that must hold no secret.
  char logPath[] = "/tmp/account_test_log_XXXXXX";
  // Every log line at every level goes to this private file, which is then searched for secrets.
  int logFd = ::mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  log::global().setSinks({logFd});
  log::global().setLevel(log::Level::Debug);

  holder->SetAfterLoginURL("http://127.0.0.1:4321/index.html");
  std::string authURL = startLogin(true);
  ASSERT_EQ(authURL.rfind(site.url() + "/oauth/authorize?", 0), 0u) << authURL;
  EXPECT_EQ(queryValue(authURL, "response_type"), "code");
  EXPECT_EQ(queryValue(authURL, "client_id"), kClientId);
  EXPECT_EQ(queryValue(authURL, "access_type"), "online");
  EXPECT_EQ(queryValue(authURL, "code_challenge_method"), "S256");
  EXPECT_EQ(queryValue(authURL, "redirect_uri"), holder->redirectURL());
  EXPECT_EQ(holder->redirectURL().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_GE(queryValue(authURL, "state").size(), 22u);  // at least 128 bits

  // A refused password does not use up the state, since the same address then succeeds.
  EXPECT_FALSE(pageSignIn(authURL, "ann@example.com", "wrong").ok());  // 401 from the site
  auto callbackURL = pageSignIn(authURL, "ann@example.com", "secret pw");
  ASSERT_TRUE(callbackURL.ok()) << callbackURL.error().message();
  // With an after-login address set, the callback answers 302 to it rather than a page.
  http::Response page = get(*callbackURL);
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "http://127.0.0.1:4321/index.html");

  auto ev = events.waitFor(ebus::LoggedIn);
  ASSERT_TRUE(ev);
  Info in = std::any_cast<Info>(ev->Data);
  EXPECT_EQ(in.Email, "ann@example.com");
  EXPECT_EQ(in.UserID, "5f1a2b3c4d5e6f7a8b9c0d1e");
  EXPECT_EQ(in.CloudToken, "cloud-token-1");
  EXPECT_EQ(in.Servers, (std::vector<std::string>{"fc1.example:443", "fc2.example"}));
  EXPECT_EQ(in.Token.TokenType, "Bearer");
  ASSERT_TRUE(in.Token.Expiry);
  // The site's token reply gives a 3600 s lifetime, counted from the manual clock's wall time.
  EXPECT_EQ(*in.Token.Expiry, clock->wallNow() + 3600s);
  EXPECT_EQ(holder->Info(), in);
  EXPECT_TRUE(holder->IsAuthorized());

  auto users = reportUsers();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].email, "ann@example.com");
  EXPECT_EQ(users[0].ipAddress, "203.0.113.7");
  EXPECT_EQ(users[0].username, "Ann Lee");

  // The token request carried the client's credentials in the header, the redirect address and
  // the PKCE verifier (the site checked all three to issue the token).
  EXPECT_EQ(site.tokensIssued(), 1);
  auto reqs = site.server().requests();
  auto tokenReq = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.path == "/oauth/token"; });
  ASSERT_NE(tokenReq, reqs.end());
  EXPECT_EQ(tokenReq->header("Authorization").rfind("Basic ", 0), 0u);
  EXPECT_EQ(tokenReq->params.count("client_secret"), 0u);

  auto info = registry.Execute("", "account.getInfo", Json::object());
  ASSERT_OK(info);
  EXPECT_EQ(**info, in.ToJson());

  // Logging is pointed back to standard output before the file is read and removed, so later lines
  // do not go to a deleted file.
  log::global().setSinks({1});
  log::global().setLevel(log::Level::Warning);
  std::ifstream logFile(logPath);
  std::stringstream logged;
  logged << logFile.rdbuf();
  ::close(logFd);
  ::unlink(logPath);
  EXPECT_NE(logged.str().find("start login process"), std::string::npos);
  for (const std::string& secret : {queryValue(*callbackURL, "code"), queryValue(*callbackURL, "state"),
                                    in.Token.AccessToken, in.Token.RefreshToken, std::string(kClientSecret)}) {
    EXPECT_EQ(logged.str().find(secret), std::string::npos) << "logged a secret";
  }
}

// Each refusal must leave the state unused, send no token request and keep the stored record
// unchanged.
TEST_F(AccountHolder, RefusedCallbacksExchangeNothingAndKeepTheRecord) {
  Info before;
  before.Email = "kept@example.com";
  before.Token.AccessToken = "old";
  // An expired token makes SetInfo start one sign-in; startLogin below then starts another.
  before.Token.Expiry = clock->wallNow() - 1h;  // SetInfo starts a sign-in for it
  holder->SetInfo(before);
  ASSERT_TRUE(events.waitFor(ebus::LoginStarted));
  std::string authURL = startLogin();
  auto callbackURL = pageSignIn(authURL, "ann@example.com", "secret pw");
  ASSERT_OK(callbackURL);
  const std::string state = queryValue(*callbackURL, "state");

  struct Case {
    const char* name;
    std::string url;
    int status;
    const char* body;
  } cases[] = {
      {"no code", replaceParam(*callbackURL, "code", ""), 200, "Missing authorization code"},
      {"no state", replaceParam(*callbackURL, "state", ""), 400, "not valid"},
      {"wrong state", replaceParam(*callbackURL, "state", state.substr(1) + "x"), 400, "not valid"},
      {"state of another length", replaceParam(*callbackURL, "state", "abc"), 400, "not valid"},
  };
  for (const auto& c : cases) {
    http::Response r = get(c.url);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(site.tokenRequests(), 0) << c.name;
    EXPECT_EQ(holder->Info(), before) << c.name;
  }

  // The state survived the refusals; two callbacks racing with it exchange once.
  http::Response a, b;
  // Both callbacks carry the same state, and only one of them can take its verifier. One is
  // therefore exchanged and answered 200 or 302, and the other is refused with 400.
  Task t1("callback-1", [&] { a = get(*callbackURL); });
  Task t2("callback-2", [&] { b = get(*callbackURL); });
  t1.join();
  t2.join();
  EXPECT_EQ(site.tokenRequests(), 1);
  EXPECT_EQ((a.status == 200 || a.status == 302) + (b.status == 200 || b.status == 302), 1);
  EXPECT_EQ((a.status == 400) + (b.status == 400), 1);

  // Replaying it afterwards is refused too.
  EXPECT_EQ(get(*callbackURL).status, 400);
  EXPECT_EQ(site.tokenRequests(), 1);
  // The record is now the one from the exchange that succeeded.
  EXPECT_EQ(holder->Info().Email, "ann@example.com");
}

TEST_F(AccountHolder, OlderStatesStayUsableWithinTheirLifetimeAndLimit) {
  std::string first = startLogin();
  std::string second = startLogin();
  EXPECT_NE(queryValue(first, "state"), queryValue(second, "state"));
  // One listener serves every sign-in, so every address carries the same redirect.
  EXPECT_EQ(queryValue(first, "redirect_uri"), queryValue(second, "redirect_uri"));  // one listener
  auto cb = pageSignIn(first, "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  EXPECT_EQ(get(*cb).status, 200);  // the older address still works (no after-login address: a page)

  // Outlived: refused.
  std::string third = startLogin();
  auto late = pageSignIn(third, "ann@example.com", "secret pw");
  ASSERT_OK(late);
  // Moves the clock 1 s past the fixture's 600 s state lifetime.
  clock->advance(601s);
  EXPECT_EQ(get(*late).status, 400);

  // Only the newest three are kept.
  std::vector<std::string> urls;
  // Four states are issued with a limit of 3, so the first is dropped. The token requests then
  // come from the first callback and the newest, giving 2.
  for (int i = 0; i < 4; ++i) urls.push_back(startLogin());
  auto oldest = pageSignIn(urls[0], "ann@example.com", "secret pw");
  auto newest = pageSignIn(urls[3], "ann@example.com", "secret pw");
  ASSERT_TRUE(oldest.ok() && newest.ok());
  EXPECT_EQ(get(*oldest).status, 400);
  EXPECT_EQ(get(*newest).status, 200);
  EXPECT_EQ(site.tokenRequests(), 2);
}

// The pixel is checked by its header, size and trailer. An upper-case "GIF" falls through to the
// after-login redirect.
TEST_F(AccountHolder, CallbackAnswersTheGifOnlyForLowerCaseGif) {
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  http::Response gif = get(*cb + "&format=gif");
  EXPECT_EQ(gif.status, 200);
  EXPECT_EQ(gif.header("Content-Type"), "image/gif");
  ASSERT_EQ(gif.body.size(), 42u);
  EXPECT_EQ(gif.body.substr(0, 6), "GIF89a");
  EXPECT_EQ(gif.body.substr(6, 4), std::string("\x01\x00\x01\x00", 4));  // 1 by 1
  EXPECT_EQ(static_cast<unsigned char>(gif.body[20]), 0xf9);             // graphic-control extension
  EXPECT_EQ(gif.body[22] & 1, 1);                                        // transparent colour
  EXPECT_EQ(gif.body.back(), ';');

  holder->SetAfterLoginURL("http://127.0.0.1:9/index.html");
  auto cb2 = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb2);
  http::Response upper = get(*cb2 + "&format=GIF");
  EXPECT_EQ(upper.status, 302);
  EXPECT_EQ(upper.header("Location"), "http://127.0.0.1:9/index.html");
}

// The callback runs the same way for POST as for GET.
TEST_F(AccountHolder, CallbackAcceptsPost) {
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  http::Request req;
  req.method = "POST";
  req.url = *cb;
  auto r = http::Do(req);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(events.waitFor(ebus::LoggedIn));
}

// None of these reach the callback. A foreign Host or Origin gets 403, another path gets 404, and
// another method gets 405. Each leaves the token count at zero and the record empty.
TEST_F(AccountHolder, CallbackRefusesOtherHostsOriginsPathsAndMethods) {
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  const std::string base = holder->redirectURL();
  const std::string port = base.substr(base.rfind(':') + 1);
  const std::string query = cb->substr(cb->find('?'));
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    http::Headers headers;
    long status;
  } cases[] = {
      // The browser is sent to the literal address; any other name is someone else's page.
      {"a rebinding name", "GET", "/", {{"Host", "rebind.example:" + port}}, 403},
      {"localhost is not the redirect address", "GET", "/", {{"Host", "localhost:" + port}}, 403},
      {"no port", "GET", "/", {{"Host", "127.0.0.1"}}, 403},
      {"another port", "GET", "/", {{"Host", "127.0.0.1:1" + port}}, 403},
      {"a name that starts like the address", "GET", "/", {{"Host", "127.0.0.1:" + port + ".rebind.example"}}, 403},
      {"a cross-site page", "GET", "/", {{"Origin", "http://evil.example"}}, 403},
      {"a cross-site form", "POST", "/", {{"Origin", "https://evil.example"}}, 403},
      {"an opaque origin", "GET", "/", {{"Origin", "null"}}, 403},
      {"a name that ends like the address", "GET", "/", {{"Origin", "http://evil127.0.0.1:" + port}}, 403},
      {"another path", "GET", "/other", {}, 404},
      {"a post to another path", "POST", "/oauth/callback", {}, 404},
      {"put", "PUT", "/", {}, 405},
      {"delete", "DELETE", "/", {}, 405},
      {"options", "OPTIONS", "/", {}, 405},
      {"head", "HEAD", "/", {}, 405},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.url = base + c.path + query;
    req.headers = c.headers;
    auto r = http::Do(req);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(site.tokenRequests(), 0) << c.name;
    EXPECT_FALSE(holder->IsAuthorized()) << c.name;
  }
  // None of them used up the state.
  EXPECT_EQ(get(*cb).status, 200);
  EXPECT_TRUE(holder->IsAuthorized());
}

// Each case uses a sign-in of its own. "OWN" stands in for the redirect address, which is only
// known once the listener runs.
TEST_F(AccountHolder, CallbackAcceptsTheWindowAndTheSiteAsOrigins) {
  struct Case {
    const char* name;
    http::Headers headers;
  } cases[] = {
      {"no origin (a navigation)", {}},
      {"the window's page on another local port", {{"Origin", "http://127.0.0.1:4321"}}},
      {"the callback's own origin", {{"Origin", "OWN"}}},
      {"the account site", {{"Origin", site.url()}}},
  };
  int n = 0;
  for (auto c : cases) {
    auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
    ASSERT_OK(cb);
    for (auto& [k, v] : c.headers)
      if (v == "OWN") v = holder->redirectURL();
    http::Request req;
    req.url = *cb;
    req.headers = c.headers;
    auto r = http::Do(req);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->status, 200) << c.name;
    // Each accepted callback adds exactly one issued token.
    EXPECT_EQ(site.tokensIssued(), ++n) << c.name;
  }
}

// 300 connections sit idle or mid-request while the callback is asked. All 300 are still open
// afterwards, so the callback was served alongside them.
TEST_F(AccountHolder, CallbackAnswersWhileManyConnectionsSitIdle) {
  // Limits far beyond the test, so that every connection below is still waiting at the end.
  holder.reset();
  callbackIdleLimit = callbackRequestLimit = 10min;
  makeHolder();
  std::string authURL = startLogin();
  const int port = portOf(holder->redirectURL());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Half of them begin a request and stall.
    if (i % 2) {
      ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    }
  }
  auto cb = pageSignIn(authURL, "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  http::Request req;
  req.url = *cb;
  req.timeout = 60s;  // a bound on the wait, not a speed target
  auto r = http::Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(holder->IsAuthorized());
  // It was answered beside them, not after they were given up.
  int open = 0;
  for (auto& c : idle) open += c->stillOpen();
  EXPECT_EQ(open, 300);
}

// With limits of 200 ms and 300 ms, each connection must close within 30 s. Requests before that
// are answered, and the connection with six requests gets five answers, the last marked
// Connection: close.
TEST_F(AccountHolder, CallbackClosesConnectionsThatSitIdleOrStall) {
  holder.reset();
  callbackIdleLimit = 200ms;
  callbackRequestLimit = 300ms;
  makeHolder();
  startLogin();
  const int port = portOf(holder->redirectURL());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A request without a code gets the missing-code page with status 200.
  const std::string answered = "GET / HTTP/1.1\r\n" + host + "\r\n";  // the missing-code page, kept alive
  struct Case {
    const char* name;
    std::string sent;
    bool drip;  // one more header byte each time the connection is still open
    int answers;
  } cases[] = {
      {"never sends anything", "", false, 0},
      {"sends an unfinished request", "GET / HTTP/1.1\r\n" + host, false, 0},
      {"keeps a request coming a byte at a time", "GET / HTTP/1.1\r\n" + host + "X-Drip: ", true, 0},
      {"stays after its answer", answered, false, 1},
      {"asks more than a connection may carry", answered + answered + answered + answered + answered + answered, false,
       5},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected()) << c.name;
    ASSERT_TRUE(conn.send(c.sent)) << c.name;
    EXPECT_TRUE(conn.closedWhileDripping(c.drip, 30s)) << c.name;
    EXPECT_EQ(conn.timesReceived("HTTP/1.1 200"), static_cast<size_t>(c.answers)) << c.name << ": " << conn.received();
    if (c.answers == 5) {
      EXPECT_NE(conn.received().find("Connection: close"), std::string::npos) << c.name;
    }
  }
  // The listener still serves.
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  EXPECT_EQ(get(*cb).status, 200);
}

TEST_F(AccountHolder, ExchangeErrorsAreEscapedAndKeepTheRecord) {
  Info before;
  before.Email = "kept@example.com";
  holder->SetInfo(before);  // no token: a sign-in starts
  ASSERT_TRUE(events.waitFor(ebus::LoginStarted));

  // The token endpoint answers with markup. The page must show it escaped and keep the record
  // unchanged.
  site.overrideToken(400, R"(<script>alert("x")</script>)", "text/html");
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  http::Response r = get(*cb);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("<h1 style='color:#f33'>Code exchange error: ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;"), std::string::npos) << r.body;
  EXPECT_EQ(holder->Info(), before);
  EXPECT_EQ(events.count(ebus::LoggedIn), 0u);

  // A reply without an access token is an error as well.
  site.overrideToken(200, R"({"token_type":"Bearer"})");
  auto cb2 = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb2);
  EXPECT_NE(get(*cb2).body.find("missing access_token"), std::string::npos);
  EXPECT_EQ(holder->Info(), before);
}

TEST_F(AccountHolder, ExchangeTimesOut) {
  holder.reset();
  makeHolder(300ms);
  // The site holds every token reply, so the 300 ms exchange timeout runs out first. release()
  // afterwards lets the held reply finish.
  site.holdTokenReplies();
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  http::Response r = get(*cb);
  site.release();
  EXPECT_NE(r.body.find("Code exchange error: oauth2: context deadline exceeded"), std::string::npos) << r.body;
  EXPECT_FALSE(holder->IsAuthorized());
}

TEST_F(AccountHolder, FallsBackToFormCredentialsAndRemembersIt) {
  // The first exchange tries the Authorization header, is refused, and retries with form
  // credentials, making 2 requests. The holder keeps the form choice, so the second sign-in takes
  // only 1 more.
  site.refuseBasicAuth(true);
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  EXPECT_EQ(get(*cb).status, 200);
  EXPECT_TRUE(holder->IsAuthorized());
  EXPECT_EQ(site.tokenRequests(), 2);
  auto cb2 = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb2);
  EXPECT_EQ(get(*cb2).status, 200);
  EXPECT_EQ(site.tokenRequests(), 3);  // straight to form credentials
}

TEST_F(AccountHolder, TokenExpiringWithinTheMarginIsStoredButNotSignedIn) {
  // A 5 s lifetime is inside the 10 s margin. The record is stored and the browser redirected, but
  // there is no LoggedIn and no report user.
  site.setExpiresIn(5);
  holder->SetAfterLoginURL("http://127.0.0.1:9/index.html");
  auto cb = pageSignIn(startLogin(), "ann@example.com", "secret pw");
  ASSERT_OK(cb);
  http::Response r = get(*cb);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(holder->Info().Email, "ann@example.com");
  EXPECT_EQ(events.count(ebus::LoggedIn), 0u);  // loggedIn would have published before the reply
  EXPECT_TRUE(reportUsers().empty());
}

TEST_F(AccountHolder, SetInfoSignsInOnlyWithAValidToken) {
  Info expired;
  expired.Email = "ann@example.com";
  expired.Token.AccessToken = "at";
  expired.Token.Expiry = clock->wallNow() - 1h;
  holder->SetInfo(expired);
  EXPECT_TRUE(events.waitFor(ebus::LoginStarted));
  EXPECT_EQ(events.count(ebus::LoggedIn), 0u);
  auto authorized = registry.Execute("", "account.isAuthorized", Json::object());
  ASSERT_OK(authorized);
  EXPECT_EQ(**authorized, Json(true));  // expiry is not considered

  // The page asks again: a holder with an access token answers LoggedIn, expired or not.
  ASSERT_OK(registry.Execute("", "account.login", Json::object()));
  EXPECT_TRUE(events.waitFor(ebus::LoggedIn));
  EXPECT_EQ(events.count(ebus::LoginStarted), 1u);

  Info valid = expired;
  // With no expiry the token never expires. " Ann" plus an empty last name gives " Ann ", which
  // trims to "Ann".
  valid.Token.Expiry.reset();  // no expiry: never expires
  valid.FirstName = " Ann";
  holder->SetInfo(valid);
  auto ev = events.waitFor(ebus::LoggedIn, 1);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::any_cast<Info>(ev->Data), valid);
  ASSERT_FALSE(reportUsers().empty());
  EXPECT_EQ(reportUsers().back().username, "Ann");
}

TEST_F(AccountHolder, LogoutDropsTheRecordAndPublishesThePreviousOne) {
  // A logout with no record still answers and publishes an empty record. After the second logout,
  // scopeResets is 2, and the last user has only the address.
  auto none = registry.Execute("", "account.logout", Json::object());
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto ev = events.waitFor(ebus::LoggedOut);
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::any_cast<Info>(ev->Data), Info{});  // nothing to drop: an empty record

  Info in;
  in.Email = "ann@example.com";
  in.Token.AccessToken = "at";
  holder->SetInfo(in);
  ASSERT_TRUE(events.waitFor(ebus::LoggedIn));
  ASSERT_OK(registry.Execute("", "account.logout", Json::object()));
  auto out = events.waitFor(ebus::LoggedOut, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::any_cast<Info>(out->Data), in);
  EXPECT_EQ(holder->Info(), Info{});
  EXPECT_FALSE(holder->IsAuthorized());
  EXPECT_EQ(scopeResets, 2);
  EXPECT_EQ(reportUsers().back().ipAddress, "203.0.113.7");
  EXPECT_EQ(reportUsers().back().email, "");
}

// The page asks account.isAuthorized right after account.logout has answered: the answer must
// not come before the record is gone, however far behind the holder's own work is.
TEST_F(AccountHolder, LogoutAnswersOnceTheRecordIsDropped) {
  Info in;
  in.Email = "ann@example.com";
  in.Token.AccessToken = "at";
  Collector requests;
  // Lets the test wait until the command has published its request, which is also after it has
  // read the count.
  bus.Subscribe(&requests, 0, {ebus::LogoutRequested});
  // The holder is kept busy inside an earlier sign-out (as the settings service asks for one)...
  holdNextAddress = true;
  bus.Submit(ebus::NewEvent(ebus::LogoutRequested));
  ASSERT_TRUE(insideAddress.waitFor(10s));
  // ... while the user signs in again and then out from the page.
  holder->SetInfo(in);
  ASSERT_TRUE(holder->IsAuthorized());
  std::optional<bool> authorizedAfterAnswer;
  Task page("page", [&](std::stop_token) {
    EXPECT_OK(registry.Execute("", "account.logout", Json::object()));
    authorizedAfterAnswer = holder->IsAuthorized();
  });
  ASSERT_TRUE(requests.waitFor(ebus::LogoutRequested, 1));
  releaseAddress.set();
  page.join();
  bus.Unsubscribe(&requests);
  ASSERT_TRUE(authorizedAfterAnswer.has_value());
  EXPECT_FALSE(*authorizedAfterAnswer);
  EXPECT_TRUE(events.waitFor(ebus::LoggedOut, 1));
}

TEST_F(AccountHolder, CommandsAnswerAsWithoutAHolderOnceItIsGone) {
  // The commands still answer without a holder: false, an empty record, and a plain success.
  holder.reset();
  auto authorized = registry.Execute("", "account.isAuthorized", Json::object());
  ASSERT_OK(authorized);
  EXPECT_EQ(**authorized, Json(false));
  auto info = registry.Execute("", "account.getInfo", Json::object());
  ASSERT_OK(info);
  EXPECT_EQ(**info, Info{}.ToJson());
  EXPECT_OK(registry.Execute("", "account.login", Json::object()));
}

TEST_F(AccountHolder, ConcurrentReadersNeverSeeATornRecord) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<Task> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back("reader", [&] {
      while (!done) {
        Info r = holder->Info();
        // Each record written below carries the same number in every field.
        if (r.Email.substr(0, r.Email.find('@')) != r.Token.AccessToken || r.CloudToken != r.Token.AccessToken) ++torn;
      }
    });
  for (int n = 0; n < 200; ++n) {
    Info in;
    in.Email = std::to_string(n) + "@example.com";
    in.CloudToken = std::to_string(n);
    in.Token.AccessToken = std::to_string(n);
    holder->SetInfo(in);
  }
  holder->Logout();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // With the same counting as startLogin, 199 asks for the two-hundredth LoggedIn, one for each
  // SetInfo with its never-expiring token.
  EXPECT_TRUE(events.waitFor(ebus::LoggedIn, 199));
}

}  // namespace
}  // namespace tessor::account
