#include "lib/locale/locale.h"

#include <unordered_map>

#include "platform/lcid.h"
#include "platform/platform.h"

namespace tessor::locale {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::unordered_map<uint64_t, std::string>& byLcid() {
  static const auto* m = [] {
    auto* out = new std::unordered_map<uint64_t, std::string>();
    for (const auto& row : platform::lcidTable()) out->emplace(row.lcid, std::string(row.name));
    return out;
  }();
  return *m;
}

}  // namespace

std::string LCIDToLocale(uint64_t lcid) {
  auto it = byLcid().find(lcid);
  return it == byLcid().end() ? std::string() : it->second;
}

std::string LocaleToLang(std::string_view s) {
  // First match of ([a-zA-Z]+)[-_]([a-zA-Z]+): a run of letters directly followed by a
  // separator and a letter. A start inside a run ends where the run does, so runs are enough.
  size_t i = 0;
  while (i < s.size()) {
    if (!isLetter(s[i])) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < s.size() && isLetter(s[e])) ++e;
    if (e + 1 < s.size() && (s[e] == '-' || s[e] == '_') && isLetter(s[e + 1])) return std::string(s.substr(i, e - i));
    i = e;
  }
  return {};
}

Result<std::vector<std::string>> ParseLocaleOutput(std::string_view out) {
  Error none("could not get system locale");
  size_t header = out.find("Locale");
  if (header == std::string_view::npos) return none;
  size_t p = header + 6;
  size_t spaceStart = p;
  while (p < out.size() && isSpace(out[p])) ++p;
  size_t start = p;
  while (p < out.size() && hexValue(out[p]) >= 0) ++p;
  if (start == spaceStart || p == start) return none;
  std::string_view digits = out.substr(start, p - start);
  uint64_t value = 0;
  for (char c : digits) {
    if (value > (UINT64_MAX >> 4))
      return Error::format("could not read system locale \"{}\": value out of range", digits);
    value = value << 4 | static_cast<uint64_t>(hexValue(c));
  }
  return std::vector<std::string>{LCIDToLocale(value)};
}

Result<std::vector<std::string>> Locales() {
  // Linux has no wmic: the platform layer writes the same text from the process's locale.
  return ParseLocaleOutput(platform::wmicLocaleOutput());
}

}  // namespace tessor::locale
