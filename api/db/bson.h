#pragma once
// BSON documents for keeping the service's records in a document database, over libbson: a
// document read from bytes, a reader of one of its values, a writer of one value into a document
// being built, and the value a reader gives when no target type is asked for.

#include <bson/bson.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/ptypes/ptypes.h"
#include "base/result.h"

namespace tessor::db {

// Codes (ErrorDomain::Own) of the failures a caller may act on.
inline constexpr int kCannotDecode = 1;  // the value's BSON type or content does not fit the target
inline constexpr int kWrongTarget = 2;   // a codec was handed a target or source not of its type
inline constexpr int kDamaged = 3;       // bytes that are not a BSON document
inline constexpr int kCannotEncode = 4;  // a value BSON cannot hold, or a document past its size limit

// The conventional name of a BSON type: "double", "string", "32-bit integer", ...
std::string_view typeName(bson_type_t type);

// A value of any BSON type other than those the type map names, kept as it was read: a document
// of one element under the empty key.
struct RawValue {
  bson_type_t type = BSON_TYPE_EOD;
  std::string element;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

// A value read without a target type: null, object id, string, boolean, 32- and 64-bit integer,
// double, or any other type as a RawValue.
using Value = std::variant<std::monostate, ptypes::ObjectId, std::string, bool, int32_t, int64_t, double, RawValue>;

// One value of a document; valid while the document lives.
class ValueReader {
 public:
  explicit ValueReader(const bson_iter_t& it) : it_(it) {}
  bson_type_t type() const { return bson_iter_type(&it_); }
  std::string_view key() const { return {bson_iter_key(&it_), bson_iter_key_len(&it_)}; }
  double readDouble() const { return bson_iter_double(&it_); }
  std::string_view readString() const;
  bool readBool() const { return bson_iter_bool(&it_); }
  int32_t readInt32() const { return bson_iter_int32(&it_); }
  int64_t readInt64() const { return bson_iter_int64(&it_); }
  // Milliseconds since the Unix epoch.
  int64_t readDateTime() const { return bson_iter_date_time(&it_); }
  ptypes::ObjectIdBytes readObjectId() const;
  RawValue readRaw() const;
  // The bytes of an embedded document (or array); empty for any other type.
  std::string readDocumentBytes() const;

 private:
  bson_iter_t it_;
};

class Document {
 public:
  // Checks the outer framing (length, terminator) of the bytes.
  static Result<Document> fromBytes(std::string bytes);

  const std::string& bytes() const { return bytes_; }
  // Each element in order, until `fn` fails; fails when an element is damaged (an embedded
  // document's own framing included; its elements are checked when it is read in turn).
  Status forEach(const std::function<Status(const ValueReader&)>& fn) const;
  // The first element under `key`, or nothing (also when a damaged element comes first).
  std::optional<ValueReader> find(std::string_view key) const;

 private:
  explicit Document(std::string bytes) : bytes_(std::move(bytes)) {}
  bool init(bson_iter_t* it) const;

  std::string bytes_;
};

// A document being written; each writer() adds one element.
class DocumentWriter {
 public:
  DocumentWriter() { bson_init(&doc_); }
  ~DocumentWriter() { bson_destroy(&doc_); }
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  std::string bytes() const { return std::string(reinterpret_cast<const char*>(bson_get_data(&doc_)), doc_.len); }
  bson_t* raw() { return &doc_; }
  const bson_t* raw() const { return &doc_; }

 private:
  bson_t doc_;
};

// Writes one value under its key; a second write fails.
class ValueWriter {
 public:
  ValueWriter(DocumentWriter& doc, std::string key) : doc_(doc.raw()), key_(std::move(key)) {}
  Status writeDouble(double v);
  Status writeString(std::string_view v);
  Status writeBool(bool v);
  Status writeInt32(int32_t v);
  Status writeInt64(int64_t v);
  Status writeObjectId(const ptypes::ObjectIdBytes& v);
  Status writeDateTime(int64_t msSinceEpoch);
  Status writeNull();
  Status writeDocument(const DocumentWriter& child);
  Status writeRaw(const RawValue& v);

 private:
  Status wrote(bool ok);
  Status check() const;

  bson_t* doc_;
  std::string key_;
  bool written_ = false;
};

}  // namespace tessor::db
