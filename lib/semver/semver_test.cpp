#include "lib/semver/semver.h"

#include <gtest/gtest.h>

#include "testing/assert.h"

namespace tessor::semver {
namespace {

TEST(Version, ReadsTheFirstVersionInAText) {
  struct Case {
    std::string text;
    uint32_t packed;
    std::string version;
  } cases[] = {
      {"v1.2.3-beta", 1002003, "1.2.3"},
      {"1.2", 0, "0.0.0"},
      {"10.20.30.40", 10020030, "10.20.30"},
      {"updater version\t0.1.0", 1000, "0.1.0"},
      {"007.1.2", 7001002, "7.1.2"},
      {"0.3.0", 3000, "0.3.0"},
      {"0.1.0", 1000, "0.1.0"},
      {"", 0, "0.0.0"},
      {"1..2.3 then 4.5.6", 4005006, "4.5.6"},
      {"1.2.x 3.4.5", 3004005, "3.4.5"},
      {"999.999.999", 999999999, "999.999.999"},
      {"1.2.1000", 0, "0.0.0"},  // a part above 999 has no packed form
      {"99999999999999999999.1.1", 0, "0.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrVer2Uint32(c.text), c.packed) << c.text;
    EXPECT_EQ(Version::FromString(c.text).String(), c.version) << c.text;
  }
}

TEST(Version, ComparesByPackedNumber) {
  Version v = Version::FromString("0.3.0");
  EXPECT_EQ(v.Compare(Version::FromString("0.3.1")), -1);
  EXPECT_EQ(v.Compare(Version::FromString("0.3.0")), 0);
  EXPECT_EQ(v.Compare(Version::FromString("0.2.9")), 1);
  EXPECT_EQ(v.Compare(std::string("0.3.0")), 1);
  EXPECT_EQ(v.Compare(42), 1);
  EXPECT_EQ(v.Compare(std::any(Version::FromString("0.3.0"))), 0);
  EXPECT_EQ(v.Compare(std::any(std::string("0.3.0"))), 1);
  EXPECT_TRUE(Version::FromString("1.2.10").GreaterThan(Version::FromString("1.2.9")));
  EXPECT_TRUE(Version::FromString("1.9.999").LessThan(Version::FromString("1.10.0")));
  EXPECT_TRUE(v.Equal(Version::FromUint32(3000)));
  EXPECT_FALSE(v.Equal(3000));
}

TEST(Version, JsonForm) {
  Version v = Version::FromString("1.2.3");
  EXPECT_EQ(v.MarshalJSON(), "\"1.2.3\"");
  EXPECT_OK(v.UnmarshalJSON("\"2.0.1\""));
  EXPECT_EQ(v.String(), "2.0.1");
  EXPECT_OK(v.UnmarshalJSON("5"));
  EXPECT_EQ(v.String(), "0.0.0");
  EXPECT_OK(v.UnmarshalJSON("null"));
  EXPECT_EQ(v.String(), "0.0.0");

  Json j = Json::parse(R"({"version":"v4.5.6","bad":5})");
  EXPECT_EQ(j["version"].get<Version>().String(), "4.5.6");
  EXPECT_EQ(j["bad"].get<Version>().String(), "0.0.0");
  EXPECT_EQ(dumpJson(Json(Version::FromString("0.3.0"))), "\"0.3.0\"");
}

TEST(Version, BinaryForm) {
  Version v = Version::FromString("1.2.3");
  EXPECT_EQ(v.MarshalBinary(), (std::vector<uint8_t>{0x13, 0x4A, 0x0F, 0x00}));
  Version r;
  ASSERT_OK(r.UnmarshalBinary(std::vector<uint8_t>{0x13, 0x4A, 0x0F, 0x00, 0xFF}));
  EXPECT_EQ(r, v);
  Status short_ = r.UnmarshalBinary(std::vector<uint8_t>{0x01, 0x02, 0x03});
  ASSERT_FALSE(short_.ok());
  EXPECT_EQ(short_.error().message(), "version: binary form needs 4 bytes, got 3");
  EXPECT_EQ(r, v);
  ASSERT_OK(r.UnmarshalBinary(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(r.String(), "4294.967.295");
}

}  // namespace
}  // namespace tessor::semver
