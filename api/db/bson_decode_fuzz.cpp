// libFuzzer target: any bytes either are refused as a document or read element by element into
// every target kind without a fault, a string into every integer width alike; a document read
// whole comes back byte for byte when its untyped values are written again (libbson writes a
// regular expression's options sorted and only the known ones, so a document holding one need
// only come back the same the second time).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/db/codecs.h"

namespace {

using namespace tessor;
using namespace tessor::db;

constexpr int kMaxDepth = 16;

void intoEveryKind(const ValueReader& r) {
  ptypes::ObjectId id;
  ptypes::ConvertibleBoolean b;
  std::string s;
  bool flag = false;
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  Value v;
  const Target targets[] = {&id, &b, &s, &flag, &i8, &i16, &i32, &i64, &u8, &u16, &u32, &u64, &d, &v};
  for (const Target& t : targets) {
    for (const Registry* reg : {&registry(), &standardRegistry()}) {
      const Status st = reg->decode(r, t);
      if (!st.ok() && st.error().message().empty()) std::abort();
    }
  }
  // Every decoder against every kind, not only the one the registry picks.
  for (const Decoder dec : {ObjectIDDecodeValue, CBoolDecodeValue, StringDecodeValue, BooleanDecodeValue,
                            IntDecodeValue, UintDecodeValue}) {
    for (const Target& t : targets) (void)dec(DecodeContext{&registry()}, r, t);
  }
  // Any text reads into every integer width, each the 64-bit reading cut to that width.
  if (r.type() == BSON_TYPE_UTF8) {
    const DecodeContext dc{&registry()};
    for (const Target& t : {Target(&i8), Target(&i16), Target(&i32), Target(&i64)}) {
      if (!IntDecodeValue(dc, r, t).ok()) std::abort();
    }
    for (const Target& t : {Target(&u8), Target(&u16), Target(&u32), Target(&u64)}) {
      if (!UintDecodeValue(dc, r, t).ok()) std::abort();
    }
    const auto bits = static_cast<uint64_t>(i64);
    if (i8 != static_cast<int8_t>(bits) || i16 != static_cast<int16_t>(bits) || i32 != static_cast<int32_t>(bits) ||
        u8 != static_cast<uint8_t>(bits) || u16 != static_cast<uint16_t>(bits) || u32 != static_cast<uint32_t>(bits) ||
        u64 != bits) {
      std::abort();
    }
  }
}

// Reads the document; true when every element was read.
bool readDocument(const std::string& bytes, int depth, std::string* rewritten, bool* regex = nullptr) {
  auto doc = Document::fromBytes(bytes);
  if (!doc.ok()) return false;
  DocumentWriter out;
  const Status st = doc->forEach([&](const ValueReader& r) -> Status {
    intoEveryKind(r);
    if (regex && r.type() == BSON_TYPE_REGEX) *regex = true;
    auto v = registry().decodeValue(r);
    if (!v.ok()) std::abort();  // the type map takes every type
    if (const auto* raw = std::get_if<RawValue>(&*v)) {
      if (depth < kMaxDepth && (raw->type == BSON_TYPE_DOCUMENT || raw->type == BSON_TYPE_ARRAY)) {
        (void)readDocument(r.readDocumentBytes(), depth + 1, nullptr);
      }
    }
    // An untyped value read from a document always writes back (the copy is no larger).
    ValueWriter w(out, std::string(r.key()));
    if (!registry().encode(w, &*v).ok()) std::abort();
    return Status::Ok();
  });
  if (!st.ok()) return false;
  if (rewritten) *rewritten = out.bytes();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string rewritten;
  bool regex = false;
  if (!readDocument(input, 0, &rewritten, &regex)) return 0;
  if (!regex) {
    if (rewritten != input) std::abort();
    return 0;
  }
  std::string again;
  if (!readDocument(rewritten, 0, &again) || again != rewritten) std::abort();
  return 0;
}
