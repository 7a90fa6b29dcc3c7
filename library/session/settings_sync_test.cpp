// The settings mirror: the kinds of value the service is sent, and a refusal by the service.

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "library/data/db_fixture_test.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::signedIn;
using testing::Store;

TEST_F(Store, SettingsGoToTheServiceByTheirKind) {
  open();
  holder = signedIn();
  struct Case {
    const char* name;
    Json value;
    Json stored;
    ::settings::v1::SettingsItem::ValueCase sent;
  } cases[] = {
      {"flag", true, true, ::settings::v1::SettingsItem::kBoolValue},
      {"text", "x", "x", ::settings::v1::SettingsItem::kStringValue},
      // The window's numbers are doubles: a whole one is an integer setting.
      {"whole", 5.0, 5, ::settings::v1::SettingsItem::kIntValue},
      {"fraction", 2.5, 2.5, ::settings::v1::SettingsItem::VALUE_NOT_SET},
      {"list", Json::array({1, 2}), Json::array({1, 2}), ::settings::v1::SettingsItem::VALUE_NOT_SET},
      {"nothing", nullptr, nullptr, ::settings::v1::SettingsItem::VALUE_NOT_SET},
  };
  for (const auto& c : cases) ASSERT_TRUE(settings->Set(c.name, c.value).ok()) << c.name;
  std::lock_guard l(api->mu);
  ASSERT_EQ(api->setRequests.size(), std::size(cases));
  auto stored = db->Settings();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& req = api->setRequests[i];
    EXPECT_EQ(req.appid(), "tessoruploader");
    EXPECT_EQ(req.item().name(), cases[i].name);
    EXPECT_EQ(req.item().value_case(), cases[i].sent) << cases[i].name;
    for (const auto& s : *stored)
      if (s.Name == cases[i].name) {
        EXPECT_EQ(dumpJson(s.Value), dumpJson(cases[i].stored)) << cases[i].name;
      }
  }
  EXPECT_EQ(api->setRequests[2].item().intvalue(), 5);
  EXPECT_EQ(api->contexts[0].value("grpc-metadata:authorization"), "bearer ACCESS-TOKEN-7f3a9c");
}

// Only a number that fits in 64 signed bits goes to the service as an integer; a larger one keeps
// its own value locally and is sent without a value, like a fraction.
TEST_F(Store, NumbersBeyondSigned64BitsAreNotSentAsIntegers) {
  open();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    Json value;
    std::string stored;           // the local record's value as JSON text
    std::optional<int64_t> sent;  // the integer value sent, or no value at all
  } cases[] = {
      {"int64 max", kMax, "9223372036854775807", kMax},
      {"int64 min", kMin, "-9223372036854775808", kMin},
      {"2^63 unsigned", uint64_t{1} << 63, "9223372036854775808", std::nullopt},
      {"uint64 max", kUMax, "18446744073709551615", std::nullopt},
      // 9223372036854776000 as the page writes it: a double, exactly 2^63.
      {"2^63 double", 9223372036854776000.0, "9.223372036854776e+18", std::nullopt},
      {"int64 min double", -9223372036854775808.0, "-9223372036854775808", kMin},
      {"largest double below 2^63", 9223372036854774784.0, "9223372036854774784", int64_t{9223372036854774784}},
      {"uint64 max double", 18446744073709551615.0, "1.8446744073709552e+19", std::nullopt},
      {"huge double", -1e300, "-1e+300", std::nullopt},
      {"fraction", 1.5, "1.5", std::nullopt},
      {"whole double", 42.0, "42", int64_t{42}},
  };
  for (const auto& c : cases) {
    auto r = run("data.setSettingsItem", {{"name", c.name}, {"value", c.value}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
  }
  std::lock_guard l(api->mu);
  ASSERT_EQ(api->setRequests.size(), std::size(cases));
  auto stored = db->Settings();
  ASSERT_OK(stored);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& item = api->setRequests[i].item();
    EXPECT_EQ(item.name(), c.name);
    if (c.sent) {
      EXPECT_EQ(item.value_case(), ::settings::v1::SettingsItem::kIntValue) << c.name;
      EXPECT_EQ(item.intvalue(), *c.sent) << c.name;
    } else {
      EXPECT_EQ(item.value_case(), ::settings::v1::SettingsItem::VALUE_NOT_SET)
          << c.name << " sent " << item.intvalue();
    }
    bool found = false;
    for (const auto& s : *stored)
      if (s.Name == c.name) {
        found = true;
        EXPECT_EQ(dumpJson(s.Value), c.stored) << c.name;
      }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(Store, ASettingRefusedByTheServiceIsStillKeptLocally) {
  open();
  api->setError = Error("rpc error: code = DeadlineExceeded desc = context deadline exceeded", ErrorDomain::Grpc, 4);
  Status st = settings->Set("lang", "fr");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  ASSERT_EQ(db->Settings()->size(), 1u);
  EXPECT_EQ((*db->Settings())[0].Value, Json("fr"));
}

}  // namespace
}  // namespace tessor::data
