#include "media/enca/enca.h"

#include <gtest/gtest.h>

#include "media/testutil/media_testutil.h"
#include "testing/assert.h"

namespace tessor::enca {
namespace {

TEST(Enca, LanguageList) {
  EXPECT_EQ(Languages(), (std::vector<std::string>{"be", "bg", "cs", "et", "hr", "hu", "lt", "lv", "pl", "ru", "sk",
                                                   "sl", "uk", "zh", "__"}));
}

TEST(Enca, InvalidLanguage) {
  for (const char* lang : {"en", "", "RU"}) {
    auto a = EncaAnalyser::New(lang);
    ASSERT_FALSE(a.ok()) << lang;
    EXPECT_EQ(a.error().message(), std::string("invalid language '") + lang +
                                       "', available languages are: 'be', 'bg', 'cs', 'et', 'hr', 'hu', 'lt', "
                                       "'lv', 'pl', 'ru', 'sk', 'sl', 'uk', 'zh', '__'");
  }
}

TEST(Enca, DetectsAndRecoversFromFailure) {
  const std::string russian = "Привет, как дела? Это проверка кодировки текста на русском языке.";
  auto a = EncaAnalyser::New("ru");
  ASSERT_OK(a);
  EXPECT_EQ((*a)->Language(), "ru");
  auto empty = (*a)->FromBytes("", kNameStyleMIME);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "error 2: Sample is empty");
  for (const auto& [iconvName, mime] :
       {std::pair{"CP1251", "windows-1251"}, std::pair{"KOI8-R", "KOI8-R"}, std::pair{"CP866", "IBM866"}}) {
    auto cs = (*a)->FromBytes(media_test::encodeAs(russian, iconvName), kNameStyleMIME);
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    EXPECT_EQ(*cs, mime);
  }
}

TEST(Enca, Latin2) {
  auto a = EncaAnalyser::New("cs");
  ASSERT_OK(a);
  auto cs = (*a)->FromString(
      media_test::encodeAs("Příliš žluťoučký kůň úpěl ďábelské ódy, řekl šťastný kočí.", "ISO-8859-2"), kNameStyleMIME);
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  EXPECT_EQ(*cs, "ISO-8859-2");
}

}  // namespace
}  // namespace tessor::enca
