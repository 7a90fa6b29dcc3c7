/*
 * Converts protobuf records to and from JSON through reflection, and copies same-named fields
 * between record types. Writing walks messageToJson, fieldToJson and valueToJson, which recurse
 * into sub-messages. Reading walks messageFromJson, fieldFromJson and valueFromJson in the same
 * way. ObjectId fields travel as hex text, ConvertibleBoolean fields as plain booleans and bytes
 * fields as base64. Other sub-messages become nested objects keyed by proto field name. The first
 * error stops the walk and is returned, so the message being read can be left partly filled.
 * playlistItemFromTrack uses copyFieldsByName to build an item from a track.
 */
#include "api/records/records.h"

#include <cmath>
#include <limits>

#include "api/ptypes/ptypes.h"

namespace tessor::records {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The base64 alphabet, in which a character's position is its 6-bit value. The encoder indexes
// into it and the decoder searches it.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 bytes become 4 characters, and a short tail is padded with '='. For example, "ab" gives
// "YWI=" and "a" gives "YQ==".
std::string base64Encode(std::string_view in) {
  std::string out;
  // This is the exact output size: 4 bytes give (6 / 3) * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The loop takes only whole 3-byte groups. The 1- or 2-byte remainder is handled below.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16 | uint32_t{static_cast<uint8_t>(in[i + 1])} << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (i + 1 < in.size()) v |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    // A one-byte tail gets two '=' and a two-byte tail gets one.
    out.push_back(i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  // The text must come in whole 4-character groups. Empty text is valid and decodes to no bytes.
  if (in.size() % 4 != 0) return Error("invalid base64 text");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      int d;
      // '=' is accepted only at position 2 or 3 of the last group. Once a pad is seen, any later
      // non-'=' finds no match and fails, so "YQ=A" is rejected. "Y===" fails too, because '=' at
      // position 1 is not in the alphabet.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        d = 0;
      } else {
        // The search covers only the 64 alphabet characters, so a NUL byte never matches the
        // string's terminator.
        const char* p = pad ? nullptr : std::char_traits<char>::find(kBase64, 64, c);
        if (!p) return Error("invalid base64 text");
        d = static_cast<int>(p - kBase64);
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // The pad count decides how many bytes the group yields: 3 for none, 2 for one and 1 for two.
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<char>(v));
  }
  return out;
}

// Special types are recognised by descriptor identity, not by name.
bool isObjectId(const FieldDescriptor* f) { return f->message_type() == ptypes::ObjectId::descriptor(); }
bool isCBool(const FieldDescriptor* f) { return f->message_type() == ptypes::ConvertibleBoolean::descriptor(); }
// Synthetic oneofs for proto3 optional fields do not count, so such fields are written even when
// unset.
bool inRealOneof(const FieldDescriptor* f) { return f->real_containing_oneof() != nullptr; }

Result<Json> messageToJson(const Message& m);

// One value of a field: the singular value, or element `index` of a repeated field.
Result<Json> valueToJson(const Message& m, const FieldDescriptor* f, int index) {
  // Produces one JSON value per call: the singular value, or element `index` of a repeated field.
  // fieldToJson calls it once per element, and again for each map key and value.
  const Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      // 64-bit integers are written as JSON numbers, not as quoted text.
      return Json(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::CPPTYPE_INT64:
      return Json(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return Json(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return Json(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const double v = f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE
                           ? (rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f))
                           : (rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      // JSON has no NaN or infinity, so one such value fails the whole conversion.
      if (!std::isfinite(v)) return Error(fmt::format("{}: {} has no JSON form", f->name(), v));
      return Json(v);
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      return Json(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their number, not their name, and putInteger<int> reads them back the
      // same way.
      return Json(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      if (f->type() == FieldDescriptor::TYPE_BYTES) return Json(base64Encode(s));
      return Json(std::move(s));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // An unset singular sub-message is written as null. fieldFromJson turns null back into a
      // cleared field.
      if (!rep && !r->HasField(m, f)) return Json(nullptr);
      const Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      // The static_casts are sound because the descriptor matched. A record's id is therefore
      // written as hex text rather than as an object.
      if (isObjectId(f)) return Json(ptypes::Hex(static_cast<const ptypes::ObjectId*>(&sub)));
      if (isCBool(f)) return Json(ptypes::GetV(static_cast<const ptypes::ConvertibleBoolean*>(&sub)));
      return messageToJson(sub);
    }
  }
  return Error(fmt::format("{}: unsupported field type", f->name()));
}

Result<Json> fieldToJson(const Message& m, const FieldDescriptor* f) {
  if (!f->is_repeated()) return valueToJson(m, f, 0);
  const Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  // A map is stored as repeated entry messages and is written as one JSON object.
  if (f->is_map()) {
    const FieldDescriptor* keyField = f->message_type()->map_key();
    const FieldDescriptor* valueField = f->message_type()->map_value();
    Json obj = Json::object();
    for (int i = 0; i < n; ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      ASSIGN_OR_RETURN(auto key, valueToJson(entry, keyField, 0));
      ASSIGN_OR_RETURN(auto value, valueToJson(entry, valueField, 0));
      // JSON object keys are text, so integer or boolean keys use their JSON form: key 5 becomes
      // "5".
      obj[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(value);
    }
    return obj;
  }
  Json arr = Json::array();
  for (int i = 0; i < n; ++i) {
    ASSIGN_OR_RETURN(auto v, valueToJson(m, f, i));
    arr.push_back(std::move(v));
  }
  return arr;
}

Result<Json> messageToJson(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  Json obj = Json::object();
  // Fields come in declaration order. Proto3 scalars without presence are written even at their
  // default, so every such field appears.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Only the set member of a oneof is written.
    if (inRealOneof(f) && !m.GetReflection()->HasField(m, f)) continue;
    ASSIGN_OR_RETURN(auto v, fieldToJson(m, f));
    obj[f->name()] = std::move(v);
  }
  return obj;
}

Error mismatch(const FieldDescriptor* f, std::string_view expected, const Json& got) {
  // The JSON text is cut to 40 characters to keep the message short.
  return Error(fmt::format("cannot read {} into {}: expected {}, got {}", got.type_name(), f->full_name(), expected,
                           dumpJson(got).substr(0, 40)));
}

template <typename T>
Result<T> readInteger(const FieldDescriptor* f, const Json& v) {
  // Non-negative integers report as unsigned, so only the maximum is checked. Negatives take the
  // integer branch, which also requires a signed T. So 3000000000 fails for int32, -1 fails for
  // uint32, and 1.5 fails for both.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
    if (std::numeric_limits<T>::is_signed && s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        s <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(s);
    }
  }
  return mismatch(f, fmt::format("an integer that fits {}", f->type_name()), v);
}

template <typename T, typename Put>
Status putInteger(Message& m, const FieldDescriptor* f, const Json& v, Put add, Put set) {
  // The range is checked before anything is written, so a rejected value leaves the field
  // untouched.
  ASSIGN_OR_RETURN(auto x, readInteger<T>(f, v));
  const Reflection* r = m.GetReflection();
  (r->*(f->is_repeated() ? add : set))(&m, f, x);
  return {};
}

Status messageFromJson(Message& m, const Json& j);

// Adds (repeated) or sets (singular) one value of field `f` from `v`.
Status valueFromJson(Message& m, const FieldDescriptor* f, const Json& v) {
  // Writes one value per call: it adds to a repeated field or sets a singular one. fieldFromJson
  // calls it once per array element and map key.
  const Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return putInteger<int32_t>(m, f, v, &Reflection::AddInt32, &Reflection::SetInt32);
    case FieldDescriptor::CPPTYPE_INT64:
      return putInteger<int64_t>(m, f, v, &Reflection::AddInt64, &Reflection::SetInt64);
    case FieldDescriptor::CPPTYPE_UINT32:
      return putInteger<uint32_t>(m, f, v, &Reflection::AddUInt32, &Reflection::SetUInt32);
    case FieldDescriptor::CPPTYPE_UINT64:
      return putInteger<uint64_t>(m, f, v, &Reflection::AddUInt64, &Reflection::SetUInt64);
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums need a JSON number; their names are not accepted.
      return putInteger<int>(m, f, v, &Reflection::AddEnumValue, &Reflection::SetEnumValue);
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Any JSON number is accepted, integers included. Float fields are narrowed by static_cast.
      if (!v.is_number()) return mismatch(f, "a number", v);
      const auto x = v.get<double>();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
      } else {
        rep ? r->AddFloat(&m, f, static_cast<float>(x)) : r->SetFloat(&m, f, static_cast<float>(x));
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) return mismatch(f, "true or false", v);
      rep ? r->AddBool(&m, f, v.get<bool>()) : r->SetBool(&m, f, v.get<bool>());
      return {};
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return mismatch(f, "a string", v);
      std::string s = v.get<std::string>();
      // Bytes fields expect base64 text. A decoding error is wrapped with the field's full name.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        auto b = base64Decode(s);
        if (!b.ok()) return Error::wrap(fmt::format("cannot read {}", f->full_name()), b.error());
        s = std::move(*b);
      }
      rep ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // A singular sub-message is merged into: fields missing from the JSON keep their values. A
      // repeated field gets a new element instead.
      Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      Status s;
      if (isObjectId(f)) {
        // The special types get the JSON text back. "abcd" arrives with its quotes, which
        // UnmarshalJSON strips, and true arrives as "true", one of the accepted words.
        s = ptypes::UnmarshalJSON(*static_cast<ptypes::ObjectId*>(sub), dumpJson(v));
      } else if (isCBool(f)) {
        s = ptypes::UnmarshalJSON(*static_cast<ptypes::ConvertibleBoolean*>(sub), dumpJson(v));
      } else {
        s = messageFromJson(*sub, v);
      }
      if (!s.ok()) return Error::wrap(fmt::format("cannot read {}", f->full_name()), s.error());
      return {};
    }
  }
  return Error(fmt::format("{}: unsupported field type", f->full_name()));
}

Status fieldFromJson(Message& m, const FieldDescriptor* f, const Json& v) {
  const Reflection* r = m.GetReflection();
  if (v.is_null()) {
    // null unsets a message or list; a scalar keeps its value.
    if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) r->ClearField(&m, f);
    return {};
  }
  if (!f->is_repeated()) return valueFromJson(m, f, v);
  // Clearing first makes a JSON array or object replace the list instead of extending it.
  r->ClearField(&m, f);
  if (f->is_map()) {
    if (!v.is_object()) return mismatch(f, "an object", v);
    const FieldDescriptor* keyField = f->message_type()->map_key();
    const FieldDescriptor* valueField = f->message_type()->map_value();
    for (const auto& [key, value] : v.items()) {
      Message* entry = r->AddMessage(&m, f);
      // Keys of string-keyed maps are used as they are; other keys are parsed, so "7" becomes 7.
      // Text that does not parse gives a discarded value, which valueFromJson then rejects as a
      // mismatch.
      Json k = keyField->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? Json(key) : Json::parse(key, nullptr, false);
      TRY(valueFromJson(*entry, keyField, k));
      // The map value goes through fieldFromJson, so a null value leaves the entry's value at its
      // default.
      TRY(fieldFromJson(*entry, valueField, value));
    }
    return {};
  }
  if (!v.is_array()) return mismatch(f, "an array", v);
  for (const auto& e : v) {
    // A null element is an error in a scalar list, but adds an empty message in a message list.
    if (e.is_null() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return mismatch(f, "a value", e);
    if (e.is_null()) {
      r->AddMessage(&m, f);
      continue;
    }
    TRY(valueFromJson(m, f, e));
  }
  return {};
}

Status messageFromJson(Message& m, const Json& j) {
  if (!j.is_object())
    return Error(
        fmt::format("cannot read {} into {}: expected an object", j.type_name(), m.GetDescriptor()->full_name()));
  const Descriptor* d = m.GetDescriptor();
  for (const auto& [name, value] : j.items()) {
    const FieldDescriptor* f = d->FindFieldByName(name);
    // Keys with no field of exactly that proto name are skipped.
    if (!f) continue;
    TRY(fieldFromJson(m, f, value));
  }
  return {};
}

// sameType has already matched the two fields, so one read accessor and one write accessor of the
// same kind serve both. `index` is used only for repeated fields.
void copyValue(const Message& from, const FieldDescriptor* f, Message& to, const FieldDescriptor* t, int index) {
  const Reflection* r = from.GetReflection();
  const Reflection* w = to.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
// Expands to one case per scalar type, pairing GetRepeated with Add or Get with Set.
#define TESSOR_COPY(CPP, Name)                                    \
  case FieldDescriptor::CPP:                                      \
    if (rep) {                                                    \
      w->Add##Name(&to, t, r->GetRepeated##Name(from, f, index)); \
    } else {                                                      \
      w->Set##Name(&to, t, r->Get##Name(from, f));                \
    }                                                             \
    return;
    TESSOR_COPY(CPPTYPE_INT32, Int32)
    TESSOR_COPY(CPPTYPE_INT64, Int64)
    TESSOR_COPY(CPPTYPE_UINT32, UInt32)
    TESSOR_COPY(CPPTYPE_UINT64, UInt64)
    TESSOR_COPY(CPPTYPE_DOUBLE, Double)
    TESSOR_COPY(CPPTYPE_FLOAT, Float)
    TESSOR_COPY(CPPTYPE_BOOL, Bool)
    TESSOR_COPY(CPPTYPE_ENUM, EnumValue)
    TESSOR_COPY(CPPTYPE_STRING, String)
#undef TESSOR_COPY
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (rep) {
        // CopyFrom replaces the target element or sub-message as a whole instead of merging into
        // it.
        w->AddMessage(&to, t)->CopyFrom(r->GetRepeatedMessage(from, f, index));
      } else {
        w->MutableMessage(&to, t)->CopyFrom(r->GetMessage(from, f));
      }
      return;
  }
}

bool sameType(const FieldDescriptor* a, const FieldDescriptor* b) {
  // Comparing type() rather than cpp_type() keeps string and bytes apart, as well as int32 and
  // sint32. Messages and enums must also share the same descriptor.
  return a->type() == b->type() && a->is_repeated() == b->is_repeated() &&
         (a->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || a->message_type() == b->message_type()) &&
         (a->cpp_type() != FieldDescriptor::CPPTYPE_ENUM || a->enum_type() == b->enum_type());
}

}  // namespace

Result<Json> toJson(const Message& record) { return messageToJson(record); }

Result<std::string> marshalJson(const Message& record) {
  ASSIGN_OR_RETURN(auto j, messageToJson(record));
  return dumpJson(j);
}

Status fromJson(Message& record, const Json& json) { return messageFromJson(record, json); }

Status unmarshalJson(Message& record, std::string_view text) {
  // Parsing does not throw; invalid text gives a discarded value instead.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON text");
  return messageFromJson(record, j);
}

void copyFieldsByName(const Message& from, Message& to) {
  const Descriptor* src = from.GetDescriptor();
  const Descriptor* dst = to.GetDescriptor();
  const Reflection* r = from.GetReflection();
  for (int i = 0; i < src->field_count(); ++i) {
    const FieldDescriptor* f = src->field(i);
    // A source field is copied only when the target has a field of the same name and the same
    // type; any other source field is skipped.
    const FieldDescriptor* t = dst->FindFieldByName(f->name());
    if (!t || !sameType(f, t)) continue;
    if (f->is_repeated()) {
      // The repeated target is cleared first, so the source list replaces it.
      to.GetReflection()->ClearField(&to, t);
      for (int k = 0; k < r->FieldSize(from, f); ++k) copyValue(from, f, to, t, k);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || inRealOneof(f)) {
      if (r->HasField(from, f)) {
        copyValue(from, f, to, t, 0);
      } else if (!inRealOneof(t)) {
        to.GetReflection()->ClearField(&to, t);
      }
    } else {
      // Plain scalars are always copied, default values included, so they overwrite the target.
      copyValue(from, f, to, t, 0);
    }
  }
}

::api::v1::PlaylistItem playlistItemFromTrack(const ::api::v1::Track& track) {
  ::api::v1::PlaylistItem item;
  // Only fields the item shares with the track by name and type are filled; the item's other
  // fields stay at their defaults.
  copyFieldsByName(track, item);
  return item;
}

}  // namespace tessor::records
