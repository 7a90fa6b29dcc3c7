#pragma once
// Records of the bridge's wire format are described once, as a list of fields in the order their
// keys are written, and read and written from that list. Keys Electron sends that a record does not
// know are ignored; missing keys leave their fields empty; a known key whose value has the wrong
// kind fails the whole line.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "lib/json.h"

namespace tessor::ostrel {

// Omit: left out when the text is empty, the optional value absent, the list or map empty.
// Always: written in every case (an absent optional value as null).
enum class Keep { Omit, Always };

template <typename T, typename M>
struct Field {
  const char* key;
  M T::*member;
  Keep keep;
};

template <typename T, typename M>
constexpr Field<T, M> field(const char* key, M T::*member, Keep keep = Keep::Omit) {
  return Field<T, M>{key, member, keep};
}

// A JSON object held as it is (a map of text to any value): left out when empty, and on reading it
// must be an object or null.
struct JsonObject {
  Json value;
  bool empty() const { return value.is_null() || value.empty(); }
  bool operator==(const JsonObject&) const = default;
};

template <typename T>
concept Record = requires {
  T::fields();
};

namespace fields_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename V>
bool isEmpty(const V& v) {
  if constexpr (IsOptional<V>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<V, std::string> || IsVector<V>::value || std::is_same_v<V, JsonObject>) {
    return v.empty();
  } else {
    return false;
  }
}

inline const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "null";
  }
}

inline Error wrongKind(const Json& j, const std::string& path, const char* type) {
  return Error::format("json: cannot unmarshal {} into field {} of type {}", kindName(j), path, type);
}

}  // namespace fields_detail

template <typename V>
Status writeValue(Json& out, const V& v, const std::string& path);
template <typename V>
Status readValue(const Json& in, V& v, const std::string& path);

template <Record T>
Status writeRecord(Json& out, const T& record, const std::string& path) {
  out = Json::object();
  Status status;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!status.ok()) return;
          const auto& v = record.*(fd.member);
          if (fd.keep == Keep::Omit && fields_detail::isEmpty(v)) return;
          Json j;
          status = writeValue(j, v, path + "." + fd.key);
          if (status.ok()) out[fd.key] = std::move(j);
        };
        (one(f), ...);
      },
      T::fields());
  return status;
}

template <Record T>
Status readRecord(const Json& in, T& record, const std::string& path) {
  if (in.is_null()) return Status::Ok();
  if (!in.is_object()) return fields_detail::wrongKind(in, path, "object");
  Status status;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!status.ok()) return;
          auto it = in.find(fd.key);
          if (it == in.end()) return;
          status = readValue(*it, record.*(fd.member), path + "." + fd.key);
        };
        (one(f), ...);
      },
      T::fields());
  return status;
}

template <typename V>
Status writeValue(Json& out, const V& v, const std::string& path) {
  using fields_detail::IsOptional;
  using fields_detail::IsVector;
  if constexpr (IsOptional<V>::value) {
    if (!v) {
      out = nullptr;
      return Status::Ok();
    }
    return writeValue(out, *v, path);
  } else if constexpr (IsVector<V>::value) {
    out = Json::array();
    for (const auto& item : v) {
      Json j;
      TRY(writeValue(j, item, path));
      out.push_back(std::move(j));
    }
    return Status::Ok();
  } else if constexpr (std::is_same_v<V, JsonObject>) {
    out = v.value.is_null() ? Json::object() : v.value;
    return Status::Ok();
  } else if constexpr (std::is_same_v<V, double>) {
    // JSON has no form for these; sending null instead would change what the option means.
    if (!std::isfinite(v)) return Error::format("json: unsupported value: {} in {}", v, path);
    out = v;
    return Status::Ok();
  } else if constexpr (Record<V>) {
    return writeRecord(out, v, path);
  } else if constexpr (requires { v.toJson(out); }) {
    return v.toJson(out);
  } else {
    out = v;
    return Status::Ok();
  }
}

template <typename V>
Status readValue(const Json& in, V& v, const std::string& path) {
  using fields_detail::IsOptional;
  using fields_detail::IsVector;
  using fields_detail::wrongKind;
  if constexpr (IsOptional<V>::value) {
    // null leaves an optional value absent.
    if (in.is_null()) {
      v.reset();
      return Status::Ok();
    }
    typename V::value_type inner{};
    TRY(readValue(in, inner, path));
    v = std::move(inner);
    return Status::Ok();
  } else if constexpr (IsVector<V>::value) {
    if (in.is_null()) return Status::Ok();
    if (!in.is_array()) return wrongKind(in, path, "list");
    V items;
    for (const auto& j : in) {
      typename V::value_type item{};
      TRY(readValue(j, item, path));
      items.push_back(std::move(item));
    }
    v = std::move(items);
    return Status::Ok();
  } else if constexpr (std::is_same_v<V, JsonObject>) {
    if (in.is_null()) return Status::Ok();
    if (!in.is_object()) return wrongKind(in, path, "object");
    v.value = in;
    return Status::Ok();
  } else if constexpr (std::is_same_v<V, std::string>) {
    if (in.is_null()) return Status::Ok();
    if (!in.is_string()) return wrongKind(in, path, "string");
    v = in.get<std::string>();
    return Status::Ok();
  } else if constexpr (std::is_same_v<V, bool>) {
    if (in.is_null()) return Status::Ok();
    if (!in.is_boolean()) return wrongKind(in, path, "bool");
    v = in.get<bool>();
    return Status::Ok();
  } else if constexpr (std::is_same_v<V, int64_t>) {
    if (in.is_null()) return Status::Ok();
    if (in.is_number_integer() && !in.is_number_unsigned()) {
      v = in.get<int64_t>();
      return Status::Ok();
    }
    if (in.is_number_unsigned() && in.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      v = static_cast<int64_t>(in.get<uint64_t>());
      return Status::Ok();
    }
    return wrongKind(in, path, "int64");
  } else if constexpr (std::is_same_v<V, double>) {
    if (in.is_null()) return Status::Ok();
    if (!in.is_number()) return wrongKind(in, path, "float64");
    v = in.get<double>();
    return Status::Ok();
  } else if constexpr (Record<V>) {
    return readRecord(in, v, path);
  } else {
    return v.fromJson(in, path);
  }
}

}  // namespace tessor::ostrel
