/*
 * Tests the charset Decoder: lookup by MIME name, whole-buffer decoding of several legacy single-
 * and multi-byte charsets, replacement of undefined and truncated bytes, byte-by-byte decoding,
 * and DecodingStreambuf over an istream. Each test gets its decoder through the decoder helper,
 * which records a failure when the lookup errors or yields no decoder.
 */
#include "media/charset/charset.h"

#include <gtest/gtest.h>

#include <sstream>

#include "media/testutil/media_testutil.h"

namespace tessor::charset {
namespace {

using media_test::encodeAs;

// Returns null both when ForMIME fails and when it succeeds with no decoder, so callers
// ASSERT_TRUE on the result before using it.
std::unique_ptr<Decoder> decoder(const char* name) {
  auto d = Decoder::ForMIME(name);
  EXPECT_TRUE(d.ok() && *d) << name;
  return d.ok() ? std::move(*d) : nullptr;
}

TEST(Charset, DecodesLegacyCharsets) {
  const std::string russian = "Группа «Кино» — Звезда по имени Солнце";
  const std::string czech = "Příliš žluťoučký kůň úpěl ďábelské ódy";
  struct Case {
    const char* mime;
    const char* iconv;
    std::string text;
  };
  // Each case pairs the name ForMIME looks up with the name encodeAs takes for the same charset,
  // and decoding must give the UTF-8 text back unchanged.
  for (const auto& c : {Case{"windows-1251", "CP1251", russian}, Case{"KOI8-R", "KOI8-R", "Звезда по имени Солнце"},
                        Case{"IBM866", "CP866", "Звезда по имени Солнце"}, Case{"iso-8859-2", "ISO-8859-2", czech},
                        Case{"windows-1250", "CP1250", czech}, Case{"windows-1125", "CP1125", "Зірка"},
                        Case{"GB2312", "GBK", "中文歌曲"}, Case{"BIG5", "BIG5", "中文歌曲"}}) {
    auto d = decoder(c.mime);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->decodeAll(encodeAs(c.text, c.iconv)), c.text) << c.mime;
  }
}

TEST(Charset, UndefinedBytesBecomeReplacementCharacters) {
  auto d = decoder("windows-1251");
  ASSERT_TRUE(d);
  // 0x98 has no character in windows-1251.
  EXPECT_EQ(d->decodeAll("a\x98\x98z\xc0"), "a\uFFFD\uFFFDz\u0410");
  auto gbk = decoder("GB2312");
  ASSERT_TRUE(gbk);
  // A lead byte at the very end: one replacement.
  EXPECT_EQ(gbk->decodeAll("ab\xd6"), "ab\uFFFD");
}

TEST(Charset, SequencesSplitAcrossChunks) {
  auto d = decoder("BIG5");
  ASSERT_TRUE(d);
  const std::string bytes = encodeAs("中文歌曲", "BIG5");
  std::string out;
  // One byte per call splits every two-byte BIG5 character across calls. The closing call passes
  // an empty chunk with true to end the input, and only then must the output be whole.
  for (char c : bytes) d->decode(std::string_view(&c, 1), out, false);
  d->decode("", out, true);
  EXPECT_EQ(out, "中文歌曲");
}

TEST(Charset, Lookup) {
  auto unknown = Decoder::ForMIME("no-such-charset");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown character set 'no-such-charset'");
  EXPECT_FALSE(Decoder::ForMIME("").ok());
  EXPECT_FALSE(Decoder::ForMIME("CP1251//TRANSLIT").ok());
  // These names are known to ForMIME but have no decoder: the result is ok and holds null, unlike
  // the unknown name above, which is an error.
  for (const char* known : {"KOI8-CS2", "HZ-GB-2312"}) {
    auto none = Decoder::ForMIME(known);
    ASSERT_TRUE(none.ok()) << known;
    EXPECT_EQ(*none, nullptr) << known;
  }
}

TEST(Charset, StreamDecodesLongInput) {
  std::string text;
  for (int i = 0; i < 900; ++i) text += "Строка номер " + std::to_string(i) + "\n";
  std::istringstream src(encodeAs(text, "KOI8-R"));
  DecodingStreambuf buf(src, decoder("KOI8-R"));
  std::istream in(&buf);
  std::ostringstream out;
  // Drains the decoded stream into out; 900 numbered lines give a long KOI8-R input that must come
  // back byte for byte equal to the source text.
  out << in.rdbuf();
  EXPECT_EQ(out.str(), text);
}

}  // namespace
}  // namespace tessor::charset
