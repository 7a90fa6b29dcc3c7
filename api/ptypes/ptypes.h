#pragma once
// The two value types of the service API's records and their plain-value forms.
//
// ObjectId: a byte string, 12 bytes for every identifier this system makes (Unix seconds, five
// random bytes per process, a counter), written as 24 lower-case hex digits.
// ConvertibleBoolean: a flag in a message of its own, so a record can tell "not set" from false.
//
// Operations that take a pointer treat nullptr as the null value (a field that holds no
// message). Reset, String and Descriptor are the generated Clear(), ShortDebugString() and
// descriptor().

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "ptypes/cbool/cbool.pb.h"
#include "ptypes/objectid/objectid.pb.h"

namespace tessor::ptypes {

using ObjectId = ::rarezadozad::protobuf::ObjectId;
using ConvertibleBoolean = ::rarezadozad::protobuf::ConvertibleBoolean;

// A 12-byte object identifier, as the generator makes it.
using ObjectIdBytes = std::array<uint8_t, 12>;

// A SQL column value: null, integer, real, boolean, text or bytes.
struct SqlBytes {
  std::string data;
  friend bool operator==(const SqlBytes&, const SqlBytes&) = default;
};
using SqlValue = std::variant<std::monostate, int64_t, double, bool, std::string, SqlBytes>;
// The name of a SQL value's kind: "null", "int64", "float64", "bool", "string" or "bytes".
std::string_view sqlTypeName(const SqlValue& v);

// --- ObjectId ---

// Two lower-case hex digits per byte of id; empty for a null ObjectId.
std::string Hex(const ObjectId* id);
inline std::string Hex(const ObjectId& id) { return Hex(&id); }
std::string GetId(const ObjectId* id);
// A JSON string of Hex's text ("" for a null ObjectId).
std::string MarshalJSON(const ObjectId* id);
// `raw` is the JSON text of one value. Every leading and trailing double quote is dropped and
// the rest decoded as hex; on a fault the ObjectId keeps its content, else it is reset and holds
// the decoded bytes.
Status UnmarshalJSON(ObjectId& id, std::string_view raw);
// A text value is decoded as hex, keeping the bytes decoded before a fault; any other kind
// changes nothing.
Status Scan(ObjectId& id, const SqlValue& value);
// Hex's text; SQL null for a null ObjectId.
SqlValue Value(const ObjectId* id);
// The record mapper's bytes are hex text; the bytes decoded before a fault are kept.
Status FromDB(ObjectId& id, std::string_view bytes);
// Hex's text as bytes; none for a null ObjectId.
std::string ToDB(const ObjectId* id);

// --- ConvertibleBoolean ---

bool GetV(const ConvertibleBoolean* b);
// true or false (false for a null one).
std::string MarshalJSON(const ConvertibleBoolean* b);
// Quotes dropped and lower-cased: "0", "n", "no", "false" read false; "1", "y", "yes", "true"
// read true; anything else fails and leaves the value unchanged.
Status UnmarshalJSON(ConvertibleBoolean& b, std::string_view raw);
// Only a 64-bit integer is accepted (true when it is 1); the flag is set false first.
Status Scan(ConvertibleBoolean& b, const SqlValue& value);
SqlValue Value(const ConvertibleBoolean* b);
// A first byte "y" sets the flag; anything else leaves it as it was. Never fails.
void FromDB(ConvertibleBoolean& b, std::string_view bytes);
// "y" when present and true, else "n".
std::string ToDB(const ConvertibleBoolean* b);

// --- conversions ---

struct HexObjectId {
  ObjectId id;   // the bytes decoded before the first fault
  Status error;  // the decoder's error, if any
};
// Decodes hex digits of either case. The length is not checked.
HexObjectId ObjectIDFromHex(std::string_view text);
ObjectId ObjectIDProto(const ObjectIdBytes& id);
// The first 12 bytes of id, zero-padded; twelve zero bytes for a null ObjectId.
ObjectIdBytes ObjectID(const ObjectId* id);
inline ObjectIdBytes ObjectID(const ObjectId& id) { return ObjectID(&id); }
ConvertibleBoolean CBoolProto(bool v);
bool CBool(const ConvertibleBoolean* b);

// --- identifier generator ---

// A new identifier: the current Unix time, the process's random part and the next counter value.
// Safe to call from any thread.
ObjectIdBytes NewObjectID();
// The same at a given time (tests).
ObjectIdBytes NewObjectIDAt(uint32_t unixSeconds);

// The hex decoder behind the functions above: the bytes decoded before the first fault, and the
// fault.
std::string decodeHex(std::string_view text, Status* error);
std::string encodeHex(std::string_view bytes);

}  // namespace tessor::ptypes
