#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "lib/utils/utils.h"

namespace tessor::utils {

namespace {

template <typename Keep, typename Map>
icu::UnicodeString eachCodePoint(const icu::UnicodeString& in, Keep keep, Map map) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < in.length(); i = in.moveIndex32(i, 1)) {
    UChar32 c = in.char32At(i);
    if (keep(c)) out.append(map(c));
  }
  return out;
}

// Transformation errors leave the text as it was before that step.
void normalizeWith(const icu::Normalizer2* (*instance)(UErrorCode&), icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status) || n == nullptr) return;
  icu::UnicodeString result = n->normalize(text, status);
  if (U_SUCCESS(status)) text = std::move(result);
}

}  // namespace

std::string Normalize(std::string_view text) {
  // Bytes that are not UTF-8 become U+FFFD.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

  int32_t begin = 0, end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString trimmed(u, begin, end - begin);

  // Simple (one code point to one) lower case, unlike UnicodeString::toLower's full mapping.
  icu::UnicodeString lowered = eachCodePoint(
      trimmed, [](UChar32) { return true; }, [](UChar32 c) { return u_tolower(c); });
  normalizeWith(&icu::Normalizer2::getNFKDInstance, lowered);
  icu::UnicodeString unmarked = eachCodePoint(
      lowered, [](UChar32 c) { return u_charType(c) != U_NON_SPACING_MARK; }, [](UChar32 c) { return c; });
  normalizeWith(&icu::Normalizer2::getNFKCInstance, unmarked);

  std::string out;
  unmarked.toUTF8String(out);
  return out;
}

}  // namespace tessor::utils
