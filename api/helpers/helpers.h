#pragma once
// Small helpers of the service's own record keeping: the time stamp of its records, the error of
// an insert that finds its document already there, and the pattern its query handling splits
// bracketed parameter names with.

#include <unicode/regex.h>

#include <cstdint>

#include "base/result.h"
#include "lib/clock.h"

namespace tessor::helpers {

// Milliseconds since the Unix epoch, truncated: the time stamps of the library records.
int64_t MillisecondsNow();
int64_t MillisecondsNow(Clock& clock);

// The code (ErrorDomain::Own) and the one error of a document that already exists.
inline constexpr int kDocumentExists = 1;
const Error& ErrDocumentExists();

// "[^\[\]]+": each run of characters other than square brackets, so that "where[name][$eq]"
// gives "where", "name" and "$eq". Compiled on first use; make a matcher per use.
const icu::RegexPattern& QueryPattern();

}  // namespace tessor::helpers
