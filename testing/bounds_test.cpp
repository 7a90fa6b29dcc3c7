#include "testing/bounds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tessor::testing {
namespace {

TEST(BoundFactor, ParsesTheVariable) {
  struct Case {
    const char* text;
    std::optional<double> factor;  // nothing: refused
    bool noted;                    // the default stands in, with a note naming the text
  };
  const Case cases[] = {
      {nullptr, kDefaultBoundFactor, false},
      {"", kDefaultBoundFactor, false},
      {"1", 1, false},
      {"2.5", 2.5, false},
      {"0.25", 0.25, false},
      {"ten", kDefaultBoundFactor, true},
      {"3x", kDefaultBoundFactor, true},
      {" 3", kDefaultBoundFactor, true},
      {"0", std::nullopt, false},
      {"-2", std::nullopt, false},
      {"inf", std::nullopt, false},
      {"nan", std::nullopt, false},
      {"1e999", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    auto parsed = parseBoundFactor(c.text);
    if (!c.factor) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().message().find(kBoundFactorVariable), std::string::npos) << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->factor, *c.factor);
    if (c.noted) {
      EXPECT_NE(parsed->note.find(std::string("\"") + c.text + "\""), std::string::npos) << parsed->note;
      EXPECT_NE(parsed->note.find("default"), std::string::npos) << parsed->note;
    } else {
      EXPECT_EQ(parsed->note, "");
    }
  }
}

// A refused factor ends the test program at its first bound with the reason, instead of every wait
// ending at once and each test failing on its own.
TEST(BoundFactor, ARefusedFactorEndsTheProgramWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(kBoundFactorVariable, "0", 1);
        (void)bound(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(2), "TESSOR_TEST_BOUND_FACTOR=\"0\" is refused");
}

}  // namespace
}  // namespace tessor::testing
