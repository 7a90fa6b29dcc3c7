/*
 * Tests the codecs against values written by libbson itself. Each Bson helper appends one value
 * under the key "v", OneValue wraps it as a Document and hands out a reader, and table rows pair a
 * value and a target with the wanted outcome, which expectOutcome checks by error code and message
 * fragment. Targets start from a sentinel, so a row shows both what a success stores and that a
 * failure leaves the target alone. Further tests cover the encoders, both registries, the
 * byte-for-byte round trip of untyped values, Document's refusal of malformed bytes and
 * ValueWriter's one-write rule.
 */
#include "api/db/codecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "testing/assert.h"

// Values compare by their bytes in these tests.
namespace rarezadozad::protobuf {
// Two ObjectIds are equal when their id bytes are; EXPECT_EQ on ObjectIds and on Values holding
// one compares through this.
inline bool operator==(const ObjectId& a, const ObjectId& b) { return a.id() == b.id(); }
}  // namespace rarezadozad::protobuf

namespace tessor::db {
namespace {

// One BSON value, appended with libbson itself under the key "v".
struct Bson {
  // Names the row in SCOPED_TRACE output, such as "double 0.500000", since std::to_string prints
  // six decimals.
  std::string label;
  // Takes the builder as void* and casts it back inside each helper.
  std::function<void(void*)> append;  // a bson_t*
};

// Each helper captures its value by copy, so a row's Bson stays usable after the helper returns.
Bson dbl(double d) {
  return {"double " + std::to_string(d), [d](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_append_double(b, "v", 1, d);
          }};
}
Bson str(std::string s) {
  return {"string \"" + s + "\"", [s](void* p) {
            auto* b = static_cast<bson_t*>(p);
            // The length is passed explicitly, so a string with an embedded NUL is appended whole.
            bson_append_utf8(b, "v", 1, s.data(), static_cast<int>(s.size()));
          }};
}
Bson boolean(bool v) {
  return {v ? "true" : "false", [v](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_append_bool(b, "v", 1, v);
          }};
}
Bson i32(int32_t v) {
  return {"int32 " + std::to_string(v), [v](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_append_int32(b, "v", 1, v);
          }};
}
Bson i64(int64_t v) {
  return {"int64 " + std::to_string(v), [v](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_append_int64(b, "v", 1, v);
          }};
}
Bson null() {
  return {"null", [](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_append_null(b, "v", 1);
          }};
}
// The twelve bytes count up from first, so oid(1) holds bytes 1 to 12, the id the ObjectId test
// expects.
Bson oid(uint8_t first) {
  return {"oid", [first](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_oid_t o;
            for (uint8_t i = 0; i < 12; ++i) o.bytes[i] = static_cast<uint8_t>(first + i);
            bson_append_oid(b, "v", 1, &o);
          }};
}
// The argument is milliseconds; the tests use it only as a type outside the type map.
Bson datetime(int64_t ms) {
  return {"datetime", [ms](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_append_date_time(b, "v", 1, ms);
          }};
}
// An embedded document holding one int32, which the type map keeps raw.
Bson subdocument() {
  return {"document", [](void* p) {
            auto* b = static_cast<bson_t*>(p);
            bson_t child;
            bson_append_document_begin(b, "v", 1, &child);
            bson_append_int32(&child, "x", 1, 1);
            bson_append_document_end(b, &child);
          }};
}
Bson binary() {
  return {"binary", [](void* p) {
            auto* b = static_cast<bson_t*>(p);
            const uint8_t bytes[] = {1, 2, 3};
            bson_append_binary(b, "v", 1, BSON_SUBTYPE_BINARY, bytes, 3);
          }};
}

// The document {"v": value}; the reader of its one value lives as long as the document.
struct OneValue {
  // The builder lives on the stack and is destroyed once its bytes have been copied into the
  // Document, which the test owns from then on.
  explicit OneValue(const Bson& v) {
    bson_t b;
    bson_init(&b);
    v.append(static_cast<void*>(&b));
    // fromBytes is dereferenced without a check; every helper above writes a well-formed document.
    doc = std::make_unique<Document>(
        *Document::fromBytes(std::string(reinterpret_cast<const char*>(bson_get_data(&b)), b.len)));
    bson_destroy(&b);
  }
  // find is dereferenced without a check, since every document here has the key "v".
  ValueReader reader() const { return *doc->find("v"); }
  std::unique_ptr<Document> doc;
};

// The codecs under test ignore their context; these exist only to fill the parameter.
const DecodeContext kDc{&registry()};
const EncodeContext kEc{&registry()};

// What a decoding should end in: a value, or an error with its code and a part of its text.
struct Want {
  // When true, code and text are not looked at.
  bool ok = true;
  int code = 0;
  // Matched as a substring of the message, not the whole of it.
  std::string text;
};
Want fails(int code, std::string text) { return {false, code, std::move(text)}; }

void expectOutcome(const Status& s, const Want& want) {
  if (want.ok) {
    EXPECT_OK(s);
    return;
  }
  // An ASSERT inside a helper returns only from the helper, so the calling test goes on with its
  // other rows.
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorDomain::Own, want.code)) << s.error().message();
  EXPECT_NE(s.error().message().find(want.text), std::string::npos) << s.error().message();
}

TEST(CBoolDecodeValue, ReadsEveryTypeAsAFlag) {
  struct Row {
    Bson value;
    bool want;
  };
  // Non-strings of other types, such as int32 1, are false even when their value would read as
  // true.
  const Row rows[] = {
      {str("true"), false}, {str("yes"), true},    {str("y"), true},        {str("1"), true},  {str("Yes"), false},
      {str("no"), false},   {str(""), false},      {dbl(0.5), true},        {dbl(NAN), false}, {dbl(-1), false},
      {dbl(0), false},      {boolean(true), true}, {boolean(false), false}, {null(), false},   {i32(1), false},
      {i64(1), false},      {oid(1), false},       {datetime(5), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.label);
    OneValue v(row.value);
    // The target starts as the opposite of the wanted value, so each row shows the decoder
    // overwrote it.
    ptypes::ConvertibleBoolean b = ptypes::CBoolProto(!row.want);
    ASSERT_OK(CBoolDecodeValue(kDc, v.reader(), &b));
    EXPECT_EQ(b.v(), row.want);
  }
}

TEST(CBoolDecodeValue, RefusesATargetNotOfItsType) {
  OneValue v(boolean(true));
  bool plain = false;
  expectOutcome(CBoolDecodeValue(kDc, v.reader(), &plain), fails(kWrongTarget, "CBoolDecodeValue"));
  // A null pointer of the right type is refused too, and its message says "null".
  expectOutcome(CBoolDecodeValue(kDc, v.reader(), static_cast<ptypes::ConvertibleBoolean*>(nullptr)),
                fails(kWrongTarget, "null ConvertibleBoolean"));
}

TEST(ObjectIDDecodeValue, ReadsObjectIdsOnly) {
  struct Row {
    Bson value;
    Want want;
  };
  const Row rows[] = {
      {oid(1), {}},
      {str("0102030405060708090a0b0c"), fails(kCannotDecode, "cannot decode string into an objectid.ObjectId")},
      {null(), fails(kCannotDecode, "cannot decode null into an objectid.ObjectId")},
      {binary(), fails(kCannotDecode, "cannot decode binary into an objectid.ObjectId")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.label);
    OneValue v(row.value);
    ptypes::ObjectId id;
    // The id starts as "old", so failing rows show the target left untouched.
    id.set_id("old");
    expectOutcome(ObjectIDDecodeValue(kDc, v.reader(), &id), row.want);
    // The object id of oid(1) is its 12 bytes, stored raw, not as hex text.
    EXPECT_EQ(id.id(), row.want.ok ? std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c") : "old");
  }
  OneValue v(oid(1));
  std::string wrong;
  expectOutcome(ObjectIDDecodeValue(kDc, v.reader(), &wrong), fails(kWrongTarget, "ObjectIDDecodeValue"));
}

TEST(StringDecodeValue, ReadsStringsAndNull) {
  struct Row {
    Bson value;
    Target target;
    Want want;
    std::string text;
  };
  // One string and one bool shared by all rows; s is reset before each row so each row's expected
  // text stands alone.
  std::string s;
  bool b = false;
  const Row rows[] = {
      {str("abc"), &s, {}, "abc"},
      {str(std::string("a\0b", 3)), &s, {}, std::string("a\0b", 3)},
      {null(), &s, {}, ""},
      {i32(1), &s, fails(kCannotDecode, "cannot decode 32-bit integer into a string type"), "before"},
      {boolean(true), &s, fails(kCannotDecode, "cannot decode boolean into a string type"), "before"},
      {str("abc"), &b, fails(kWrongTarget, "StringDecodeValue"), "before"},
      // The value is read before the target is looked at.
      {i32(1), &b, fails(kCannotDecode, "cannot decode 32-bit integer into a string type"), "before"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.label);
    // Reset before each row, so "before" in a row means the decoder left the target unchanged.
    s = "before";
    OneValue v(row.value);
    expectOutcome(StringDecodeValue(kDc, v.reader(), row.target), row.want);
    EXPECT_EQ(s, row.text);
  }
}

TEST(BooleanDecodeValue, ReadsBooleansAndNull) {
  struct Row {
    Bson value;
    Want want;
    bool flag;
  };
  const Row rows[] = {
      {boolean(true), {}, true},
      {boolean(false), {}, false},
      {null(), {}, false},
      {i32(1), fails(kCannotDecode, "cannot decode 32-bit integer into a boolean type"), true},
      {str("true"), fails(kCannotDecode, "cannot decode string into a boolean type"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.label);
    // Starts true, so the null row shows the decoder writes false and the failing rows that it
    // writes nothing.
    bool flag = true;
    OneValue v(row.value);
    expectOutcome(BooleanDecodeValue(kDc, v.reader(), &flag), row.want);
    EXPECT_EQ(flag, row.flag);
  }
  OneValue v(boolean(true));
  std::string wrong;
  expectOutcome(BooleanDecodeValue(kDc, v.reader(), &wrong), fails(kWrongTarget, "BooleanDecodeValue"));
}

// An integer target of any width, and the value it holds afterwards.
struct IntSlot {
  // Every field starts at 99, which a decoder storing a value replaces, so "99" in a row means
  // untouched.
  int8_t i8 = 99;
  int16_t i16 = 99;
  int32_t i32 = 99;
  int64_t i64 = 99;
  uint8_t u8 = 99;
  uint16_t u16 = 99;
  uint32_t u32 = 99;
  uint64_t u64 = 99;
  // The target for any kind name not listed, so rows can aim a decoder at a string.
  std::string text = "untouched";
  Target of(std::string_view kind) {
    if (kind == "int8") return &i8;
    if (kind == "int16") return &i16;
    if (kind == "int32") return &i32;
    if (kind == "int64") return &i64;
    if (kind == "uint8") return &u8;
    if (kind == "uint16") return &u16;
    if (kind == "uint32") return &u32;
    if (kind == "uint64") return &u64;
    // Unknown kinds map to the string target, used by the wrong-target rows.
    return &text;
  }
  // The value as text, so one column serves signed and unsigned kinds.
  std::string value(std::string_view kind) const {
    if (kind == "int8") return std::to_string(i8);
    if (kind == "int16") return std::to_string(i16);
    if (kind == "int32") return std::to_string(i32);
    if (kind == "int64") return std::to_string(i64);
    if (kind == "uint8") return std::to_string(u8);
    if (kind == "uint16") return std::to_string(u16);
    if (kind == "uint32") return std::to_string(u32);
    if (kind == "uint64") return std::to_string(u64);
    return text;
  }
};

struct IntRow {
  Bson value;
  const char* kind;
  Want want;
  const char* result;  // the target's value afterwards ("99" untouched)
};

// A fresh slot per row, so earlier rows never leak into later ones.
void runIntRows(Decoder decode, const std::vector<IntRow>& rows) {
  for (const IntRow& row : rows) {
    SCOPED_TRACE(row.value.label + " into " + row.kind);
    IntSlot slot;
    OneValue v(row.value);
    expectOutcome(decode(kDc, v.reader(), slot.of(row.kind)), row.want);
    EXPECT_EQ(slot.value(row.kind), row.result);
  }
}

TEST(IntDecodeValue, StandardIntegersThenDecimalText) {
  runIntRows(
      IntDecodeValue,
      {
          {str("42"), "int64", {}, "42"},
          {str("-7"), "int64", {}, "-7"},
          {str("+5"), "int8", {}, "5"},
          {str("-0"), "int16", {}, "0"},
          {str("007"), "int32", {}, "7"},
          {null(), "int32", {}, "0"},
          {i32(5), "int8", {}, "5"},
          {i32(-128), "int8", {}, "-128"},
          {i64(int64_t{1} << 40), "int64", {}, "1099511627776"},
          {dbl(3.0), "int16", {}, "3"},
          {dbl(-2.0), "int64", {}, "-2"},
          {boolean(true), "int32", {}, "1"},
          {str("127"), "int8", {}, "127"},
          {str("9223372036854775807"), "int64", {}, "9223372036854775807"},
          {str("-9223372036854775808"), "int64", {}, "-9223372036854775808"},
          // Text that is no decimal integer reads as 0, whatever the target held.
          {str("4x"), "int64", {}, "0"},
          {str(""), "int64", {}, "0"},
          {str("-"), "int8", {}, "0"},
          {str("+-1"), "int16", {}, "0"},
          {str(" 1"), "int64", {}, "0"},
          {str("1 "), "int32", {}, "0"},
          {str("1_000"), "int64", {}, "0"},
          {str("0x10"), "int64", {}, "0"},
          {str("1.0"), "int64", {}, "0"},
          {str("99999999999999999999x"), "int64", {}, "0"},
          // A number past int64 reads as the nearer limit.
          {str("9223372036854775808"), "int64", {}, "9223372036854775807"},
          {str("-9223372036854775809"), "int64", {}, "-9223372036854775808"},
          {str("99999999999999999999999"), "int64", {}, "9223372036854775807"},
          {str("-99999999999999999999999"), "int64", {}, "-9223372036854775808"},
          // The value is cut to the target's width.
          {str("300"), "int8", {}, "44"},
          {str("-129"), "int8", {}, "127"},
          {str("65535"), "int16", {}, "-1"},
          {str("2147483648"), "int32", {}, "-2147483648"},
          {str("99999999999999999999999"), "int8", {}, "-1"},
          {str("-99999999999999999999999"), "int32", {}, "0"},
          // What neither step takes names the BSON type met.
          {i64(int64_t{1} << 40), "int32", fails(kCannotDecode, "cannot decode 64-bit integer into a int type"), "99"},
          {i32(128), "int8", fails(kCannotDecode, "cannot decode 32-bit integer into a int type"), "99"},
          {dbl(2.5), "int64", fails(kCannotDecode, "cannot decode double into a int type"), "99"},
          {dbl(NAN), "int64", fails(kCannotDecode, "cannot decode double into a int type"), "99"},
          {dbl(9223372036854775808.0), "int64", fails(kCannotDecode, "cannot decode double into a int type"), "99"},
          {oid(1), "int64", fails(kCannotDecode, "cannot decode ObjectId into a int type"), "99"},
          {datetime(5), "int64", fails(kCannotDecode, "cannot decode UTC datetime into a int type"), "99"},
          {binary(), "string", fails(kCannotDecode, "cannot decode binary into a int type"), "untouched"},
          // Targets not of its kinds, text that is no number too.
          {str("42"), "uint8", fails(kWrongTarget, "IntDecodeValue can only decode valid int8"), "99"},
          {str("4x"), "string", fails(kWrongTarget, "IntDecodeValue"), "untouched"},
          {null(), "string", fails(kWrongTarget, "IntDecodeValue"), "untouched"},
      });
}

TEST(UintDecodeValue, StandardIntegersThenDecimalText) {
  // The same two steps for unsigned targets: the standard decoding takes whole numbers within
  // range, the text step reads any string in the signed 64-bit range.
  runIntRows(UintDecodeValue,
             {
                 {str("42"), "uint64", {}, "42"},
                 {str("+42"), "uint16", {}, "42"},
                 {str("-0"), "uint32", {}, "0"},
                 {str("255"), "uint8", {}, "255"},
                 {str("9223372036854775807"), "uint64", {}, "9223372036854775807"},
                 {null(), "uint16", {}, "0"},
                 {i32(7), "uint8", {}, "7"},
                 {i64(4000000000), "uint32", {}, "4000000000"},
                 {dbl(3.0), "uint32", {}, "3"},
                 {dbl(18446744073709549568.0), "uint64", {}, "18446744073709549568"},
                 {boolean(true), "uint64", {}, "1"},
                 // Text that is no decimal integer reads as 0.
                 {str("seven"), "uint64", {}, "0"},
                 {str(""), "uint8", {}, "0"},
                 {str(" 7"), "uint32", {}, "0"},
                 {str("0x10"), "uint64", {}, "0"},
                 {str("184467440737095516150x"), "uint64", {}, "0"},
                 // The text is read in the signed 64-bit range, so a number past int64 reads as
                 // its nearer limit, the top of the uint64 range as well.
                 {str("9223372036854775808"), "uint64", {}, "9223372036854775807"},
                 {str("18446744073709551615"), "uint64", {}, "9223372036854775807"},
                 {str("-9223372036854775809"), "uint64", {}, "9223372036854775808"},
                 // The value is cut to the target's width, a negative one as its two's complement.
                 {str("-7"), "uint64", {}, "18446744073709551609"},
                 {str("-1"), "uint8", {}, "255"},
                 {str("-1"), "uint32", {}, "4294967295"},
                 {str("256"), "uint8", {}, "0"},
                 {str("65537"), "uint16", {}, "1"},
                 {str("4294967296"), "uint32", {}, "0"},
                 {str("99999999999999999999999"), "uint16", {}, "65535"},
                 // What neither step takes names the BSON type met.
                 {i32(-1), "uint32", fails(kCannotDecode, "cannot decode 32-bit integer into a uint type"), "99"},
                 {i32(256), "uint8", fails(kCannotDecode, "cannot decode 32-bit integer into a uint type"), "99"},
                 {dbl(-1.0), "uint32", fails(kCannotDecode, "cannot decode double into a uint type"), "99"},
                 {binary(), "uint64", fails(kCannotDecode, "cannot decode binary into a uint type"), "99"},
                 {str("1"), "int64", fails(kWrongTarget, "UintDecodeValue can only decode valid uint8"), "99"},
                 {str("x"), "string", fails(kWrongTarget, "UintDecodeValue"), "untouched"},
             });
}

// The id is padded with zero bytes or cut to exactly twelve, whatever its length.
TEST(ObjectIDEncodeValue, WritesTwelveBytesZeroFilled) {
  struct Row {
    std::string id;
    std::string want;
  };
  const Row rows[] = {
      {"\x01\x02\x03\x04", std::string("\x01\x02\x03\x04\0\0\0\0\0\0\0\0", 12)},
      {"", std::string(12, '\0')},
      {"abcdefghijklmn", "abcdefghijkl"},
  };
  for (const Row& row : rows) {
    ptypes::ObjectId id;
    id.set_id(row.id);
    DocumentWriter doc;
    // Writes "_id" into the document, which is then read back to see the stored bytes.
    ValueWriter w(doc, "_id");
    ASSERT_OK(ObjectIDEncodeValue(kEc, w, &id));
    auto read = Document::fromBytes(doc.bytes());
    ASSERT_OK(read);
    const auto v = read->find("_id");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->type(), BSON_TYPE_OID);
    const auto bytes = v->readObjectId();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 12), row.want);
  }
}

// The value one encoder writes under "v", read back untyped.
Result<Value> encoded(Encoder e, Source s) {
  DocumentWriter doc;
  ValueWriter w(doc, "v");
  TRY(e(kEc, w, s));
  // A read failure is passed on as well, so got is an error whenever any step fails.
  ASSIGN_OR_RETURN(Document read, Document::fromBytes(doc.bytes()));
  return registry().decodeValue(*read.find("v"));
}

TEST(Encoders, WriteTheirTypeAndRefuseOthers) {
  // The unset ConvertibleBoolean shows an empty message encodes as false.
  const auto yes = ptypes::CBoolProto(true);
  const ptypes::ConvertibleBoolean no;
  const std::string text("a\0b", 3);
  const bool flag = true;
  const int8_t small = -1;
  const uint16_t u16 = 65535;
  const uint32_t u32 = 4000000000;
  const int64_t big = int64_t{1} << 40;
  const uint64_t u64 = uint64_t{1} << 63;
  const uint64_t fitting = 5;
  struct Row {
    const char* name;
    Encoder encoder;
    Source source;
    Value want;
    Want outcome;
  };
  // int8 and uint16 come back as int32, uint32 and uint64 as int64, showing the width each kind is
  // written with.
  const Row rows[] = {
      {"cbool true", CBoolEncodeValue, &yes, true, {}},
      {"cbool unset", CBoolEncodeValue, &no, false, {}},
      {"string", StringEncodeValue, &text, text, {}},
      {"bool", BooleanEncodeValue, &flag, true, {}},
      {"int8", StandardIntEncodeValue, &small, int32_t{-1}, {}},
      {"uint16", StandardIntEncodeValue, &u16, int32_t{65535}, {}},
      {"uint32", StandardIntEncodeValue, &u32, int64_t{4000000000}, {}},
      {"int64", StandardIntEncodeValue, &big, big, {}},
      {"uint64", StandardIntEncodeValue, &fitting, int64_t{5}, {}},
      {"uint64 past int64",
       StandardIntEncodeValue,
       &u64,
       {},
       fails(kCannotEncode, "9223372036854775808 overflows int64")},
      {"cbool of a string", CBoolEncodeValue, &text, {}, fails(kWrongTarget, "CBoolEncodeValue")},
      {"string of a bool", StringEncodeValue, &flag, {}, fails(kWrongTarget, "StringEncodeValue")},
      {"bool of a string", BooleanEncodeValue, &text, {}, fails(kWrongTarget, "BooleanEncodeValue")},
      {"objectid of a bool", ObjectIDEncodeValue, &flag, {}, fails(kWrongTarget, "ObjectIDEncodeValue")},
      {"null cbool",
       CBoolEncodeValue,
       static_cast<const ptypes::ConvertibleBoolean*>(nullptr),
       {},
       fails(kWrongTarget, "null ConvertibleBoolean")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = encoded(row.encoder, row.source);
    // A failing row stops here, since its want is never compared.
    if (!row.outcome.ok) {
      ASSERT_FALSE(got.ok());
      expectOutcome(got.error(), row.outcome);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, row.want);
  }
}

TEST(Registry, PicksThePackagesCodecsOverTheStandardOnes) {
  OneValue text(str("42"));
  int8_t n = 0;
  // Through the package's IntDecodeValue the text "42" reads into an int8.
  ASSERT_OK(registry().decode(text.reader(), &n));
  EXPECT_EQ(n, 42);
  // The standard registry's integer decoder has no text step and refuses the string with
  // kCannotDecode.
  expectOutcome(Registry::standard().decode(text.reader(), &n), fails(kCannotDecode, "cannot decode string"));
  ptypes::ConvertibleBoolean b;
  // The standard registry has no ConvertibleBoolean decoder at all, so the lookup itself fails
  // with kWrongTarget.
  expectOutcome(Registry::standard().decode(text.reader(), &b), fails(kWrongTarget, "no decoder found for"));
  OneValue yes(str("yes"));
  ASSERT_OK(registry().decode(yes.reader(), &b));
  EXPECT_TRUE(b.v());

  DocumentWriter doc;
  // Only the first three bytes are given; the comparison below goes through ObjectID on both
  // sides.
  const auto id = ptypes::ObjectIDProto(ptypes::ObjectIdBytes{1, 2, 3});
  const auto flag = ptypes::CBoolProto(true);
  // Non-ASCII text checks the string codec writes and reads bytes unchanged.
  const std::string name = "Émile";
  const uint32_t count = 12;
  ValueWriter idW(doc, "_id"), flagW(doc, "isDeleted"), nameW(doc, "name"), countW(doc, "tracksCount");
  ASSERT_OK(registry().encode(idW, &id));
  ASSERT_OK(registry().encode(flagW, &flag));
  ASSERT_OK(registry().encode(nameW, &name));
  // A uint32 is written as a 64-bit integer and read back through UintDecodeValue's standard step.
  ASSERT_OK(registry().encode(countW, &count));
  auto read = Document::fromBytes(doc.bytes());
  ASSERT_OK(read);
  ptypes::ObjectId idBack;
  ptypes::ConvertibleBoolean flagBack;
  std::string nameBack;
  uint32_t countBack = 0;
  ASSERT_OK(registry().decode(*read->find("_id"), &idBack));
  ASSERT_OK(registry().decode(*read->find("isDeleted"), &flagBack));
  ASSERT_OK(registry().decode(*read->find("name"), &nameBack));
  ASSERT_OK(registry().decode(*read->find("tracksCount"), &countBack));
  EXPECT_EQ(ptypes::ObjectID(idBack), ptypes::ObjectID(id));
  EXPECT_TRUE(flagBack.v());
  EXPECT_EQ(nameBack, name);
  EXPECT_EQ(countBack, 12u);
}

TEST(Registry, UntypedValuesFollowTheTypeMap) {
  struct Row {
    Bson value;
    // Indexes follow the Value variant: null 0, object id 1, string 2, boolean 3, int32 4, int64
    // 5, double 6; every other type is 7, the raw value.
    size_t alternative;  // the Value alternative
  };
  const Row rows[] = {
      {null(), 0}, {oid(1), 1},   {str("x"), 2},    {boolean(true), 3}, {i32(1), 4},
      {i64(1), 5}, {dbl(1.5), 6}, {datetime(7), 7}, {subdocument(), 7}, {binary(), 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.label);
    OneValue v(row.value);
    auto got = registry().decodeValue(v.reader());
    ASSERT_OK(got);
    EXPECT_EQ(got->index(), row.alternative);
    // Written back, every value is the element it was read from.
    DocumentWriter doc;
    ValueWriter w(doc, "v");
    ASSERT_OK(registry().encode(w, &*got));
    // The document written from the decoded value equals the one read, byte for byte.
    EXPECT_EQ(doc.bytes(), v.doc->bytes());
  }
}

TEST(Registry, AnArrayWhoseKeysDoNotCountFromZeroComesBackAsItWas) {
  // {"v": [ "1": 5 ]}: libbson's own copy of such an array warns on standard error.
  const std::string inner(
      "\x0c\0\0\0\x10"
      "1\0\x05\0\0\0\0",
      12);
  const std::string outer = std::string("\x14\0\0\0\x04v\0", 7) + inner + std::string(1, '\0');
  auto doc = Document::fromBytes(outer);
  ASSERT_OK(doc);
  ::testing::internal::CaptureStderr();
  // The array is kept raw, so it is written back from its bytes without being rebuilt element by
  // element.
  auto v = registry().decodeValue(*doc->find("v"));
  ASSERT_OK(v);
  DocumentWriter out;
  ValueWriter w(out, "v");
  const Status written = registry().encode(w, &*v);
  // The captured text is read before any ASSERT, so an early return never leaves standard error
  // captured.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto* raw = std::get_if<RawValue>(&*v);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->type, BSON_TYPE_ARRAY);
  ASSERT_OK(written);
  // The whole document comes back unchanged, its array's key included.
  EXPECT_EQ(out.bytes(), outer);
}

TEST(Document, RefusesBytesThatAreNoDocument) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"empty", ""},
      {"short", std::string("\x05\0\0\0", 4)},
      {"length past the end", std::string("\x06\0\0\0\0", 5)},
      {"no terminator", std::string("\x05\0\0\0\x01", 5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each of these fails at fromBytes itself with kDamaged, before any element is read.
    auto d = Document::fromBytes(row.bytes);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().is(ErrorDomain::Own, kDamaged));
  }
  // The framing holds, an element does not: a string whose length runs past the document.
  const std::string bad("\x11\0\0\0\x02v\0\xff\0\0\0abc\0\0\0", 17);
  // Framing is checked at fromBytes, elements only when walked, so this document is accepted and
  // the damage shows during forEach.
  auto d = Document::fromBytes(bad);
  ASSERT_OK(d);
  const Status s = d->forEach([](const ValueReader&) { return Status::Ok(); });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(ErrorDomain::Own, kDamaged));
  // find refuses the damaged element too instead of giving a reader on it.
  EXPECT_FALSE(d->find("v").has_value());

  // libbson's iterator lets an embedded document or array through whose own length is below its
  // framing's 5 bytes; its bytes would overlap the next element's.
  const std::string shortNested[] = {
      std::string("\x0c\0\0\0\x04"
                  "a\0\0\0\0\0\0",
                  12),  // array of length 0
      std::string("\x10\0\0\0\x03"
                  "a\0\x04\0\0\0\x08"
                  "b\0\x01\0",
                  16),  // document of length 4
  };
  // fromBytes accepts both, since their framing holds; the short nested length is caught while
  // walking, with kDamaged.
  for (const std::string& bytes : shortNested) {
    auto doc = Document::fromBytes(bytes);
    ASSERT_OK(doc);
    const Status st = doc->forEach([](const ValueReader&) { return Status::Ok(); });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(ErrorDomain::Own, kDamaged));
    EXPECT_FALSE(doc->find("a").has_value());
  }
}

TEST(ValueWriter, WritesOneValueUnderAKeyWithoutNul) {
  DocumentWriter doc;
  ValueWriter w(doc, "k");
  ASSERT_OK(w.writeInt32(1));
  // A ValueWriter takes one value only; the second write fails and adds nothing.
  expectOutcome(w.writeInt32(2), fails(kCannotEncode, "written twice"));
  ValueWriter nul(doc, std::string("a\0b", 3));
  // A key holding a NUL is refused, since a BSON key ends at its first NUL.
  expectOutcome(nul.writeBool(true), fails(kCannotEncode, "NUL"));
  int n = 0;
  ASSERT_OK(Document::fromBytes(doc.bytes())->forEach([&](const ValueReader&) {
    ++n;
    return Status::Ok();
  }));
  // Only the first write reached the document; both failed writes left it as it was.
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace tessor::db
