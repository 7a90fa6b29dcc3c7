#include "lib/strings.h"

#include <gtest/gtest.h>

namespace tessor::strings {
namespace {

TEST(Strings, CaseChangesTouchOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"", "", ""},
      {"@[`{09_", "@[`{09_", "@[`{09_"},                                            // the neighbours of A-Z and a-z
      {"\xC3\x84pfel \xC3\xA4", "\xC3\x84pfel \xC3\xA4", "\xC3\x84PFEL \xC3\xA4"},  // UTF-8 bytes as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(asciiUpper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(asciiLower('Q'), 'q');
  EXPECT_EQ(asciiUpper('\xE4'), '\xE4');
}

TEST(Strings, ComparisonsAndAffixes) {
  EXPECT_TRUE(equalsIgnoreCase("X-Sentry-Auth", "x-sentry-AUTH"));
  EXPECT_FALSE(equalsIgnoreCase("content-type", "content-typ"));
  EXPECT_FALSE(equalsIgnoreCase("content-type", "content_type"));
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // no Unicode folding
  EXPECT_TRUE(equalsIgnoreCase("", ""));

  EXPECT_TRUE(startsWith("HTTP/1.1 200", "HTTP/"));
  EXPECT_TRUE(startsWith("abc", ""));
  EXPECT_FALSE(startsWith("HTT", "HTTP/"));
  EXPECT_FALSE(startsWith("http/", "HTTP/"));
  EXPECT_TRUE(endsWith("track.flac", ".flac"));
  EXPECT_TRUE(endsWith("abc", ""));
  EXPECT_FALSE(endsWith("flac", ".flac"));
  EXPECT_FALSE(endsWith("track.flacx", ".flac"));
}

// Form bodies as browsers and HTTP clients write them; a malformed escape is kept as it stands.
TEST(Strings, FormsArePercentAndPlusDecoded) {
  EXPECT_EQ(percentDecode("a+b%2Bc%C3%A4%zz%4"), "a b+c\xC3\xA4%zz%4");
  auto f = parseForm("a=1&b=%zz&&c&d=%41+b&e=");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "%zz"}, {"c", ""}, {"d", "A b"}, {"e", ""}};
  EXPECT_EQ(f, want);
  EXPECT_TRUE(parseForm("").empty());
}

// The test vectors of RFC 4648, there and back; a decoder takes nothing else.
TEST(Strings, Base64RoundTripsTheRfcVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64Encode(bytes), text) << bytes;
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
  EXPECT_EQ(base64Encode(std::string("\xFB\xFF\x00", 3)), "+/8A");
  EXPECT_EQ(base64Decode("+/8A"), std::string("\xFB\xFF\x00", 3));
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zm9v", "Zm-v", "Zm_v", "Zm9v\n", " Zm9"})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  // The URL-safe form: "-_" for "+/", and no padding.
  EXPECT_EQ(base64UrlEncode(std::string("\xFB\xFF\x00", 3)), "-_8A");
  EXPECT_EQ(base64UrlEncode("f"), "Zg");
  EXPECT_EQ(base64UrlEncode("fooba"), "Zm9vYmE");
}

// The update's public key and signatures are read with it: anything but padded standard text is refused.
TEST(Strings, Base64ReadsOnlyPaddedStandardText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YQ", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YW-j", std::nullopt},
      {"YW_j", std::nullopt},
      {"YQ==YWJj", std::nullopt},
      {"+/+/", std::string("\xfb\xff\xbf")},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(base64Decode(text), want) << text;
  for (const std::string bytes : {"", "a", "ab", "abc", "abcd", "\xff\x00\x01"}) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
  }
}

}  // namespace
}  // namespace tessor::strings
