#include "api/db/bson.h"

#include <cstring>

namespace tessor::db {
namespace {

// The bytes of the iterator's value: from past its key's NUL to the next element. Raw values are
// copied as bytes rather than through bson_append_iter, which refuses (with a warning on
// standard error) an array whose first key is not "0".
std::string_view valueBytes(const bson_iter_t& it) {
  const uint32_t start = it.key + bson_iter_key_len(&it) + 1;
  return {reinterpret_cast<const char*>(it.raw) + start, it.next_off - start};
}

// A document of one element.
std::string frameElement(uint8_t type, std::string_view key, std::string_view value) {
  const uint32_t size = static_cast<uint32_t>(4 + 1 + key.size() + 1 + value.size() + 1);
  std::string out;
  out.reserve(size);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
  out.push_back(static_cast<char>(type));
  out.append(key);
  out.push_back('\0');
  out.append(value);
  out.push_back('\0');
  return out;
}

// libbson's iterator checks an embedded document's (or array's, or scope's) length only against
// the bytes left, not its framing: a length below 5 passes and the element's bytes overlap the
// next. Such an element makes the document damaged.
bool nestedFramingHolds(const bson_iter_t& it) {
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOCUMENT:
      bson_iter_document(&it, &length, &data);
      break;
    case BSON_TYPE_ARRAY:
      bson_iter_array(&it, &length, &data);
      break;
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t codeLength = 0;
      bson_iter_codewscope(&it, &codeLength, &length, &data);
      break;
    }
    default:
      return true;
  }
  bson_t nested;
  return data && bson_init_static(&nested, data, length) && data + length <= it.raw + it.next_off;
}

}  // namespace

std::string_view typeName(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "ObjectId";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "DBPointer";
    case BSON_TYPE_CODE:
      return "JavaScript code";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "JavaScript code with scope";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "max key";
    case BSON_TYPE_MINKEY:
      return "min key";
    case BSON_TYPE_EOD:
      break;
  }
  return "invalid";
}

// --- reading ---

std::string_view ValueReader::readString() const {
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it_, &length);
  return text ? std::string_view(text, length) : std::string_view();
}

ptypes::ObjectIdBytes ValueReader::readObjectId() const {
  ptypes::ObjectIdBytes out{};
  if (const bson_oid_t* oid = bson_iter_oid(&it_)) std::memcpy(out.data(), oid->bytes, out.size());
  return out;
}

RawValue ValueReader::readRaw() const {
  return RawValue{type(), frameElement(static_cast<uint8_t>(type()), "", valueBytes(it_))};
}

std::string ValueReader::readDocumentBytes() const {
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  if (type() == BSON_TYPE_DOCUMENT) bson_iter_document(&it_, &length, &data);
  if (type() == BSON_TYPE_ARRAY) bson_iter_array(&it_, &length, &data);
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

Result<Document> Document::fromBytes(std::string bytes) {
  Document d(std::move(bytes));
  bson_iter_t it;
  if (!d.init(&it)) {
    return Error("not a BSON document: its length or terminator does not match its size", ErrorDomain::Own, kDamaged);
  }
  return d;
}

bool Document::init(bson_iter_t* it) const {
  return bson_iter_init_from_data(it, reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
}

Status Document::forEach(const std::function<Status(const ValueReader&)>& fn) const {
  bson_iter_t it;
  if (!init(&it)) return Error("not a BSON document", ErrorDomain::Own, kDamaged);
  while (bson_iter_next(&it)) {
    if (!nestedFramingHolds(it)) {
      return Error(fmt::format("damaged BSON document: bad element at offset {}", it.off), ErrorDomain::Own, kDamaged);
    }
    TRY(fn(ValueReader(it)));
  }
  if (it.err_off != 0) {
    return Error(fmt::format("damaged BSON document: bad element at offset {}", it.err_off), ErrorDomain::Own,
                 kDamaged);
  }
  return {};
}

std::optional<ValueReader> Document::find(std::string_view key) const {
  bson_iter_t it;
  if (!init(&it)) return std::nullopt;
  while (bson_iter_next(&it)) {
    if (!nestedFramingHolds(it)) return std::nullopt;
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) == key) return ValueReader(it);
  }
  return std::nullopt;
}

// --- writing ---

Status ValueWriter::check() const {
  if (written_) return Error(fmt::format("value {:?} written twice", key_), ErrorDomain::Own, kCannotEncode);
  if (key_.find('\0') != std::string::npos) {
    return Error(fmt::format("key {:?} holds a NUL byte", key_), ErrorDomain::Own, kCannotEncode);
  }
  return {};
}

Status ValueWriter::wrote(bool ok) {
  if (!ok) {
    return Error(fmt::format("could not write {:?}: the document would pass the BSON size limit", key_),
                 ErrorDomain::Own, kCannotEncode);
  }
  written_ = true;
  return {};
}

Status ValueWriter::writeDouble(double v) {
  TRY(check());
  return wrote(bson_append_double(doc_, key_.data(), static_cast<int>(key_.size()), v));
}

Status ValueWriter::writeString(std::string_view v) {
  TRY(check());
  if (v.size() >= INT32_MAX) return wrote(false);
  return wrote(
      bson_append_utf8(doc_, key_.data(), static_cast<int>(key_.size()), v.data(), static_cast<int>(v.size())));
}

Status ValueWriter::writeBool(bool v) {
  TRY(check());
  return wrote(bson_append_bool(doc_, key_.data(), static_cast<int>(key_.size()), v));
}

Status ValueWriter::writeInt32(int32_t v) {
  TRY(check());
  return wrote(bson_append_int32(doc_, key_.data(), static_cast<int>(key_.size()), v));
}

Status ValueWriter::writeInt64(int64_t v) {
  TRY(check());
  return wrote(bson_append_int64(doc_, key_.data(), static_cast<int>(key_.size()), v));
}

Status ValueWriter::writeObjectId(const ptypes::ObjectIdBytes& v) {
  TRY(check());
  bson_oid_t oid;
  std::memcpy(oid.bytes, v.data(), v.size());
  return wrote(bson_append_oid(doc_, key_.data(), static_cast<int>(key_.size()), &oid));
}

Status ValueWriter::writeDateTime(int64_t msSinceEpoch) {
  TRY(check());
  return wrote(bson_append_date_time(doc_, key_.data(), static_cast<int>(key_.size()), msSinceEpoch));
}

Status ValueWriter::writeNull() {
  TRY(check());
  return wrote(bson_append_null(doc_, key_.data(), static_cast<int>(key_.size())));
}

Status ValueWriter::writeDocument(const DocumentWriter& child) {
  TRY(check());
  return wrote(bson_append_document(doc_, key_.data(), static_cast<int>(key_.size()), child.raw()));
}

Status ValueWriter::writeRaw(const RawValue& v) {
  TRY(check());
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(v.element.data()), v.element.size()) ||
      !bson_iter_next(&it) || bson_iter_type(&it) != v.type) {
    return Error("not a raw BSON value", ErrorDomain::Own, kCannotEncode);
  }
  const std::string_view value = valueBytes(it);
  if (value.size() > INT32_MAX - key_.size() - 7) return wrote(false);
  const std::string element = frameElement(static_cast<uint8_t>(v.type), key_, value);
  bson_t one;
  if (!bson_init_static(&one, reinterpret_cast<const uint8_t*>(element.data()), element.size())) {
    return Error("not a raw BSON value", ErrorDomain::Own, kCannotEncode);
  }
  return wrote(bson_concat(doc_, &one));
}

}  // namespace tessor::db
