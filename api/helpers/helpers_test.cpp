/*
 * Checks the helpers against a manual clock and fixed text. It covers millisecond time stamps
 * truncated towards zero on both sides of the epoch, the one shared document-exists error and its
 * code through wrapping, and the runs QueryPattern finds between square brackets.
 */
#include "api/helpers/helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/manual_clock.h"

namespace tessor::helpers {
namespace {

TEST(MillisecondsNow, TruncatesNanosecondsSinceTheEpoch) {
  struct Row {
    int64_t nanoseconds;
    int64_t want;
  };
  // -1500000 ns is -1.5 ms and gives -1, not -2: the cast truncates rather than floors.
  const Row rows[] = {
      {0, 0},         {999999, 0}, {1000000, 1}, {1600000000123999999, 1600000000123},
      {-1500000, -1},  // towards zero, before the epoch too
  };
  for (const Row& row : rows) {
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::nanoseconds(row.nanoseconds))};
    EXPECT_EQ(MillisecondsNow(clock), row.want) << row.nanoseconds;
  }
}

TEST(DocumentExists, OneErrorWithItsCode) {
  EXPECT_EQ(ErrDocumentExists().message(), "document already exists");
  EXPECT_TRUE(ErrDocumentExists().is(ErrorDomain::Own, kDocumentExists));
  EXPECT_EQ(&ErrDocumentExists(), &ErrDocumentExists());
  const Error wrapped = Error::wrap("could not insert album", ErrDocumentExists());
  EXPECT_TRUE(wrapped.is(ErrorDomain::Own, kDocumentExists));
}

// Collects the text of each successive match of QueryPattern, converted back to UTF-8; a status
// failure at any step fails the test.
std::vector<std::string> runs(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> m(QueryPattern().matcher(input, status));
  EXPECT_TRUE(U_SUCCESS(status));
  std::vector<std::string> out;
  while (m->find(status) && U_SUCCESS(status)) {
    std::string s;
    m->group(status).toUTF8String(s);
    out.push_back(s);
  }
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

TEST(QueryPattern, RunsBetweenSquareBrackets) {
  struct Row {
    std::string text;
    std::vector<std::string> want;
  };
  // Empty bracket pairs and doubled brackets yield no empty runs, since the pattern needs at least
  // one character.
  const Row rows[] = {
      {"where[name][$eq]", {"where", "name", "$eq"}},
      {"limit", {"limit"}},
      {"[]", {}},
      {"a[]]b[[c", {"a", "b", "c"}},
      {"Émile[ä ö]", {"Émile", "ä ö"}},
      {std::string(1 << 20, 'x') + "[y]", {std::string(1 << 20, 'x'), "y"}},  // long input, no deep recursion
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    EXPECT_EQ(runs(row.text), row.want);
  }
}

}  // namespace
}  // namespace tessor::helpers
