#include "cloud/account/oauth.h"

#include <gtest/gtest.h>

#include "cloud/testsupport_test.h"
#include "testing/assert.h"

namespace tessor::account::oauth {
namespace {

using namespace std::chrono_literals;

TEST(OAuth, PkceChallengeMatchesTheStandardExample) {
  EXPECT_EQ(s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string v = randomURLSafe(32);
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(v, randomURLSafe(32));
}

TEST(OAuth, AuthorizationAddressCarriesEveryParameterEncoded) {
  Config c;
  c.clientId = "id 1";
  c.authURL = "https://accounts.test/oauth/authorize";
  EXPECT_EQ(authCodeURL(c, "http://127.0.0.1:5000", "st", "ch"),
            "https://accounts.test/oauth/authorize?access_type=online&client_id=id%201&code_challenge=ch&"
            "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000&response_type=code&state=st");
  c.authURL += "?lang=en";
  EXPECT_EQ(authCodeURL(c, "r", "s", "h").rfind("https://accounts.test/oauth/authorize?lang=en&access_type=", 0), 0u);
}

TEST(OAuth, StatesAreSingleUseAndExpire) {
  auto clock = std::make_shared<cloudtest::ManualClock>();
  StateStore store(clock, 60s, 2);
  auto a = store.issue();
  EXPECT_FALSE(store.take(""));
  EXPECT_FALSE(store.take(a.state + "x"));
  auto v = store.take(a.state);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, a.verifier);
  EXPECT_FALSE(store.take(a.state));  // used up

  auto b = store.issue();
  clock->advance(59s);
  auto c = store.issue();
  clock->advance(1s);
  EXPECT_FALSE(store.take(b.state));  // 60 s old
  EXPECT_TRUE(store.take(c.state));

  auto d = store.issue(), e = store.issue(), f = store.issue();
  EXPECT_FALSE(store.take(d.state));  // only the newest two are kept
  EXPECT_TRUE(store.take(e.state));
  EXPECT_TRUE(store.take(f.state));
}

TEST(OAuth, TokenRepliesAreReadAsJsonOrForm) {
  const TimePoint now{std::chrono::seconds(1800000000)};
  auto json = parseTokenReply(200, "200 OK", "application/json; charset=utf-8",
                              R"({"access_token":"a","token_type":"Bearer","expires_in":"60","email":"e"})", now);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json->AccessToken, "a");
  EXPECT_EQ(*json->Expiry, now + 60s);
  EXPECT_EQ(json->Raw.at("email"), "e");

  auto form = parseTokenReply(200, "200 OK", "application/x-www-form-urlencoded",
                              "access_token=a%2Bb&refresh_token=r+1&expires_in=0", now);
  ASSERT_OK(form);
  EXPECT_EQ(form->AccessToken, "a+b");
  EXPECT_EQ(form->RefreshToken, "r 1");
  EXPECT_FALSE(form->Expiry);  // no lifetime

  struct Bad {
    long status;
    const char* body;
    const char* text;
  } bad[] = {
      {401, R"({"error":"invalid_client"})",
       "oauth2: cannot fetch token: 401 Unauthorized\nResponse: {\"error\":\"invalid_client\"}"},
      {200, "not json", "oauth2: cannot parse json"},
      {200, R"({"token_type":"Bearer"})", "oauth2: server response missing access_token"},
  };
  for (const auto& c : bad) {
    auto r =
        parseTokenReply(c.status, c.status == 401 ? "401 Unauthorized" : "200 OK", "application/json", c.body, now);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
  }
}

TEST(OAuth, DeeplyNestedTokenReplyIsRefused) {
  const std::string deep(100000, '[');
  auto r = parseTokenReply(200, "200 OK", "application/json",
                           R"({"access_token":"a","x":)" + deep + std::string(deep.size(), ']') + "}",
                           TimePoint{std::chrono::seconds(1800000000)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("oauth2: cannot parse json", 0), 0u) << r.error().message();
}

TEST(OAuth, EscapesMarkup) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace tessor::account::oauth
