#include "api/ptypes/ptypes.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>

#include "lib/strings.h"

namespace tessor::ptypes {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimQuotes(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  return raw;
}

}  // namespace

std::string decodeHex(std::string_view text, Status* error) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const size_t at = hi < 0 ? i : i + 1;
      *error = Error(fmt::format("invalid hexadecimal digit {:?} at position {}", text[at], at));
      return out;
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (hexValue(text[i]) < 0) {
      *error = Error(fmt::format("invalid hexadecimal digit {:?} at position {}", text[i], i));
    } else {
      *error = Error("odd number of hexadecimal digits");
    }
    return out;
  }
  *error = Status::Ok();
  return out;
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xf];
  }
  return out;
}

std::string_view sqlTypeName(const SqlValue& v) {
  static constexpr std::string_view kNames[] = {"null", "int64", "float64", "bool", "string", "bytes"};
  return kNames[v.index()];
}

// --- ObjectId ---

std::string Hex(const ObjectId* id) { return id ? encodeHex(id->id()) : std::string(); }

std::string GetId(const ObjectId* id) { return id ? id->id() : std::string(); }

std::string MarshalJSON(const ObjectId* id) { return "\"" + Hex(id) + "\""; }

Status UnmarshalJSON(ObjectId& id, std::string_view raw) {
  Status error;
  std::string bytes = decodeHex(trimQuotes(raw), &error);
  if (!error.ok()) return error;
  id.Clear();  // unknown fields too
  id.set_id(std::move(bytes));
  return {};
}

Status Scan(ObjectId& id, const SqlValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return {};
  Status error;
  id.set_id(decodeHex(*text, &error));
  return error;
}

SqlValue Value(const ObjectId* id) {
  if (!id) return std::monostate{};
  return Hex(id);
}

Status FromDB(ObjectId& id, std::string_view bytes) {
  Status error;
  id.set_id(decodeHex(bytes, &error));
  return error;
}

std::string ToDB(const ObjectId* id) { return Hex(id); }

// --- ConvertibleBoolean ---

bool GetV(const ConvertibleBoolean* b) { return b && b->v(); }

std::string MarshalJSON(const ConvertibleBoolean* b) { return GetV(b) ? "true" : "false"; }

Status UnmarshalJSON(ConvertibleBoolean& b, std::string_view raw) {
  const std::string word = strings::asciiLower(trimQuotes(raw));
  if (word == "0" || word == "n" || word == "no" || word == "false") {
    b.set_v(false);
  } else if (word == "1" || word == "y" || word == "yes" || word == "true") {
    b.set_v(true);
  } else {
    return Error(fmt::format("boolean unmarshal error: invalid input ({})", raw));
  }
  return {};
}

Status Scan(ConvertibleBoolean& b, const SqlValue& value) {
  b.set_v(false);
  if (const auto* n = std::get_if<int64_t>(&value)) {
    b.set_v(*n == 1);
    return {};
  }
  return Error(fmt::format("can't scan {} type into ConvertibleBoolean type", sqlTypeName(value)));
}

SqlValue Value(const ConvertibleBoolean* b) { return GetV(b); }

void FromDB(ConvertibleBoolean& b, std::string_view bytes) {
  if (!bytes.empty() && bytes[0] == 'y') b.set_v(true);
}

std::string ToDB(const ConvertibleBoolean* b) { return GetV(b) ? "y" : "n"; }

// --- conversions ---

HexObjectId ObjectIDFromHex(std::string_view text) {
  HexObjectId r;
  r.id.set_id(decodeHex(text, &r.error));
  return r;
}

ObjectId ObjectIDProto(const ObjectIdBytes& id) {
  ObjectId m;
  m.set_id(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  return m;
}

ObjectIdBytes ObjectID(const ObjectId* id) {
  ObjectIdBytes out{};
  if (id) std::memcpy(out.data(), id->id().data(), std::min(out.size(), id->id().size()));
  return out;
}

ConvertibleBoolean CBoolProto(bool v) {
  ConvertibleBoolean b;
  b.set_v(v);
  return b;
}

bool CBool(const ConvertibleBoolean* b) { return GetV(b); }

// --- identifier generator ---

namespace {

struct ProcessPart {
  uint8_t random[5];
  std::atomic<uint32_t> counter;

  ProcessPart() {
    uint8_t seed[9];
    if (RAND_bytes(seed, sizeof seed) != 1) {
      // No entropy source answered: the identifiers must still differ between processes.
      std::random_device rd;
      for (auto& b : seed) b = static_cast<uint8_t>(rd());
    }
    std::memcpy(random, seed, 5);
    uint32_t c;
    std::memcpy(&c, seed + 5, 4);
    counter.store(c);
  }
};

ProcessPart& processPart() {
  static ProcessPart p;
  return p;
}

}  // namespace

ObjectIdBytes NewObjectIDAt(uint32_t unixSeconds) {
  ProcessPart& p = processPart();
  const uint32_t n = p.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  ObjectIdBytes id{};
  id[0] = static_cast<uint8_t>(unixSeconds >> 24);
  id[1] = static_cast<uint8_t>(unixSeconds >> 16);
  id[2] = static_cast<uint8_t>(unixSeconds >> 8);
  id[3] = static_cast<uint8_t>(unixSeconds);
  std::memcpy(id.data() + 4, p.random, 5);
  id[9] = static_cast<uint8_t>(n >> 16);
  id[10] = static_cast<uint8_t>(n >> 8);
  id[11] = static_cast<uint8_t>(n);
  return id;
}

ObjectIdBytes NewObjectID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return NewObjectIDAt(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

}  // namespace tessor::ptypes
