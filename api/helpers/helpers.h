#pragma once
// Small helpers of the service: the time stamp of its records, the error of an insert that finds
// its document already there, the compiling of the regular expressions written into its source,
// and the pattern its query handling splits bracketed parameter names with.

#include <unicode/regex.h>

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "lib/clock.h"

namespace tessor::helpers {

// Milliseconds since the Unix epoch, truncated towards zero: the time stamps of the library
// records.
int64_t MillisecondsNow(Clock& clock = *systemClock());

// The code (ErrorDomain::Own) and the one error of a document that already exists.
inline constexpr int kDocumentExists = 1;
const Error& ErrDocumentExists();

// A pattern written into the source, compiled; aborts when it does not compile, which no input
// can cause. Callers keep the result in a static of their own to compile it once.
std::unique_ptr<icu::RegexPattern> CompileConstantPattern(const char16_t* pattern);

// "[^\[\]]+": each run of characters other than square brackets, so that "where[name][$eq]"
// gives "where", "name" and "$eq". Compiled on first use; make a matcher per use.
const icu::RegexPattern& QueryPattern();

}  // namespace tessor::helpers
