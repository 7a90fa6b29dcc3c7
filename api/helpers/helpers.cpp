#include "api/helpers/helpers.h"

#include <cstdlib>

namespace tessor::helpers {

int64_t MillisecondsNow(Clock& clock) {
  const auto since = clock.wallNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

const Error& ErrDocumentExists() {
  static const Error e("document already exists", ErrorDomain::Own, kDocumentExists);
  return e;
}

std::unique_ptr<icu::RegexPattern> CompileConstantPattern(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, status));
  // A constant pattern: failing to compile it is a fault of the caller's source, not of any input.
  if (U_FAILURE(status) || !p) std::abort();
  return p;
}

const icu::RegexPattern& QueryPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = CompileConstantPattern(u"[^\\[\\]]+");
  return *pattern;
}

}  // namespace tessor::helpers
