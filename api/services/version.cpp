#include "api/services/version.h"

#include <cstdlib>
#include <memory>

namespace tessor::services {

const icu::RegexPattern& VersionPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    // [0-9] rather than \d, which ICU reads as any Unicode decimal digit; \z rather than $, which
    // ICU lets match before a final line end too.
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
        icu::UnicodeString(u"^(?<major>[0-9]+)\\.(?<minor>[0-9]+)\\.(?<patch>[0-9]+)\\z"), 0, status));
    // A constant pattern: failing to compile it is a fault of this file, not of any input.
    if (U_FAILURE(status) || !p) std::abort();
    return p;
  }();
  return *pattern;
}

}  // namespace tessor::services
