/*
 * Implements the codecs and registries the header declares. Each decoder takes a ValueReader on
 * one BSON value and a Target variant holding one kind of pointer, checks the value's type and the
 * target, and writes through the pointer; each encoder reads through a Source pointer and calls
 * one ValueWriter method. A Registry keeps one decoder slot and one encoder slot per variant
 * alternative, indexed by the alternative's position, so picking a codec is an array read. The
 * package's integer decoders run the standard integer decoding first and fall back to reading text
 * as a decimal integer. Both registries are function-local statics built on first use.
 */
#include "api/db/codecs.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace tessor::db {
namespace {

// Maps each alternative's pointee type to the kind name used in error messages, chosen at compile
// time with one branch per type.
template <typename T>
constexpr std::string_view nameOf() {
  if constexpr (std::is_same_v<T, ptypes::ObjectId>) return "objectid.ObjectId";
  if constexpr (std::is_same_v<T, ptypes::ConvertibleBoolean>) return "ConvertibleBoolean";
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, Value>) return "Value";
  return "?";
}

// Names the alternative held, with "null " in front when its pointer is null, so a null int8_t*
// gives "null int8"; remove_cv lets the const pointers of a Source map to the same names as a
// Target's.
template <typename V>
std::string kindNameOf(const V& v) {
  return std::visit(
      [](auto* p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        return (p ? "" : "null ") + std::string(nameOf<T>());
      },
      v);
}

// True only for the four signed fixed-width kinds; bool is excluded, so a bool target is never
// taken as an integer.
template <typename T>
constexpr bool kSigned =
    std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;
template <typename T>
constexpr bool kUnsigned = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                           std::is_same_v<T, uint64_t>;

// Both helpers return kWrongTarget, for decoders and encoders alike; the message carries kindName,
// so a null pointer shows as "null <kind>".
Error wrongTarget(std::string_view codec, std::string_view expected, const Target& t) {
  return Error(fmt::format("{} can only decode valid {}, but got {}", codec, expected, kindName(t)), ErrorDomain::Own,
               kWrongTarget);
}

Error wrongSource(std::string_view codec, std::string_view expected, const Source& s) {
  return Error(fmt::format("{} can only encode valid {}, but got {}", codec, expected, kindName(s)), ErrorDomain::Own,
               kWrongTarget);
}

// Wraps text the caller has already formatted as a kCannotDecode error.
Error cannotDecode(std::string_view text) { return Error(std::string(text), ErrorDomain::Own, kCannotDecode); }

// The target of type T, when it is one and can be set.
template <typename T>
T* settable(const Target& t) {
  // Gives nullptr both when t holds another alternative and when the pointer it holds is null, so
  // callers need only one check.
  auto* const* p = std::get_if<T*>(&t);
  return p ? *p : nullptr;
}

// The same as settable, for a Source's const pointers.
template <typename T>
const T* present(const Source& s) {
  auto* const* p = std::get_if<const T*>(&s);
  return p ? *p : nullptr;
}

// The integer target with its range, and a setter that keeps the low bits of a value's two's
// complement form that the target's width holds.
struct IntTarget {
  bool isSigned = true;
  std::string_view name;
  // The type's lowest value widened to int64, 0 for the unsigned kinds.
  int64_t min = 0;
  uint64_t max = 0;
  // Casts the 64-bit pattern to T, keeping its low bits: the bits of 300 stored into an int8 give
  // 44, those of -1 into a uint8 give 255.
  void (*store)(const Target&, uint64_t bits) = nullptr;
};

template <typename T>
IntTarget intTargetOf() {
  // The lambda captures nothing, so it converts to the plain function pointer store holds.
  return IntTarget{std::is_signed_v<T>, nameOf<T>(), static_cast<int64_t>(std::numeric_limits<T>::min()),
                   static_cast<uint64_t>(std::numeric_limits<T>::max()),
                   [](const Target& t, uint64_t bits) { *std::get<T*>(t) = static_cast<T>(bits); }};
}

// The integer target behind `t` when it is one of the integer kinds of the wanted signedness and
// not null.
std::optional<IntTarget> intTarget(const Target& t, bool wantSigned) {
  // Takes only integer kinds whose signedness matches and whose pointer is set; an int8 target
  // asked for as unsigned gives nothing, which callers report as a wrong target.
  return std::visit(
      [&](auto* p) -> std::optional<IntTarget> {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (kSigned<T> || kUnsigned<T>) {
          if (p && std::is_signed_v<T> == wantSigned) return intTargetOf<T>();
        }
        return std::nullopt;
      },
      t);
}

// The kind lists quoted in the integer decoders' wrong-target messages.
constexpr std::string_view kIntKinds = "int8, int16, int32, int64";
constexpr std::string_view kUintKinds = "uint8, uint16, uint32, uint64";

// A whole number read from an integer, whole double, boolean or null, if the value is one of
// those and lies within the target's range. `neg` tells a negative value.
struct Whole {
  // True only for a value below 0; magnitude then holds its two's complement bits rather than its
  // absolute value.
  bool neg = false;
  uint64_t magnitude = 0;  // two's complement bits of the value when neg
};

// Only int32, int64, double, boolean and null give a number; every other BSON type gives nothing.
std::optional<Whole> standardWhole(const ValueReader& r) {
  // -1 becomes {true, all bits set}; fits reads the bits back as a signed value.
  const auto ofSigned = [](int64_t v) { return Whole{v < 0, static_cast<uint64_t>(v)}; };
  switch (r.type()) {
    case BSON_TYPE_INT32:
      return ofSigned(r.readInt32());
    case BSON_TYPE_INT64:
      return ofSigned(r.readInt64());
    case BSON_TYPE_DOUBLE: {
      const double d = r.readDouble();
      // NaN, infinities and fractions such as 2.5 give nothing.
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // A whole double in [-2^63, 2^63) converts to int64 exactly; the upper bound is exclusive
      // because 2^63 itself lies past int64.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return ofSigned(static_cast<int64_t>(d));
      // Whole doubles from 2^63 to below 2^64 fit unsigned targets only; 18446744073709549568.0,
      // the largest double below 2^64, reads into a uint64.
      if (d >= 0 && d < 18446744073709551616.0) return Whole{false, static_cast<uint64_t>(d)};
      return std::nullopt;
    }
    case BSON_TYPE_BOOL:
      return Whole{false, r.readBool() ? 1u : 0u};
    case BSON_TYPE_NULL:
      return Whole{false, 0};
    default:
      return std::nullopt;
  }
}

// A negative value fits only a signed target whose min is at or below it; a non-negative one is
// compared unsigned with max, so 128 fails int8's 127 and a double of 2^63 fails every signed
// target.
bool fits(const Whole& w, const IntTarget& t) {
  if (w.neg) return t.isSigned && static_cast<int64_t>(w.magnitude) >= t.min;
  return w.magnitude <= t.max;
}

// The standard decoding into an integer target; nothing when it does not apply.
std::optional<Error> standardInt(std::string_view codec, std::string_view kinds, const ValueReader& r, const Target& t,
                                 bool wantSigned) {
  // The target is checked before the value, so a wrong target fails with kWrongTarget whatever the
  // value holds.
  const auto target = intTarget(t, wantSigned);
  if (!target) return wrongTarget(codec, kinds, t);
  const auto whole = standardWhole(r);
  if (!whole) return cannotDecode(fmt::format("cannot decode {} into an {}", typeName(r.type()), target->name));
  if (!fits(*whole, *target)) {
    return cannotDecode(fmt::format("{} value does not fit in an {}", typeName(r.type()), target->name));
  }
  // Reaching here means the value fits, so the cut to width keeps it unchanged; returning nothing
  // signals success.
  target->store(t, whole->magnitude);
  return std::nullopt;
}

// The decimal integer with an optional sign that the text holds, as older documents were read:
// 0 when the text is no such number (white space, digit separators and any other character
// included), the nearer limit when the number lies beyond the signed 64-bit range.
int64_t decimalOrZero(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign or empty text reads as 0.
  if (s.empty()) return 0;
  // The magnitude of the smallest int64; a magnitude past it stays just past it, so the digits
  // are still checked to the end without the count wrapping.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (const char c : s) {
    // Any other character, such as a space, '_', 'x' or '.', makes the whole text 0, even after
    // the magnitude has saturated.
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // When magnitude*10+digit would pass 2^63 the magnitude becomes 2^63+1, and from there the
    // test stays true, so it never wraps however many digits follow.
    magnitude = magnitude > (kLimit - digit) / 10 ? kLimit + 1 : magnitude * 10 + digit;
  }
  // A magnitude of exactly 2^63 is INT64_MIN when negative, so "-9223372036854775808" reads
  // exactly; anything larger clamps to it, and a positive 2^63 or more clamps to INT64_MAX.
  if (neg) return magnitude >= kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return magnitude >= kLimit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(magnitude);
}

// The integer decoders' second step, for what the standard decoding did not take. A string's
// value is stored cut to the target's width, as a negative one into an unsigned target too.
Status integerFromString(std::string_view codec, std::string_view kinds, std::string_view word, const ValueReader& r,
                         const Target& t, bool wantSigned) {
  // Null leaves v at 0 and a string gives decimalOrZero; any other type fails before the target is
  // looked at, so binary into a string target reports kCannotDecode, not kWrongTarget.
  int64_t v = 0;
  if (r.type() == BSON_TYPE_UTF8) {
    v = decimalOrZero(r.readString());
  } else if (r.type() != BSON_TYPE_NULL) {
    return cannotDecode(fmt::format("cannot decode {} into a {} type", typeName(r.type()), word));
  }
  const auto target = intTarget(t, wantSigned);
  if (!target) return wrongTarget(codec, kinds, t);
  // Stores v's bit pattern cut to the width, also into an unsigned target: "-1" gives 255 in a
  // uint8 and "256" gives 0.
  target->store(t, static_cast<uint64_t>(v));
  return {};
}

// One codec for each of the types.
template <typename... Ts>
void setDecoders(Registry& r, Decoder d) {
  (r.setDecoder<Ts>(d), ...);
}
// The fold expression sets the same codec once for every listed type.
template <typename... Ts>
void setEncoders(Registry& r, Encoder e) {
  (r.setEncoder<Ts>(e), ...);
}

}  // namespace

std::string kindName(const Target& t) { return kindNameOf(t); }
std::string kindName(const Source& s) { return kindNameOf(s); }

// --- decoders ---

Status ObjectIDDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  // Both checks come before any write, so a failing call leaves the target as it was.
  auto* id = settable<ptypes::ObjectId>(t);
  if (!id) return wrongTarget("ObjectIDDecodeValue", "objectid.ObjectId", t);
  if (r.type() != BSON_TYPE_OID) {
    return cannotDecode(fmt::format("cannot decode {} into an objectid.ObjectId", typeName(r.type())));
  }
  const ptypes::ObjectIdBytes bytes = r.readObjectId();
  // Clear resets every field before the id is set to the value's 12 raw bytes.
  id->Clear();
  id->set_id(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return {};
}

Status CBoolDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  auto* b = settable<ptypes::ConvertibleBoolean>(t);
  if (!b) return wrongTarget("CBoolDecodeValue", "ConvertibleBoolean", t);
  bool v = false;
  switch (r.type()) {
    case BSON_TYPE_DOUBLE:
      v = r.readDouble() > 0;  // false for NaN
      break;
    case BSON_TYPE_UTF8: {
      const std::string_view s = r.readString();
      // An exact, case-sensitive match: "Yes", "true" and the empty string all read as false.
      v = s == "1" || s == "y" || s == "yes";
      break;
    }
    case BSON_TYPE_BOOL:
      v = r.readBool();
      break;
    // Null, integers, object ids and every other type read as false; this decoder fails only on a
    // wrong target.
    default:
      break;
  }
  // The result replaces the whole message, whatever it held before.
  b->Clear();
  b->set_v(v);
  return {};
}

Status StringDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  std::string v;
  // The value goes into a local and its type is checked before the target, so a failing call never
  // changes the target, and an int32 into a bool target reports kCannotDecode.
  if (r.type() == BSON_TYPE_UTF8) {
    v = std::string(r.readString());
  } else if (r.type() != BSON_TYPE_NULL) {
    return cannotDecode(fmt::format("cannot decode {} into a string type", typeName(r.type())));
  }
  auto* s = settable<std::string>(t);
  if (!s) return wrongTarget("StringDecodeValue", "string kind", t);
  *s = std::move(v);
  return {};
}

Status BooleanDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  bool v = false;
  // Like StringDecodeValue, the type is checked before the target and the target is written only
  // on success.
  if (r.type() == BSON_TYPE_BOOL) {
    v = r.readBool();
  } else if (r.type() != BSON_TYPE_NULL) {
    return cannotDecode(fmt::format("cannot decode {} into a boolean type", typeName(r.type())));
  }
  auto* b = settable<bool>(t);
  if (!b) return wrongTarget("BooleanDecodeValue", "bool kind", t);
  *b = v;
  return {};
}

Status StandardIntDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  // The standard decoding alone: a string, or a number outside the target's range, fails with the
  // standard's message.
  if (auto e = standardInt("IntDecodeValue", kIntKinds, r, t, true)) return *e;
  return {};
}

Status StandardUintDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  if (auto e = standardInt("UintDecodeValue", kUintKinds, r, t, false)) return *e;
  return {};
}

Status IntDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  // standardInt gives no error on success; on any failure its error is dropped and the text step
  // decides, so int32 128 into an int8 fails the range check, then integerFromString refuses the
  // non-string with "cannot decode 32-bit integer into a int type".
  if (!standardInt("IntDecodeValue", kIntKinds, r, t, true)) return {};
  return integerFromString("IntDecodeValue", kIntKinds, "int", r, t, true);
}

Status UintDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  // The same two steps for unsigned targets; int32 -1 into a uint32 fails fits as a negative
  // value, then the text step refuses it because it is no string.
  if (!standardInt("UintDecodeValue", kUintKinds, r, t, false)) return {};
  return integerFromString("UintDecodeValue", kUintKinds, "uint", r, t, false);
}

Status StandardFloatDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  // The target is checked first here, unlike the package's text and boolean decoders.
  auto* d = settable<double>(t);
  if (!d) return wrongTarget("FloatDecodeValue", "float64", t);
  switch (r.type()) {
    case BSON_TYPE_DOUBLE:
      *d = r.readDouble();
      return {};
    case BSON_TYPE_INT32:
      *d = r.readInt32();
      return {};
    case BSON_TYPE_INT64: {
      // Only where the double holds the integer exactly.
      const int64_t v = r.readInt64();
      const double asDouble = static_cast<double>(v);
      // Converting back detects rounding: 2^53+1 becomes 2^53 and is refused. A result of 2^63 is
      // caught first, because converting it back to int64 would be out of range.
      if (asDouble >= 9223372036854775808.0 || static_cast<int64_t>(asDouble) != v) {
        return cannotDecode(fmt::format("64-bit integer {} does not fit in a float64 exactly", v));
      }
      *d = asDouble;
      return {};
    }
    case BSON_TYPE_BOOL:
      *d = r.readBool() ? 1 : 0;
      return {};
    case BSON_TYPE_NULL:
      *d = 0;
      return {};
    default:
      return cannotDecode(fmt::format("cannot decode {} into a float64", typeName(r.type())));
  }
}

// Each type of the type map gets its own alternative; every other type, such as a datetime,
// document or binary, is kept as the raw element, so this decoder fails only on a wrong target.
Status StandardValueDecodeValue(const DecodeContext&, const ValueReader& r, Target t) {
  auto* v = settable<Value>(t);
  if (!v) return wrongTarget("ValueDecodeValue", "Value", t);
  switch (r.type()) {
    case BSON_TYPE_NULL:
      *v = std::monostate{};
      break;
    case BSON_TYPE_OID:
      *v = ptypes::ObjectIDProto(r.readObjectId());
      break;
    case BSON_TYPE_UTF8:
      *v = std::string(r.readString());
      break;
    case BSON_TYPE_BOOL:
      *v = r.readBool();
      break;
    case BSON_TYPE_INT32:
      *v = r.readInt32();
      break;
    case BSON_TYPE_INT64:
      *v = r.readInt64();
      break;
    case BSON_TYPE_DOUBLE:
      *v = r.readDouble();
      break;
    default:
      *v = r.readRaw();
      break;
  }
  return {};
}

// --- encoders ---

Status ObjectIDEncodeValue(const EncodeContext&, ValueWriter& w, Source s) {
  // ObjectID turns the message into the 12 bytes written, which the header describes as its first
  // 12 bytes zero-filled.
  const auto* id = present<ptypes::ObjectId>(s);
  if (!id) return wrongSource("ObjectIDEncodeValue", "objectid.ObjectId", s);
  return w.writeObjectId(ptypes::ObjectID(id));
}

Status CBoolEncodeValue(const EncodeContext&, ValueWriter& w, Source s) {
  const auto* b = present<ptypes::ConvertibleBoolean>(s);
  if (!b) return wrongSource("CBoolEncodeValue", "ConvertibleBoolean", s);
  // GetV reads the flag; an unset message writes false.
  return w.writeBool(ptypes::GetV(b));
}

Status StringEncodeValue(const EncodeContext&, ValueWriter& w, Source s) {
  const auto* v = present<std::string>(s);
  if (!v) return wrongSource("StringEncodeValue", "string kind", s);
  return w.writeString(*v);
}

Status BooleanEncodeValue(const EncodeContext&, ValueWriter& w, Source s) {
  const auto* v = present<bool>(s);
  if (!v) return wrongSource("BooleanEncodeValue", "bool kind", s);
  return w.writeBool(*v);
}

// Each integer kind picks its BSON width at compile time; a null pointer or a non-integer source
// falls through to the shared wrongSource.
Status StandardIntEncodeValue(const EncodeContext&, ValueWriter& w, Source s) {
  return std::visit(
      [&](const auto* p) -> Status {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        if constexpr (kSigned<T> || kUnsigned<T>) {
          if (p) {
            // int8, int16, uint8, uint16 and int32 all fit in a 32-bit integer.
            if constexpr (sizeof(T) < 4 || std::is_same_v<T, int32_t>) {
              return w.writeInt32(static_cast<int32_t>(*p));
            } else if constexpr (std::is_same_v<T, uint64_t>) {
              // Values above INT64_MAX, such as 2^63, would turn negative if cast, so they fail
              // with kCannotEncode.
              if (*p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return Error(fmt::format("{} overflows int64", *p), ErrorDomain::Own, kCannotEncode);
              }
              return w.writeInt64(static_cast<int64_t>(*p));
            } else {
              // int64 and uint32, whose largest value is 4294967295, fit int64 unchanged.
              return w.writeInt64(static_cast<int64_t>(*p));
            }
          }
        }
        return wrongSource("IntEncodeValue", "int8, int16, int32, int64, uint8, uint16, uint32, uint64", s);
      },
      s);
}

Status StandardFloatEncodeValue(const EncodeContext&, ValueWriter& w, Source s) {
  const auto* v = present<double>(s);
  if (!v) return wrongSource("FloatEncodeValue", "float64", s);
  return w.writeDouble(*v);
}

Status StandardValueEncodeValue(const EncodeContext&, ValueWriter& w, Source s) {
  const auto* v = present<Value>(s);
  if (!v) return wrongSource("ValueEncodeValue", "Value", s);
  // Each alternative writes back the BSON type it was read from, so a value read by
  // StandardValueDecodeValue writes back as the same element.
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return w.writeNull();
        if constexpr (std::is_same_v<T, ptypes::ObjectId>) return w.writeObjectId(ptypes::ObjectID(x));
        if constexpr (std::is_same_v<T, std::string>) return w.writeString(x);
        if constexpr (std::is_same_v<T, bool>) return w.writeBool(x);
        if constexpr (std::is_same_v<T, int32_t>) return w.writeInt32(x);
        if constexpr (std::is_same_v<T, int64_t>) return w.writeInt64(x);
        if constexpr (std::is_same_v<T, double>) return w.writeDouble(x);
        // A raw element is written back as it was read.
        if constexpr (std::is_same_v<T, RawValue>) return w.writeRaw(x);
      },
      *v);
}

// --- registry ---

Registry Registry::standard() {
  // Every slot starts empty; only the integer, double and Value kinds get codecs here, so the
  // ObjectId, ConvertibleBoolean, string and bool kinds have none.
  Registry r;
  setDecoders<int8_t, int16_t, int32_t, int64_t>(r, StandardIntDecodeValue);
  setDecoders<uint8_t, uint16_t, uint32_t, uint64_t>(r, StandardUintDecodeValue);
  r.setDecoder<double>(StandardFloatDecodeValue);
  r.setDecoder<Value>(StandardValueDecodeValue);
  setEncoders<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>(r, StandardIntEncodeValue);
  r.setEncoder<double>(StandardFloatEncodeValue);
  r.setEncoder<Value>(StandardValueEncodeValue);
  return r;
}

Status Registry::decode(const ValueReader& reader, Target target) const {
  // The slot for the alternative's index; an empty one fails with kWrongTarget instead of calling
  // a null function pointer.
  const Decoder d = decoders_[target.index()];
  if (!d) return Error(fmt::format("no decoder found for {}", kindName(target)), ErrorDomain::Own, kWrongTarget);
  // The decoder gets this registry as its context.
  return d(DecodeContext{this}, reader, target);
}

Status Registry::encode(ValueWriter& writer, Source source) const {
  const Encoder e = encoders_[source.index()];
  if (!e) return Error(fmt::format("no encoder found for {}", kindName(source)), ErrorDomain::Own, kWrongTarget);
  return e(EncodeContext{this}, writer, source);
}

Result<Value> Registry::decodeValue(const ValueReader& reader) const {
  // Decodes into a fresh Value through whatever decoder this registry holds for the Value kind,
  // passing on its failure.
  Value v;
  TRY(decode(reader, &v));
  return v;
}

const Registry& standardRegistry() {
  // Built once, on the first call, and kept for the program's lifetime.
  static const Registry r = Registry::standard();
  return r;
}

const Registry& registry() {
  // Starts from the standard codecs and replaces the integer decoders with the package's, so the
  // text "42" reads into an int8 here but fails in the standard registry; the float and Value
  // codecs stay the standard ones.
  static const Registry r = [] {
    Registry r = Registry::standard();
    r.setDecoder<ptypes::ObjectId>(ObjectIDDecodeValue);
    r.setEncoder<ptypes::ObjectId>(ObjectIDEncodeValue);
    r.setDecoder<ptypes::ConvertibleBoolean>(CBoolDecodeValue);
    r.setEncoder<ptypes::ConvertibleBoolean>(CBoolEncodeValue);
    r.setDecoder<std::string>(StringDecodeValue);
    r.setEncoder<std::string>(StringEncodeValue);
    r.setDecoder<bool>(BooleanDecodeValue);
    r.setEncoder<bool>(BooleanEncodeValue);
    setDecoders<int8_t, int16_t, int32_t, int64_t>(r, IntDecodeValue);
    setDecoders<uint8_t, uint16_t, uint32_t, uint64_t>(r, UintDecodeValue);
    return r;
  }();
  return r;
}

}  // namespace tessor::db
