/*
 * Encodes and decodes MessagePack values for stored records. Writer packs strings, float 64
 * values, timestamps (extension type -1 with 4, 8 or 12 byte bodies), JSON trees and string
 * arrays. parse builds an object tree that refers into the input bytes, so those bytes must
 * outlive it. The as* readers convert parsed objects leniently and give an empty or zero value for
 * a wrong type. Skimmer and skimMap check framing without building a tree and hand each member's
 * name and raw value bytes to a callback; rawInt, rawStr and rawTime then read those bytes
 * directly.
 */
#include "library/data/codec.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

namespace tessor::data::mp {

namespace {

// MessagePack reserves extension type -1 for timestamps.
constexpr int8_t kTimestampExt = -1;
constexpr int64_t kNanos = 1000000000;

// Writes the low `bytes` bytes of v, most significant first: v=0x0102 with bytes=2 gives 01 02.
// Higher bits are dropped.
void putBE(char* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// Reads each byte as unsigned, so bytes at 0x80 and above do not sign-extend. Up to 8 bytes fit.
uint64_t getBE(const char* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// Seconds since the epoch and the nanoseconds within that second (always 0 to 999,999,999).
std::pair<int64_t, int64_t> split(TimePoint t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanos;
  int64_t nsec = ns % kNanos;
  // C++ division truncates toward zero, so -1ns gives sec 0 and nsec -1. This step turns that into
  // sec -1 and nsec 999999999, the floored form the timestamp encoding needs.
  if (nsec < 0) {
    nsec += kNanos;
    sec -= 1;
  }
  return {sec, nsec};
}

// Refer to the input instead of copying str, bin and ext bodies: the parsed value lives no
// longer than the bytes it was read from.
bool referenceAll(msgpack::type::object_type, std::size_t, void*) { return true; }

}  // namespace

Writer& Writer::str(std::string_view s) {
  // The length is cast to 32 bits, the largest a str header can carry.
  pk_.pack_str(static_cast<uint32_t>(s.size()));
  pk_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  return *this;
}

Writer& Writer::f64(double v) {
  // Always the float 64 form: msgpack-cxx's pack_double writes whole values as integers (and
  // converts 2^64 to an integer type it does not fit).
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof bits);
  char out[9];
  // 0xcb marks a float 64, followed by the eight IEEE bits in big-endian order.
  out[0] = static_cast<char>(0xcb);
  putBE(out + 1, bits, 8);
  buf_.write(out, sizeof out);
  return *this;
}

Writer& Writer::time(TimePoint t) {
  auto [sec, nsec] = split(t);
  char body[12];
  // Picks the smallest form. A non-negative sec below 2^34 uses 8 bytes, or 4 bytes if nsec is 0
  // and sec is below 2^32. Anything else uses 12 bytes. For example, sec=1e9 with nsec=0 takes 4
  // bytes, with nsec=5 it takes 8, and sec=-1 takes 12.
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && (static_cast<uint64_t>(sec) >> 32) == 0) {
      putBE(body, static_cast<uint64_t>(sec), 4);
      pk_.pack_ext(4, kTimestampExt);
      pk_.pack_ext_body(body, 4);
    } else {
      // nsec is below 1e9 and so below 2^30; it fits the top 30 bits above the 34 bits of seconds.
      putBE(body, (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec), 8);
      pk_.pack_ext(8, kTimestampExt);
      pk_.pack_ext_body(body, 8);
    }
  } else {
    putBE(body, static_cast<uint64_t>(nsec), 4);
    // A negative sec keeps its two's complement bits through the cast, and timestamp reads them
    // back as int64.
    putBE(body + 4, static_cast<uint64_t>(sec), 8);
    pk_.pack_ext(12, kTimestampExt);
    pk_.pack_ext_body(body, 12);
  }
  return *this;
}

Writer& Writer::json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value, the marker of a failed JSON parse, is written as nil, like null.
    case Json::value_t::discarded:
      return nil();
    case Json::value_t::boolean:
      return boolean(v.get<bool>());
    case Json::value_t::number_integer:
      pk_.pack_int64(v.get<int64_t>());
      return *this;
    case Json::value_t::number_unsigned:
      pk_.pack_uint64(v.get<uint64_t>());
      return *this;
    case Json::value_t::number_float:
      // Goes through f64, so a whole-valued double such as 2.0 stays a float instead of becoming
      // an integer.
      return f64(v.get<double>());
    case Json::value_t::string:
      return str(v.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      pk_.pack_bin(static_cast<uint32_t>(b.size()));
      pk_.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
      return *this;
    }
    case Json::value_t::array:
      array(static_cast<uint32_t>(v.size()));
      for (const auto& e : v) json(e);
      return *this;
    case Json::value_t::object:
      map(static_cast<uint32_t>(v.size()));
      // Object keys are written as str, and each value is written by recursion down the tree.
      for (auto it = v.begin(); it != v.end(); ++it) {
        str(it.key());
        json(it.value());
      }
      return *this;
  }
  return nil();
}

Writer& Writer::strings(const std::vector<std::string>& v) {
  array(static_cast<uint32_t>(v.size()));
  for (const auto& s : v) str(s);
  return *this;
}

Result<Parsed> parse(std::string_view bytes) {
  // Every element takes at least one byte, so no count can honestly exceed the input's length.
  const std::size_t n = bytes.size();
  // The arguments cap array, map, str, bin and ext sizes at the input length and the nesting depth
  // at 64. A damaged header therefore cannot make the unpacker reserve more than the input could
  // hold.
  msgpack::unpack_limit limit(n, n, n, n, n, 64);
  try {
    std::size_t off = 0;
    Parsed p{msgpack::unpack(bytes.data(), bytes.size(), off, referenceAll, nullptr, limit)};
    // A record is exactly one value; a valid value followed by more bytes is rejected.
    if (off != bytes.size()) return Error("damaged record: trailing bytes");
    return p;
  } catch (const msgpack::insufficient_bytes&) {
    return Error("damaged record: truncated");
  } catch (const std::exception& e) {
    return Error(fmt::format("damaged record: {}", e.what()));
  }
}

namespace {

// A walk over encoded values that only checks their framing.
class Skimmer {
 public:
  // total_ keeps the whole input length, the bound skip puts on any container's element count.
  explicit Skimmer(std::string_view b)
      : p_(reinterpret_cast<const unsigned char*>(b.data())), end_(p_ + b.size()), total_(b.size()) {}
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  const char* at() const { return reinterpret_cast<const char*>(p_); }

  // The header of the next value: its first byte, the count of its elements when it is a
  // container (members of a map count twice), and the bytes of its body otherwise.
  bool head(unsigned char& type, uint64_t& items, uint64_t& body) {
    if (p_ == end_) return false;
    type = *p_++;
    items = 0;
    body = 0;
    auto fixed = [&](int n, uint64_t& out) {
      if (left() < static_cast<size_t>(n)) return false;
      out = getBE(at(), n);
      p_ += n;
      return true;
    };
    // Fixints, nil, false and true have no body. 0xc1 is never used in MessagePack, so it fails.
    if (type <= 0x7f || type >= 0xe0 || (type >= 0xc0 && type <= 0xc3)) return type != 0xc1;
    if (type >= 0xa0 && type <= 0xbf) return (body = type & 0x1f), true;
    if (type >= 0x90 && type <= 0x9f) return (items = type & 0x0f), true;
    // A fixmap header counts pairs, so the count is doubled: 0x82 gives 4 elements.
    if (type >= 0x80 && type <= 0x8f) return (items = 2 * (type & 0x0f)), true;
    switch (type) {
      case 0xc4:
      case 0xd9:
        return fixed(1, body);
      case 0xc5:
      case 0xda:
        return fixed(2, body);
      case 0xc6:
      case 0xdb:
        return fixed(4, body);
      case 0xc7:
        // The ext length excludes its type byte, so one is added: c7 0c followed by the type gives
        // a body of 13 bytes.
        return fixed(1, body) && (body += 1, true);
      case 0xc8:
        return fixed(2, body) && (body += 1, true);
      case 0xc9:
        return fixed(4, body) && (body += 1, true);
      case 0xca:
        return (body = 4), true;
      case 0xcb:
        return (body = 8), true;
      case 0xcc:
      case 0xd0:
        return (body = 1), true;
      case 0xcd:
      case 0xd1:
        return (body = 2), true;
      case 0xce:
      case 0xd2:
        return (body = 4), true;
      case 0xcf:
      case 0xd3:
        return (body = 8), true;
      // The fixext bodies of 1, 2, 4, 8 and 16 bytes each include the type byte, hence 2, 3, 5, 9
      // and 17.
      case 0xd4:
        return (body = 2), true;
      case 0xd5:
        return (body = 3), true;
      case 0xd6:
        return (body = 5), true;
      case 0xd7:
        return (body = 9), true;
      case 0xd8:
        return (body = 17), true;
      case 0xdc:
        return fixed(2, items);
      case 0xdd:
        return fixed(4, items);
      case 0xde:
        // Map16 and map32 count pairs, so the count is doubled as for fixmap.
        return fixed(2, items) && (items *= 2, true);
      case 0xdf:
        return fixed(4, items) && (items *= 2, true);
      default:
        return false;
    }
  }
  bool advance(uint64_t n) {
    // n is 64 bits and may exceed any size; the comparison refuses it instead of moving past the
    // end.
    if (n > left()) return false;
    p_ += n;
    return true;
  }
  // One whole value, nested ones included.
  bool skip() {
    // Elements still to walk at each open container, innermost last.
    uint64_t pending[65];
    int depth = 0;
    pending[0] = 1;
    // Keeps going until the top-level value is consumed and every open container has been closed.
    while (depth > 0 || pending[0] > 0) {
      // The current container has no elements left, so the walk returns to its parent.
      if (pending[depth] == 0) {
        --depth;
        continue;
      }
      --pending[depth];
      // Most values of a record are one byte or short text.
      if (p_ != end_) {
        const unsigned char b = *p_;
        // This takes the same one-byte values that head accepts, minus 0xc1, which falls through
        // to head and fails there.
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
          ++p_;
          continue;
        }
        if (b >= 0xa0 && b <= 0xbf) {
          if (!advance(1 + (b & 0x1f))) return false;
          continue;
        }
      }
      unsigned char type;
      uint64_t items, body;
      // Fails on an unknown first byte, a truncated length field or a body running past the end.
      if (!head(type, items, body) || !advance(body)) return false;
      if (items > 0) {
        // Every element takes a byte at least, so no honest count exceeds the input.
        if (items > total_ || depth + 1 > 64) return false;
        pending[++depth] = items;
      }
    }
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  size_t total_;
};

}  // namespace

// Checks that bytes hold exactly one map. For each member named by a str or bin, fn receives the
// name's text and the value's encoded bytes, both views into bytes; members with other names are
// checked but not passed on.
Status skimMap(std::string_view bytes, const std::function<void(std::string_view, std::string_view)>& fn) {
  Skimmer s(bytes);
  unsigned char type;
  uint64_t items, body;
  if (!s.head(type, items, body))
    return Error(bytes.empty() ? "damaged record: truncated" : "damaged record: bad value");
  const bool isMap = (type >= 0x80 && type <= 0x8f) || type == 0xde || type == 0xdf;
  // A value that is not a map is still walked, so that truncated or trailing bytes are reported
  // first: an array missing an element reads as truncated, a whole integer as not a map.
  if (!isMap) {
    if (!s.advance(body) || items > bytes.size()) return Error("damaged record: truncated");
    for (uint64_t i = 0; i < items; ++i)
      if (!s.skip()) return Error("damaged record: truncated");
    if (s.left() != 0) return Error("damaged record: trailing bytes");
    return Error("damaged record: not a map");
  }
  // items counts keys and values together, hence the halving in the loop.
  if (items > bytes.size()) return Error("damaged record: truncated");
  for (uint64_t i = 0; i < items / 2; ++i) {
    const char* k = s.at();
    if (!s.skip()) return Error("damaged record: truncated");
    // The key view spans the whole encoding, header included.
    std::string_view key(k, static_cast<size_t>(s.at() - k));
    const char* v = s.at();
    if (!s.skip()) return Error("damaged record: truncated");
    // With no fn, the walk only validates.
    if (!fn) continue;
    // The name of a member is a str or bin; its text follows its header.
    Skimmer ks(key);
    unsigned char kt;
    uint64_t kn, kb;
    // This cannot fail, because skip has already walked the same bytes.
    ks.head(kt, kn, kb);
    const bool text = (kt >= 0xa0 && kt <= 0xbf) || (kt >= 0xc4 && kt <= 0xc6) || (kt >= 0xd9 && kt <= 0xdb);
    // For str and bin headers, kb is the text length, so the text is the last kb bytes: a6
    // followed by UserID gives kb=6 and the text UserID.
    if (text) fn(key.substr(key.size() - kb), std::string_view(v, static_cast<size_t>(s.at() - v)));
  }
  if (s.left() != 0) return Error("damaged record: trailing bytes");
  return Status::Ok();
}

std::string asString(const msgpack::object& o) {
  // Any other type gives an empty string, so a wrong type reads the same as an absent field.
  if (o.type == msgpack::type::STR) return std::string(o.via.str.ptr, o.via.str.size);
  if (o.type == msgpack::type::BIN) return std::string(o.via.bin.ptr, o.via.bin.size);
  return {};
}

int64_t asInt(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      // Unsigned values above the int64 maximum are clamped to it.
      return o.via.u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return o.via.i64;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: {
      double d = o.via.f64;
      if (std::isnan(d)) return 0;
      // 9.2233720368547758e18 is 2^63, so doubles at or beyond either bound clamp instead of being
      // cast out of range. NaN gives 0.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    default:
      return 0;
  }
}

// Only an actual true boolean reads as true; every other type reads as false.
bool asBool(const msgpack::object& o) { return o.type == msgpack::type::BOOLEAN && o.via.boolean; }

namespace {

// The time in the body of a timestamp extension.
std::optional<TimePoint> timestamp(const char* d, size_t size) {
  int64_t sec = 0;
  int64_t nsec = 0;
  switch (size) {
    case 4:
      sec = static_cast<int64_t>(getBE(d, 4));
      break;
    case 8: {
      uint64_t v = getBE(d, 8);
      // In the 8-byte form, the top 30 bits hold nanoseconds and the low 34 bits hold seconds.
      nsec = static_cast<int64_t>(v >> 34);
      sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      nsec = static_cast<int64_t>(getBE(d, 4));
      // Casting the 64 bits to int64 restores negative seconds written by the 12-byte form.
      sec = static_cast<int64_t>(getBE(d + 4, 8));
      break;
    default:
      return std::nullopt;
  }
  // A nanosecond field of 1e9 or more is not a valid timestamp.
  if (nsec >= kNanos) return std::nullopt;
  // Times outside the clock's range (year 1, the zero time of some writers, among them) read as
  // no time at all.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanos - 1;
  // kMaxSec is 9223372035, so sec*kNanos+nsec stays below the int64 maximum of about
  // 9.223372036854e18.
  if (sec > kMaxSec || sec < -kMaxSec) return std::nullopt;
  auto ns = std::chrono::nanoseconds(sec * kNanos + nsec);
  // The cast truncates to the clock's own precision.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(ns));
}

}  // namespace

std::optional<TimePoint> asTime(const msgpack::object& o) {
  // Other ext types and non-ext objects give no time.
  if (o.type != msgpack::type::EXT || o.via.ext.type() != kTimestampExt) return std::nullopt;
  return timestamp(o.via.ext.data(), o.via.ext.size);
}

std::optional<int64_t> rawInt(std::string_view bytes) {
  // Only a positive fixint (0 to 127) is read; larger or negative integers give nullopt.
  if (bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) <= 0x7f) return static_cast<unsigned char>(bytes[0]);
  return std::nullopt;
}

// The outer optional is empty when bytes are not a timestamp in one of these three encodings. The
// inner one is empty when they are, but the time is invalid or out of range.
std::optional<std::optional<TimePoint>> rawTime(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto ext = static_cast<unsigned char>(kTimestampExt);
  if (bytes.size() == 6 && b[0] == 0xd6 && b[1] == ext) return timestamp(bytes.data() + 2, 4);
  if (bytes.size() == 10 && b[0] == 0xd7 && b[1] == ext) return timestamp(bytes.data() + 2, 8);
  // The 12-byte body is recognised only in the ext8 form c7 0c ff; a larger length field such as
  // ext16 is not.
  if (bytes.size() == 15 && b[0] == 0xc7 && b[1] == 12 && b[2] == ext) return timestamp(bytes.data() + 3, 12);
  return std::nullopt;
}

// A non-array gives an empty vector. Elements that are not strings become empty strings, so
// positions are kept.
std::vector<std::string> asStrings(const msgpack::object& o) {
  std::vector<std::string> out;
  if (o.type != msgpack::type::ARRAY) return out;
  out.reserve(o.via.array.size);
  for (uint32_t i = 0; i < o.via.array.size; ++i) out.push_back(asString(o.via.array.ptr[i]));
  return out;
}

Json asJson(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return nullptr;
    case msgpack::type::BOOLEAN:
      return o.via.boolean;
    case msgpack::type::POSITIVE_INTEGER:
      // Unsigned values that fit are stored as signed integers, so JSON compares them the same way
      // as values packed as signed.
      if (o.via.u64 <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(o.via.u64);
      return o.via.u64;
    case msgpack::type::NEGATIVE_INTEGER:
      return o.via.i64;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return o.via.f64;
    case msgpack::type::STR:
    case msgpack::type::BIN:
      return asString(o);
    case msgpack::type::ARRAY: {
      Json a = Json::array();
      for (uint32_t i = 0; i < o.via.array.size; ++i) a.push_back(asJson(o.via.array.ptr[i]));
      return a;
    }
    case msgpack::type::MAP: {
      Json m = Json::object();
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        // A key of another kind becomes its JSON text; text inside it need not be UTF-8.
        std::string k = kv.key.type == msgpack::type::STR || kv.key.type == msgpack::type::BIN
                            ? asString(kv.key)
                            : dumpJson(asJson(kv.key));
        m[k] = asJson(kv.val);
      }
      return m;
    }
    case msgpack::type::EXT: {
      auto t = asTime(o);
      // Timestamps become local-time text from formatTime; other extensions become null.
      if (t) return formatTime(*t);
      return nullptr;
    }
  }
  return nullptr;
}

bool forEachMember(const msgpack::object& o, const std::function<void(std::string_view, const msgpack::object&)>& fn) {
  // Returns false for a non-map without calling fn. Members whose names are neither str nor bin
  // are skipped.
  if (o.type != msgpack::type::MAP) return false;
  for (uint32_t i = 0; i < o.via.map.size; ++i) {
    const auto& kv = o.via.map.ptr[i];
    if (kv.key.type == msgpack::type::STR)
      fn(std::string_view(kv.key.via.str.ptr, kv.key.via.str.size), kv.val);
    else if (kv.key.type == msgpack::type::BIN)
      fn(std::string_view(kv.key.via.bin.ptr, kv.key.via.bin.size), kv.val);
  }
  return true;
}

std::string encodeKey(std::string_view key) {
  Writer w;
  // Uses Writer::str, the same encoding as the string fields of a record.
  w.str(key);
  return w.take();
}

std::optional<std::string_view> rawStr(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t head = 0, len = 0;
  // Accepts only a single str whose header and length account for every byte. a3 61 62 63 gives
  // abc; one extra byte, or a bin, gives nullopt.
  if (b[0] >= 0xa0 && b[0] <= 0xbf) {
    head = 1, len = b[0] & 0x1f;
  } else if (b[0] == 0xd9 && bytes.size() >= 2) {
    head = 2, len = b[1];
  } else if (b[0] == 0xda && bytes.size() >= 3) {
    head = 3, len = (size_t{b[1]} << 8) | b[2];
  } else if (b[0] == 0xdb && bytes.size() >= 5) {
    head = 5, len = (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | b[4];
  } else {
    return std::nullopt;
  }
  // Each branch has made sure bytes are at least head long, so the subtraction cannot wrap.
  if (bytes.size() - head != len) return std::nullopt;
  return bytes.substr(head);
}

std::optional<std::string> decodeKey(std::string_view bytes) {
  if (auto text = rawStr(bytes)) return std::string(*text);
  // Input that rawStr does not take goes through the full parse, which also rejects trailing bytes
  // and anything that is not a str.
  auto p = parse(bytes);
  if (!p.ok() || p->get().type != msgpack::type::STR) return std::nullopt;
  return asString(p->get());
}

std::string formatTime(TimePoint t) {
  auto [sec, frac] = split(t);
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // localtime_r uses the process's time zone, so the same time can format differently on another
  // machine.
  localtime_r(&tt, &tm);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = stamp;
  if (frac != 0) {
    // The fraction is padded to nine digits and then stripped of trailing zeros: 500000000 becomes
    // .5.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // tm_gmtoff is in seconds east of UTC: -12600 gives -03:30 and 19800 gives +05:30. A zero
    // offset was written as Z above.
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace tessor::data::mp
