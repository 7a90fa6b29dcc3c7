#include "api/helpers/helpers.h"

#include <cstdlib>
#include <memory>

namespace tessor::helpers {

int64_t MillisecondsNow() { return MillisecondsNow(*systemClock()); }

int64_t MillisecondsNow(Clock& clock) {
  const auto since = clock.wallNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 1000000;
}

const Error& ErrDocumentExists() {
  static const Error e("document already exists", ErrorDomain::Own, kDocumentExists);
  return e;
}

const icu::RegexPattern& QueryPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(u"[^\\[\\]]+"), 0, status));
    // A constant pattern: failing to compile it is a fault of this file, not of any input.
    if (U_FAILURE(status) || !p) std::abort();
    return p;
  }();
  return *pattern;
}

}  // namespace tessor::helpers
