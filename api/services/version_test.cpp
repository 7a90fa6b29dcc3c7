/*
 * Checks the version pattern against a table of texts, where each row either fails to match or
 * yields the three named groups as given. Each row builds a fresh matcher from the one shared
 * compiled pattern, calls find once, and reads the groups by name only when it matched.
 */
#include "api/services/version.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessor::services {
namespace {

TEST(VersionPattern, ThreeDecimalNumbersInNamedGroups) {
  // Rows that do not match leave the group texts empty, and those texts are never read.
  struct Row {
    const char* text;
    bool matches;
    const char* major = "";
    const char* minor = "";
    const char* patch = "";
  };
  // Leading zeros are kept as written ("010" stays "010"). A trailing newline, a fourth part, a
  // prefix, an empty part, an empty text and non-ASCII digits are each refused.
  const Row rows[] = {
      {"1.2.3", true, "1", "2", "3"},
      {"0.30.0", true, "0", "30", "0"},
      {"010.002.3", true, "010", "002", "3"},
      {"1.2", false, "", "", ""},
      {"1.2.3.4", false, "", "", ""},
      {"v1.2.3", false, "", "", ""},
      {"1.2.x", false, "", "", ""},
      {"1.2.3\n", false, "", "", ""},
      {"1..3", false, "", "", ""},
      {"", false, "", "", ""},
      {"\u0661.\u0662.\u0663", false, "", "", ""},  // Arabic-Indic digits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to its input.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(row.text);
    std::unique_ptr<icu::RegexMatcher> m(VersionPattern().matcher(input, status));
    ASSERT_TRUE(U_SUCCESS(status));
    // find is enough here: the pattern's own ^ and \z anchors make any find cover the whole text.
    ASSERT_EQ(m->find(status), row.matches);
    if (!row.matches) continue;
    const auto group = [&](const char* name) {
      // The group names are invariant ASCII, so US_INV converts them. The status is shared by
      // every lookup, so a failure in any of them shows in the final check.
      const int n = VersionPattern().groupNumberFromName(icu::UnicodeString(name, -1, US_INV), status);
      std::string s;
      m->group(n, status).toUTF8String(s);
      return s;
    };
    EXPECT_EQ(group("major"), row.major);
    EXPECT_EQ(group("minor"), row.minor);
    EXPECT_EQ(group("patch"), row.patch);
    EXPECT_TRUE(U_SUCCESS(status));
  }
}

}  // namespace
}  // namespace tessor::services
