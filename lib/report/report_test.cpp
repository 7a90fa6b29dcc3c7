#include <gtest/gtest.h>

#include <regex>

#include "lib/report/client.h"
#include "testing/assert.h"

namespace tessor::report {
namespace {

TEST(ReportDsn, GoodFormsGiveTheStoreEndpoint) {
  struct Case {
    const char* dsn;
    const char* url;
    const char* key;
    const char* secret;
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@errors.example/2", "https://errors.example/api/2/store/",
       "0123456789abcdef0123456789abcdef", ""},
      {"https://abc@127.0.0.1:8443/2", "https://127.0.0.1:8443/api/2/store/", "abc", ""},
      {"https://abc:def@host/sub/path/17/", "https://host/sub/path/api/17/store/", "abc", "def"},
      {"http://ABC@host/3", "http://host/api/3/store/", "ABC", ""},
  };
  for (const auto& c : cases) {
    auto d = parseDsn(c.dsn);
    ASSERT_OK(d) << c.dsn;
    EXPECT_EQ(d->storeUrl(), c.url) << c.dsn;
    EXPECT_EQ(d->publicKey, c.key) << c.dsn;
    EXPECT_EQ(d->secretKey, c.secret) << c.dsn;
  }
}

TEST(ReportDsn, BadFormsAreErrorsThatNeverShowTheKey) {
  const char* bad[] = {
      "",
      "errors.example/2",
      "ftp://0badc0de@host/2",
      "https://host/2",
      "https://@host/2",
      "https://0badc0de@host",
      "https://0badc0de@/2",
      "https://0badc0de@host/",
      "https://0badc0de@host/abc",
      "https://0badc0dez@host/2",
      "https://0badc0de\r\nX: y@host/2",
      "https://0badc0de@ho st/2",
  };
  for (const char* dsn : bad) {
    auto d = parseDsn(dsn);
    ASSERT_FALSE(d.ok()) << dsn;
    EXPECT_EQ(d.error().message().rfind("invalid DSN", 0), 0u) << d.error().message();
    EXPECT_EQ(d.error().message().find("0badc0de"), std::string::npos) << d.error().message();
  }
}

TEST(ReportEvent, AuthHeaderCarriesVersionClientTimeAndKey) {
  auto d = parseDsn("https://abc:def@host/2");
  ASSERT_OK(d);
  std::string h = authHeader(*d, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(h,
            "Sentry sentry_version=7, sentry_client=tessoruploader.report/0.3.0, sentry_timestamp=1700000000, "
            "sentry_key=abc, sentry_secret=def");
}

TEST(ReportEvent, FrameHoldsTheCommonFields) {
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  Json e = eventFrame({"0.3.0", "production"}, Level::Error, std::nullopt, when);
  EXPECT_TRUE(
      std::regex_match(e["event_id"].get<std::string>(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << e["event_id"];
  EXPECT_EQ(e["timestamp"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(e["platform"], "native");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["release"], "0.3.0");
  EXPECT_EQ(e["environment"], "production");
  EXPECT_FALSE(e.contains("user"));
  EXPECT_NE(eventFrame({}, Level::Info, std::nullopt, when)["event_id"], e["event_id"]);

  User u{"5f1", "a@b.example", "203.0.113.7", "Ann Bee"};
  Json withUser = eventFrame({}, Level::Fatal, u, when);
  EXPECT_EQ(withUser["level"], "fatal");
  EXPECT_EQ(withUser["user"],
            Json({{"id", "5f1"}, {"email", "a@b.example"}, {"ip_address", "203.0.113.7"}, {"username", "Ann Bee"}}));
  // Unknown parts of the user are left out rather than sent empty.
  EXPECT_EQ(eventFrame({}, Level::Info, User{"", "a@b.example", "", ""}, when)["user"],
            Json({{"email", "a@b.example"}}));
  EXPECT_FALSE(eventFrame({}, Level::Info, User{}, when).contains("user"));
}

TEST(ReportEvent, ExceptionListsTheChainInnermostFirst) {
  Error e = Error::wrap("could not open db file", Error::wrap("open /x/db/data", Error("timeout")));
  Json ex = exceptionOf(e);
  ASSERT_EQ(ex["values"].size(), 3u);
  EXPECT_EQ(ex["values"][0]["value"], "timeout");
  EXPECT_EQ(ex["values"][1]["value"], "open /x/db/data: timeout");
  EXPECT_EQ(ex["values"][2]["value"], "could not open db file: open /x/db/data: timeout");
  EXPECT_EQ(exceptionOf(Error("plain"))["values"].size(), 1u);
}

TEST(Report, EverythingIsDroppedUntilInitAndAfterABadDsn) {
  Shutdown();
  EXPECT_FALSE(Enabled());
  CaptureMessage("nowhere");
  EXPECT_TRUE(Flush(std::chrono::milliseconds(0)));
  EXPECT_FALSE(Init("not a dsn", "0.3.0", "production").ok());
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace tessor::report
