#pragma once
// The bounds tests wait with are safety nets, never measures: each is its nominal value times one
// factor for the whole suite, TESSOR_TEST_BOUND_FACTOR, so a busy or slow machine only makes a
// failing test take longer to fail. The helpers in testing/ scale the bounds handed to them
// themselves; a test that waits on its own (a condition variable, a future) wraps its bound in
// bound().

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::testing {

inline constexpr const char* kBoundFactorVariable = "TESSOR_TEST_BOUND_FACTOR";
// Generous on purpose: a passing test never waits for its bound, and a machine loaded to four
// times its cores gives each test about a quarter of the speed the nominal bounds were set on.
inline constexpr double kDefaultBoundFactor = 4;

struct BoundFactor {
  double factor = kDefaultBoundFactor;
  // Why the default stands in for what the variable held (it was no number); empty otherwise.
  std::string note;
};

// The factor the variable's text gives (nullptr: the variable is unset). A factor of 0 or below,
// or one that is not finite, is refused: every wait would end at once.
inline Result<BoundFactor> parseBoundFactor(const char* text) {
  // An empty value is what `VAR= ctest` leaves: as good as unset.
  if (text == nullptr || *text == '\0') return BoundFactor{};
  const std::string_view s(text);
  double factor = 0;
  auto [rest, ec] = std::from_chars(s.data(), s.data() + s.size(), factor);
  if (ec == std::errc() && rest == s.data() + s.size() && !(std::isfinite(factor) && factor > 0)) {
    return Error::format("{}={:?} is refused: the factor must be a finite number above 0", kBoundFactorVariable, s);
  }
  if (ec == std::errc::result_out_of_range) {
    return Error::format("{}={:?} is refused: the factor is out of range", kBoundFactorVariable, s);
  }
  if (ec != std::errc() || rest != s.data() + s.size()) {
    return BoundFactor{kDefaultBoundFactor, fmt::format("{}={:?} is no number; the bounds use the default factor {}",
                                                        kBoundFactorVariable, s, kDefaultBoundFactor)};
  }
  return BoundFactor{factor, ""};
}

// The factor of this process, read once; a refused one ends the process with its reason.
inline double boundFactor() {
  static const double factor = [] {
    auto parsed = parseBoundFactor(std::getenv(kBoundFactorVariable));
    if (!parsed.ok()) {
      std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
    if (!parsed->note.empty()) std::fprintf(stderr, "%s\n", parsed->note.c_str());
    return parsed->factor;
  }();
  return factor;
}

// `nominal` times the suite's factor.
inline std::chrono::milliseconds bound(std::chrono::milliseconds nominal) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(static_cast<double>(nominal.count()) * boundFactor())));
}

}  // namespace tessor::testing
