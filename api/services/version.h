#pragma once
// The version pattern of the library service: three dot-separated decimal numbers in the named
// groups "major", "minor" and "patch", the whole text and nothing else ("1.20.3").

#include <unicode/regex.h>

namespace tessor::services {

// Compiled on first use; make a matcher per use. The digits are ASCII only.
const icu::RegexPattern& VersionPattern();

}  // namespace tessor::services
