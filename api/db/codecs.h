#pragma once
// The codecs that read BSON values into the records' field types and write them back, and the
// registry that picks one by the target's or source's type.
//
// The standard registry decodes and encodes integers of every width, doubles and untyped values
// (the type map: object id, string, boolean, 32- and 64-bit integer, double, null; any other type
// kept raw). The package's registry adds the codecs of ObjectId and ConvertibleBoolean and its own
// text, boolean and integer decoders, which read what older documents hold:
// - ObjectIDDecodeValue: an object id only.
// - CBoolDecodeValue never fails on a value: a double is true when above 0, a string exactly for
//   "1", "y" and "yes", a boolean is itself, null and every other type false.
// - StringDecodeValue, BooleanDecodeValue: a string (boolean) or null (empty, false).
// - IntDecodeValue, UintDecodeValue: what the standard decoding takes (32- and 64-bit integers and
//   whole doubles within the target's range, a boolean as 0 or 1, null as 0), else a string as
//   a decimal integer with an optional sign: 0 when it is no such number, the nearer limit of
//   int64 beyond that range, and stored cut to the target's width (so "300" is 44 in an int8
//   and "-1" 255 in a uint8).
// A target or source that is null or not of the codec's type fails with kWrongTarget, and a value
// that does not fit with kCannotDecode, its message naming the BSON type met. The text, boolean
// and integer decoders look at the value's type first, though: unless the value is null or a
// string (a boolean for BooleanDecodeValue), a wrong target fails with kCannotDecode too.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "api/db/bson.h"

namespace tessor::db {

// Where a decoder puts the value. int64_t is also the machine word here.
using Target = std::variant<ptypes::ObjectId*, ptypes::ConvertibleBoolean*, std::string*, bool*, int8_t*, int16_t*,
                            int32_t*, int64_t*, uint8_t*, uint16_t*, uint32_t*, uint64_t*, double*, Value*>;
using Source = std::variant<const ptypes::ObjectId*, const ptypes::ConvertibleBoolean*, const std::string*, const bool*,
                            const int8_t*, const int16_t*, const int32_t*, const int64_t*, const uint8_t*,
                            const uint16_t*, const uint32_t*, const uint64_t*, const double*, const Value*>;
inline constexpr size_t kKinds = std::variant_size_v<Target>;
static_assert(std::variant_size_v<Source> == kKinds);

// The name of a target's or source's type, "null int8" for a null pointer.
std::string kindName(const Target& t);
std::string kindName(const Source& s);

class Registry;
struct DecodeContext {
  const Registry* registry = nullptr;
};
struct EncodeContext {
  const Registry* registry = nullptr;
};

using Decoder = Status (*)(const DecodeContext&, const ValueReader&, Target);
using Encoder = Status (*)(const EncodeContext&, ValueWriter&, Source);

Status ObjectIDDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status CBoolDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status StringDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status BooleanDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status IntDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status UintDecodeValue(const DecodeContext&, const ValueReader&, Target);

// Writes the object id of the value's first 12 bytes, zero-filled.
Status ObjectIDEncodeValue(const EncodeContext&, ValueWriter&, Source);
Status CBoolEncodeValue(const EncodeContext&, ValueWriter&, Source);
Status StringEncodeValue(const EncodeContext&, ValueWriter&, Source);
Status BooleanEncodeValue(const EncodeContext&, ValueWriter&, Source);

// The standard codecs the package's ones build on.
Status StandardIntDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status StandardUintDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status StandardFloatDecodeValue(const DecodeContext&, const ValueReader&, Target);
Status StandardValueDecodeValue(const DecodeContext&, const ValueReader&, Target);
// int8 to int32 and uint8, uint16 as a 32-bit integer; int64, uint32 and uint64 as a 64-bit one
// (a uint64 past the signed range fails).
Status StandardIntEncodeValue(const EncodeContext&, ValueWriter&, Source);
Status StandardFloatEncodeValue(const EncodeContext&, ValueWriter&, Source);
Status StandardValueEncodeValue(const EncodeContext&, ValueWriter&, Source);

class Registry {
 public:
  // The standard codecs alone.
  static Registry standard();

  template <typename T>
  void setDecoder(Decoder d) {
    decoders_[Target(static_cast<T*>(nullptr)).index()] = d;
  }
  template <typename T>
  void setEncoder(Encoder e) {
    encoders_[Source(static_cast<const T*>(nullptr)).index()] = e;
  }

  // By the target's (source's) type; fails when the registry has no codec for it.
  Status decode(const ValueReader& reader, Target target) const;
  Status encode(ValueWriter& writer, Source source) const;
  // The type map's value.
  Result<Value> decodeValue(const ValueReader& reader) const;

 private:
  std::array<Decoder, kKinds> decoders_{};
  std::array<Encoder, kKinds> encoders_{};
};

// The package's registry: the standard one with the codecs above added; and the standard one
// alone. Both built on first use.
const Registry& registry();
const Registry& standardRegistry();

}  // namespace tessor::db
