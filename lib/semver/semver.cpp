#include "lib/semver/semver.h"

#include <fmt/format.h>

namespace tessor::semver {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// End of the digit run starting at i (i itself when there is none).
size_t digitsEnd(std::string_view s, size_t i) {
  while (i < s.size() && isDigit(s[i])) ++i;
  return i;
}

// The value of a digit run, or -1 above 999 (the most one part of the packed form holds).
int groupValue(std::string_view digits) {
  int v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > 999) return -1;
  }
  return v;
}

}  // namespace

uint32_t StrVer2Uint32(std::string_view s) {
  // Leftmost match of (\d+)\.(\d+)\.(\d+). A start inside a digit run fails exactly when the
  // run's own start fails, so only run starts need trying.
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isDigit(s[i]) || (i > 0 && isDigit(s[i - 1]))) continue;
    size_t e1 = digitsEnd(s, i);
    if (e1 >= s.size() || s[e1] != '.') continue;
    size_t e2 = digitsEnd(s, e1 + 1);
    if (e2 == e1 + 1 || e2 >= s.size() || s[e2] != '.') continue;
    size_t e3 = digitsEnd(s, e2 + 1);
    if (e3 == e2 + 1) continue;
    int major = groupValue(s.substr(i, e1 - i));
    int minor = groupValue(s.substr(e1 + 1, e2 - e1 - 1));
    int patch = groupValue(s.substr(e2 + 1, e3 - e2 - 1));
    if (major < 0 || minor < 0 || patch < 0) return 0;
    return static_cast<uint32_t>(major) * 1000000u + static_cast<uint32_t>(minor) * 1000u +
           static_cast<uint32_t>(patch);
  }
  return 0;
}

void Version::Parse(std::string_view text) { ParseUint32(StrVer2Uint32(text)); }

uint32_t Version::ToUint32() const {
  // Computed in 32 bits, wrapping like the packed form always has.
  return static_cast<uint32_t>(Major) * 1000000u + static_cast<uint32_t>(Minor) * 1000u + static_cast<uint32_t>(Patch);
}

void Version::ParseUint32(uint32_t n) {
  Major = static_cast<int16_t>(n / 1000000u);
  Minor = static_cast<int16_t>((n % 1000000u) / 1000u);
  Patch = static_cast<int16_t>(n % 1000u);
}

int Version::Compare(const Version& other) const {
  uint32_t a = ToUint32(), b = other.ToUint32();
  return a < b ? -1 : (a > b ? 1 : 0);
}

int Version::Compare(const std::any& other) const {
  if (const auto* v = std::any_cast<Version>(&other)) return Compare(*v);
  return 1;
}

std::string Version::String() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

std::string Version::MarshalJSON() const { return "\"" + String() + "\""; }

Status Version::UnmarshalJSON(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  Parse(raw);
  return {};
}

std::vector<uint8_t> Version::MarshalBinary() const {
  uint32_t n = ToUint32();
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

Status Version::UnmarshalBinary(std::string_view bytes) {
  if (bytes.size() < 4) return Error::format("version: binary form needs 4 bytes, got {}", bytes.size());
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  ParseUint32(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
  return {};
}

Status Version::UnmarshalBinary(const std::vector<uint8_t>& bytes) {
  return UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void to_json(Json& j, const Version& v) { j = v.String(); }

void from_json(const Json& j, Version& v) {
  // A JSON string is taken without its quotes; any other value reads as its text (no version).
  (void)v.UnmarshalJSON(j.is_string() ? j.get_ref<const std::string&>() : dumpJson(j));
}

}  // namespace tessor::semver
