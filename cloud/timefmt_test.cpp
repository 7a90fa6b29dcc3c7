#include "cloud/timefmt.h"

#include <gtest/gtest.h>

namespace tessor::cloud {
namespace {

TEST(TimeFormat, WritesAndReadsRFC3339) {
  struct Case {
    UnixTime t;
    const char* text;
  } cases[] = {
      {UnixTime{}, "0001-01-01T00:00:00Z"},
      {UnixTime{0, 0}, "1970-01-01T00:00:00Z"},
      {UnixTime{1797322579, 0}, "2026-12-15T08:16:19Z"},
      {UnixTime{1797322579, 120000000}, "2026-12-15T08:16:19.12Z"},
      {UnixTime{-1, 1}, "1969-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->seconds, c.t.seconds) << c.text;
    EXPECT_EQ(back->nanos, c.t.nanos) << c.text;
  }
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_EQ(parseRFC3339("2026-12-15T09:16:19+01:00")->seconds, 1797322579);
  EXPECT_EQ(parseRFC3339("2026-12-15t08:16:19z")->seconds, 1797322579);
  for (const char* bad : {"", "2026-12-15", "2026-12-15T08:16:19", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-15T08:16:19.Z", "2026-12-15T08:16:19+0100", "2026-12-15T08:16:19Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad).ok()) << bad;
}

}  // namespace
}  // namespace tessor::cloud
