#pragma once
// Three-part version numbers. Versions compare through one packed number
// (major*1,000,000 + minor*1,000 + patch), and a text is read by taking the first
// "number.number.number" anywhere in it, so a version can be picked out of a line of program
// output ("tool version v1.2.3-beta" reads as 1.2.3).

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/json.h"

namespace tessor::semver {

// The packed number of the first version in `text`, or 0 when it holds none. A digit group
// above 999 has no place in the packed form: such a text reads as no version.
uint32_t StrVer2Uint32(std::string_view text);

struct Version {
  int16_t Major = 0;
  int16_t Minor = 0;
  int16_t Patch = 0;

  static Version FromString(std::string_view text) {
    Version v;
    v.Parse(text);
    return v;
  }
  static Version FromUint32(uint32_t n) {
    Version v;
    v.ParseUint32(n);
    return v;
  }

  // A text without a version gives 0.0.0.
  void Parse(std::string_view text);
  uint32_t ToUint32() const;
  void ParseUint32(uint32_t n);

  // -1, 0 or 1 as this version is below, equal to or above `other`. Anything that is not a
  // Version compares as below this one.
  int Compare(const Version& other) const;
  int Compare(const std::any& other) const;
  template <typename T>
  int Compare(const T&) const {
    return 1;
  }
  template <typename T>
  bool Equal(const T& other) const {
    return Compare(other) == 0;
  }
  template <typename T>
  bool GreaterThan(const T& other) const {
    return Compare(other) == 1;
  }
  template <typename T>
  bool LessThan(const T& other) const {
    return Compare(other) == -1;
  }

  // "%d.%d.%d"
  std::string String() const;
  // The text form as a JSON string: "\"1.2.3\"".
  std::string MarshalJSON() const;
  // Drops every leading and trailing double quote and parses the rest. Never fails: a value
  // without a version (null, a number) gives 0.0.0.
  Status UnmarshalJSON(std::string_view raw);
  // The packed number, 4 bytes, least significant first.
  std::vector<uint8_t> MarshalBinary() const;
  // Reads the first 4 bytes; fewer than 4 is an error and leaves the version unchanged.
  Status UnmarshalBinary(const std::vector<uint8_t>& bytes);
  Status UnmarshalBinary(std::string_view bytes);

  friend bool operator==(const Version& a, const Version& b) { return a.ToUint32() == b.ToUint32(); }
};

// nlohmann conversions: the JSON string form, read as UnmarshalJSON does.
void to_json(Json& j, const Version& v);
void from_json(const Json& j, Version& v);

}  // namespace tessor::semver
