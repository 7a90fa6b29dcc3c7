#pragma once
// RFC 3339 times for the account record and the file cloud. Times are carried as Unix seconds
// plus nanoseconds so that the zero time (year 1, January 1, 00:00:00 UTC), which peers write for
// "no time", fits too.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::cloud {

// Unix seconds of 0001-01-01T00:00:00Z, the zero time.
inline constexpr int64_t kZeroTimeUnix = -62135596800;

struct UnixTime {
  int64_t seconds = kZeroTimeUnix;
  int32_t nanos = 0;  // 0..999,999,999
  bool isZero() const { return seconds == kZeroTimeUnix && nanos == 0; }
};

// "2026-12-15T08:26:19Z", with a fraction (trailing zeros trimmed) only when there is one.
std::string formatRFC3339(UnixTime t);
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; 't' and 'z' accepted in lower case.
Result<UnixTime> parseRFC3339(std::string_view text);

}  // namespace tessor::cloud
