#pragma once
// One JSON type for the whole program: key order is kept as written, and dumping never throws on
// invalid UTF-8 (Linux file names need not be UTF-8), it substitutes U+FFFD.

#include <string>

#include <nlohmann/json.hpp>

namespace tessor {

using Json = nlohmann::ordered_json;

inline std::string dumpJson(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tessor
