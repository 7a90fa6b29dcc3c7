#pragma once
// MessagePack writing and lenient reading for the store's records. Writers produce the smallest
// form of every value; readers take any integer width, nil, unknown and missing keys, and never
// throw: damaged bytes give an error value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <msgpack.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/json.h"

namespace tessor::data::mp {

using TimePoint = std::chrono::system_clock::time_point;

class Writer {
 public:
  Writer() : pk_(buf_) {}
  Writer& map(uint32_t n) {
    pk_.pack_map(n);
    return *this;
  }
  Writer& array(uint32_t n) {
    pk_.pack_array(n);
    return *this;
  }
  Writer& str(std::string_view s);
  // Bytes that are not text (serialized messages).
  Writer& bin(std::string_view b) {
    pk_.pack_bin(static_cast<uint32_t>(b.size()));
    pk_.pack_bin_body(b.data(), static_cast<uint32_t>(b.size()));
    return *this;
  }
  Writer& u8(uint8_t v) {
    pk_.pack_uint8(v);
    return *this;
  }
  Writer& i64(int64_t v) {
    pk_.pack_int64(v);
    return *this;
  }
  Writer& f64(double v);
  Writer& boolean(bool v) {
    v ? pk_.pack_true() : pk_.pack_false();
    return *this;
  }
  Writer& nil() {
    pk_.pack_nil();
    return *this;
  }
  // The timestamp extension (type -1) in its 32-, 64- or 96-bit form.
  Writer& time(TimePoint t);
  // Any JSON value: null as nil, numbers by their kind, objects as maps.
  Writer& json(const Json& v);
  Writer& strings(const std::vector<std::string>& v);
  // A field name and then its value is written by the caller.
  Writer& key(std::string_view name) { return str(name); }
  std::string take() const { return std::string(buf_.data(), buf_.size()); }

 private:
  msgpack::sbuffer buf_;
  msgpack::packer<msgpack::sbuffer> pk_;
};

// One parsed value; it may refer to the bytes it was parsed from, which must outlive it.
struct Parsed {
  msgpack::object_handle handle;
  const msgpack::object& get() const { return handle.get(); }
};

// Parses exactly one value covering all of `bytes`; sizes are bounded by the input's length so
// that a damaged count cannot make the parser allocate beyond it.
Result<Parsed> parse(std::string_view bytes);

// Lenient readers: a value of another kind gives the zero value.
std::string asString(const msgpack::object& o);  // str or bin
int64_t asInt(const msgpack::object& o);
bool asBool(const msgpack::object& o);
// The timestamp extension; nil, another kind or a damaged extension give nothing.
std::optional<TimePoint> asTime(const msgpack::object& o);
std::vector<std::string> asStrings(const msgpack::object& o);
// Any value as JSON: nil as null, bin as text, a timestamp as RFC 3339 text, other extensions null.
Json asJson(const msgpack::object& o);

// RFC 3339 in local time with the zone offset ("Z" when it is zero) and as many fractional digits
// as the time needs (none for whole seconds).
std::string formatTime(TimePoint t);

// Calls `fn(name, value)` for every member of a map whose key is text; false when `o` is no map.
bool forEachMember(const msgpack::object& o, const std::function<void(std::string_view, const msgpack::object&)>& fn);

// Checks that `bytes` hold exactly one MessagePack map, walking them without building the value;
// calls `fn(name, bytes)` for each member whose key is text, with the bytes of its value (which
// `parse` reads). The error is the damaged-record error `parse` would give in most cases.
Status skimMap(std::string_view bytes, const std::function<void(std::string_view, std::string_view)>& fn = {});

// Quick readings of a value's bytes in the forms the writers use: a small non-negative integer,
// and a timestamp extension (what asTime gives). Nothing when the bytes take another form, which
// `parse` then reads.
std::optional<int64_t> rawInt(std::string_view bytes);
std::optional<std::optional<TimePoint>> rawTime(std::string_view bytes);

// The text of `bytes` when they are exactly one MessagePack string; nothing otherwise.
std::optional<std::string_view> rawStr(std::string_view bytes);

// The key of a record: the MessagePack string of its key text.
std::string encodeKey(std::string_view key);
// The text of an encoded key; nothing when the bytes are not one MessagePack string.
std::optional<std::string> decodeKey(std::string_view bytes);

}  // namespace tessor::data::mp
