#pragma once
// One JSON type for the whole program: key order is kept as written, and dumping never throws on
// invalid UTF-8 (Linux file names need not be UTF-8), it substitutes U+FFFD.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessor {

using Json = nlohmann::ordered_json;

inline std::string dumpJson(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Documents from peers nest no deeper than this. Copying, comparing and dumping a Json, and reading
// one into records, recurse once a level, so a deep enough document (some hundred kilobytes of
// brackets) would exhaust a thread's stack. The deepest replies mirror a local folder tree.
inline constexpr int kMaxPeerJsonDepth = 512;

// Json::parse(text, nullptr, false), except that a document nested deeper than kMaxPeerJsonDepth
// is discarded too, as a text that is not JSON is. Never throws.
inline Json parsePeerJson(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxPeerJsonDepth) return Json(Json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Json::parse(text, nullptr, false);
}

}  // namespace tessor
