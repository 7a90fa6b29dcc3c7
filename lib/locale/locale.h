#pragma once
// The system locale as Windows reports it (`wmic os get locale` prints the LCID in hexadecimal)
// and the LCID table that turns it into a locale name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessor::locale {

// The table's name for an LCID ("en_US" for 0x0409), or empty text.
std::string LCIDToLocale(uint64_t lcid);
// The language part of a locale name: "en" for en_US, "zh" for zh-TW; empty text when the name
// has no letters-separator-letters part.
std::string LocaleToLang(std::string_view locale);

// The system locale, asked anew on every call: a list of one name (empty text when the table
// has no row for the system's LCID).
Result<std::vector<std::string>> Locales();
// Reads what `wmic os get locale` printed: the header "Locale", then the LCID in hexadecimal.
Result<std::vector<std::string>> ParseLocaleOutput(std::string_view output);

}  // namespace tessor::locale
