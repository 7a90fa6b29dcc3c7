#include "api/services/version.h"

#include <memory>

#include "api/helpers/helpers.h"

namespace tessor::services {

const icu::RegexPattern& VersionPattern() {
  // [0-9] rather than \d, which ICU reads as any Unicode decimal digit; \z rather than $, which
  // ICU lets match before a final line end too.
  static const std::unique_ptr<icu::RegexPattern> pattern =
      helpers::CompileConstantPattern(u"^(?<major>[0-9]+)\\.(?<minor>[0-9]+)\\.(?<patch>[0-9]+)\\z");
  return *pattern;
}

}  // namespace tessor::services
