#include "lib/locale/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "platform/lcid.h"
#include "platform/platform.h"
#include "testing/assert.h"

namespace tessor::locale {
namespace {

TEST(Locale, Table) {
  auto table = platform::lcidTable();
  ASSERT_EQ(table.size(), 201u);
  std::set<uint32_t> ids;
  std::set<std::string_view> names;
  for (const auto& row : table) {
    ids.insert(row.lcid);
    names.insert(row.name);
    EXPECT_EQ(LCIDToLocale(row.lcid), row.name);
  }
  EXPECT_EQ(ids.size(), 201u);
  EXPECT_EQ(names.size(), 201u);
  struct Case {
    uint64_t lcid;
    std::string name;
  } cases[] = {{0x0436, "af_ZA"},  {0x0409, "en_US"},  {0x040C, "fr_FR"}, {0x0404, "zh_TW"},
               {0x0004, "zh_CHS"}, {0x7C04, "zh_CHT"}, {0x0C1A, "sr_SP"}, {0x2409, "en_CB"},
               {0x0435, "zu_ZA"},  {0x0C0B, ""},       {0, ""},           {0x100000409, ""}};
  for (const auto& c : cases) EXPECT_EQ(LCIDToLocale(c.lcid), c.name) << std::hex << c.lcid;
}

TEST(Locale, LanguageOfName) {
  struct Case {
    std::string locale, lang;
  } cases[] = {{"en_US", "en"}, {"zh-TW", "zh"}, {"zh_CHS", "zh"}, {"arn_CL", "arn"}, {"english", ""},    {"", ""},
               {"en_", ""},     {"_US", ""},     {"en__US", ""},   {"1de-CH", "de"},  {"x.y en_GB", "en"}};
  for (const auto& c : cases) EXPECT_EQ(LocaleToLang(c.locale), c.lang) << c.locale;
}

TEST(Locale, ParsesWmicOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> locale;  // nothing: the error below
    std::string error;
  } cases[] = {
      {"Locale  \r\r\n0409    \r\r\n\r\r\n", "en_US", ""},
      {"Locale\r\n040C\r\n", "fr_FR", ""},
      {"Locale\n0404\n", "zh_TW", ""},
      {"Locale\r\n0c0b\r\n", "", ""},  // not in the table: one empty name
      {"Locale\r\n", std::nullopt, "could not get system locale"},
      {"", std::nullopt, "could not get system locale"},
      {"Node,Locale\r\nPC,0409", std::nullopt, "could not get system locale"},
      {"Locale\r\nxyz\r\n", std::nullopt, "could not get system locale"},
      {"Locale\r\nFFFFFFFFFFFFFFFFF\r\n", std::nullopt,
       "could not read system locale \"FFFFFFFFFFFFFFFFF\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseLocaleOutput(c.output);
    if (c.locale) {
      ASSERT_OK(r) << c.output;
      EXPECT_EQ(*r, std::vector<std::string>{*c.locale}) << c.output;
    } else {
      ASSERT_FALSE(r.ok()) << c.output;
      EXPECT_EQ(r.error().message(), c.error) << c.output;
    }
  }
}

// Sets the locale variables for one test and puts them back afterwards.
class LocaleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static void set(const char* lcAll, const char* lcCtype, const char* lang) {
    const char* values[] = {lcAll, lcCtype, lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        ::setenv(kVars[i], values[i], 1);
      } else {
        ::unsetenv(kVars[i]);
      }
    }
  }
  static constexpr const char* kVars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(LocaleEnv, SystemLocaleFromTheEnvironment) {
  struct Case {
    const char *lcAll, *lcCtype, *lang;
    std::string output;
    std::optional<std::string> locale;
  } cases[] = {
      {nullptr, nullptr, "fr_FR.UTF-8", "Locale\r\n040C\r\n", "fr_FR"},
      {"", "", "en_US.UTF-8", "Locale\r\n0409\r\n", "en_US"},
      {nullptr, "zh_TW.Big5", "en_US", "Locale\r\n0404\r\n", "zh_TW"},
      {"de_CH.ISO-8859-1@euro", "fr_FR", "en_US", "Locale\r\n0807\r\n", "de_CH"},
      {"C", nullptr, "en_US.UTF-8", "", std::nullopt},  // the first set one governs, even C
      {"POSIX", nullptr, nullptr, "", std::nullopt},
      {nullptr, nullptr, "C.UTF-8", "", std::nullopt},
      {nullptr, nullptr, "sr_RS@latin", "", std::nullopt},  // not in the table
      {nullptr, nullptr, nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    set(c.lcAll, c.lcCtype, c.lang);
    std::string label =
        std::string(c.lcAll ? c.lcAll : "-") + "/" + (c.lcCtype ? c.lcCtype : "-") + "/" + (c.lang ? c.lang : "-");
    EXPECT_EQ(platform::wmicLocaleOutput(), c.output) << label;
    auto r = Locales();
    if (c.locale) {
      ASSERT_OK(r) << label;
      EXPECT_EQ(*r, std::vector<std::string>{*c.locale}) << label;
    } else {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().message(), "could not get system locale");
    }
  }
}

}  // namespace
}  // namespace tessor::locale
