/*
 * Helpers that read members of a parsed JSON object into the fields of a reply record and return a
 * Status. Each get* function looks its member up through member, which turns a missing or null
 * member into nothing to do. Otherwise it checks the member's JSON kind and reports a wrong kind
 * through mismatch, with place naming the spot as "record.key". getList hands each array element
 * to a reader the caller supplies. Record readers call asObject on the outer value before reading
 * any members.
 */
#pragma once
// Strict reading of reply records: a member of the wrong JSON kind fails the whole reply with
// the member's place in the text; a missing member or null leaves the field as it was.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/json.h"

namespace tessor::rarezadozad::jsonread {

// Numbers carry their own text, so 1.5 gives "number 1.5" and the error shows the offending value;
// every other kind gives only its name.
inline std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

inline Error mismatch(const Json& v, std::string_view where, std::string_view type) {
  // Example: a float 3.5 at "URFile.seek" read as "int64" gives "json: cannot unmarshal number 3.5
  // into URFile.seek of type int64".
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", kindOf(v), where, type));
}

// place("URFile", "id") gives "URFile.id".
inline std::string place(std::string_view record, std::string_view key) { return fmt::format("{}.{}", record, key); }

// The member, or nullptr when it is missing or null.
inline const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

inline Status asObject(const Json& j, std::string_view record) {
  // A null value passes as if it were an empty object, so the caller keeps a default record.
  if (j.is_object() || j.is_null()) return Status::Ok();
  return mismatch(j, record, record);
}

// nlohmann counts unsigned numbers as integers too, so the unsigned case comes first.
inline Status readInt(const Json& v, std::string_view where, int64_t& out) {
  // An unsigned value above INT64_MAX, such as 9223372036854775808, fails. Floats fail the
  // unsigned check here and the integer check below, so they also end at the mismatch.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Status::Ok();
    }
    return mismatch(v, where, "int64");
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Status::Ok();
  }
  return mismatch(v, where, "int64");
}

inline Status readUint(const Json& v, std::string_view where, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return Status::Ok();
  }
  // Negative integers fail; -1 gives "number -1 into ... of type uint64".
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return Status::Ok();
  }
  return mismatch(v, where, "uint64");
}

inline Status getInt(const Json& obj, const char* key, std::string_view record, int64_t& out) {
  const Json* v = member(obj, key);
  // A missing or null member returns Ok and leaves out as it was.
  return v ? readInt(*v, place(record, key), out) : Status::Ok();
}

inline Status getUint(const Json& obj, const char* key, std::string_view record, uint64_t& out) {
  const Json* v = member(obj, key);
  return v ? readUint(*v, place(record, key), out) : Status::Ok();
}

inline Status getString(const Json& obj, const char* key, std::string_view record, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return Status::Ok();
  if (!v->is_string()) return mismatch(*v, place(record, key), "string");
  out = v->get<std::string>();
  return Status::Ok();
}

inline Status getStrings(const Json& obj, const char* key, std::string_view record, std::vector<std::string>& out) {
  const Json* v = member(obj, key);
  if (!v) return Status::Ok();
  if (!v->is_array()) return mismatch(*v, place(record, key), "[]string");
  // The strings are collected in a local vector, so out is replaced only when every element is a
  // string; a failure keeps the old vector.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    // An element's error names the list's place, not the element's index.
    if (!e.is_string()) return mismatch(e, place(record, key), "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Status::Ok();
}

// A list of records, each read by `read` (which gets the element and its place).
template <typename T>
Status getList(const Json& obj, const char* key, std::string_view record, std::vector<T>& out,
               const std::function<Status(const Json&, const std::string&, T&)>& read) {
  const Json* v = member(obj, key);
  if (!v) return Status::Ok();
  std::string where = place(record, key);
  if (!v->is_array()) return mismatch(*v, where, "list");
  std::vector<T> list;
  for (const auto& e : *v) {
    // Each item starts default-constructed, so a reader that returns Ok without writing anything
    // leaves a default record in the list.
    T item;
    // The first failing element stops the read, and out stays as it was.
    TRY(read(e, where, item));
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return Status::Ok();
}

}  // namespace tessor::rarezadozad::jsonread
