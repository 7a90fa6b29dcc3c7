/*
 * Checks the plain-value forms of ObjectId and ConvertibleBoolean: hex, JSON, SQL and
 * record-mapper text, the 12-byte conversions, and the identifier generator's layout and thread
 * behaviour. Each test builds values with the helpers below and calls the free functions directly.
 * Cases that fail also check what the value holds afterwards, because the functions differ on that
 * point. UnmarshalJSON keeps the old value on a fault, while Scan and FromDB keep the bytes they
 * decoded before the fault.
 */
#include "api/ptypes/ptypes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/task.h"
#include "testing/assert.h"

namespace tessor::ptypes {
namespace {

// Sets the raw bytes without checking their length, so ids shorter or longer than 12 bytes can be
// built.
ObjectId idOf(std::string bytes) {
  ObjectId id;
  id.set_id(std::move(bytes));
  return id;
}

// Typed null pointers choose the pointer overloads. A bare nullptr would be ambiguous between the
// ObjectId and ConvertibleBoolean overloads.
constexpr const ObjectId* kNullId = nullptr;
constexpr const ConvertibleBoolean* kNullBool = nullptr;

// The explicit length of 12 is needed because the text contains \x00, which would end a C-string
// constructor early. The bytes also include 7f, 80 and ff, so both halves of the byte range are
// covered.
const std::string kTwelve("\x5f\x3a\x00\x01\xab\xcd\xef\x10\x20\x7f\x80\xff", 12);

TEST(ObjectId, HexAndJsonForms) {
  const ObjectId id = idOf(kTwelve);
  // Every byte gives exactly two digits, so 0x00 and 0x01 keep their leading zeros.
  EXPECT_EQ(Hex(&id), "5f3a0001abcdef10207f80ff");
  EXPECT_EQ(MarshalJSON(&id), "\"5f3a0001abcdef10207f80ff\"");
  EXPECT_EQ(GetId(&id), kTwelve);
  EXPECT_EQ(Hex(kNullId), "");
  EXPECT_EQ(GetId(kNullId), "");
  // A null id still marshals as the JSON empty string, not as JSON null.
  EXPECT_EQ(MarshalJSON(kNullId), "\"\"");
  const ObjectId empty;
  EXPECT_EQ(MarshalJSON(&empty), "\"\"");
}

TEST(ObjectId, UnmarshalJsonDecodesEitherCaseAndLeavesTheValueOnAFault) {
  ObjectId id;
  // Upper-case digits are accepted, and Hex writes them back in lower case.
  ASSERT_OK(UnmarshalJSON(id, "\"ABCDEF\""));
  EXPECT_EQ(id.id(), "\xab\xcd\xef");
  EXPECT_EQ(Hex(id), "abcdef");

  // "abc" has an odd digit count and "zz" is not hex. Once the quotes are stripped, null and 123
  // fail in the same way, one on its letters and one on its odd length.
  for (std::string_view bad : {"\"abc\"", "\"zz\"", "null", "123"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalJSON(id, bad).ok());
    // A failed UnmarshalJSON resets nothing, so the earlier bytes survive every bad input.
    EXPECT_EQ(Hex(id), "abcdef");
  }

  ASSERT_OK(UnmarshalJSON(id, "\"\""));  // empty, but not null
  EXPECT_EQ(id.id(), "");
  ASSERT_OK(UnmarshalJSON(id, "\"\"\"0a\"\""));  // every surrounding quote goes
  EXPECT_EQ(id.id(), "\x0a");
}

TEST(ObjectId, UnmarshalJsonDropsUnknownFields) {
  ObjectId id;
  // Field 1 "ab", then an unknown field 2 (varint 7).
  ASSERT_TRUE(
      id.ParseFromString(std::string("\x0a\x02"
                                     "ab"
                                     "\x10\x07",
                                     6)));
  // The unknown field survives parsing (6 bytes). The later check shows that UnmarshalJSON's reset
  // drops it, leaving only field 1 with the single byte 0x01.
  ASSERT_EQ(id.SerializeAsString().size(), 6u);
  ASSERT_OK(UnmarshalJSON(id, "\"01\""));
  EXPECT_EQ(id.SerializeAsString(), std::string("\x0a\x01\x01", 3));
}

TEST(ObjectId, FromHexKeepsTheBytesBeforeAFault) {
  struct Case {
    std::string_view text;
    std::string bytes;
    bool ok;
  };
  // "abc" keeps 0xab and then fails on the lone 'c'. "ab0g12" and "abcx" stop at the first bad
  // pair, so the pairs after it are never decoded.
  const Case cases[] = {
      {"", "", true},
      {"abcd", "\xab\xcd", true},
      {"ABCDEF", "\xab\xcd\xef", true},
      {"abc", "\xab", false},
      {"ab0g12", "\xab", false},
      {"abcx", "\xab", false},
      {"5f3a0001abcdef10207f80ff", kTwelve, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ObjectIDFromHex(c.text);
    EXPECT_EQ(r.id.id(), c.bytes);
    EXPECT_EQ(r.error.ok(), c.ok);
  }
  auto odd = ObjectIDFromHex("abc");
  // The odd-length error names the cause, and the bad-digit error quotes the offending character.
  EXPECT_NE(odd.error.error().message().find("odd"), std::string::npos);
  auto bad = ObjectIDFromHex("ab0g");
  EXPECT_NE(bad.error.error().message().find("'g'"), std::string::npos) << bad.error.error().message();
}

TEST(ObjectId, SqlAndRecordMapperForms) {
  ObjectId id = idOf("keep");
  EXPECT_OK(Scan(id, SqlValue(int64_t{5})));  // other kinds change nothing
  EXPECT_OK(Scan(id, SqlValue(SqlBytes{"ab"})));
  EXPECT_OK(Scan(id, SqlValue()));
  EXPECT_EQ(id.id(), "keep");
  // Only the text kind is decoded; "0102" becomes two bytes.
  EXPECT_OK(Scan(id, SqlValue(std::string("0102"))));
  EXPECT_EQ(id.id(), "\x01\x02");
  EXPECT_FALSE(Scan(id, SqlValue(std::string("01x2"))).ok());
  // Unlike UnmarshalJSON, Scan replaces the old bytes even on a fault: 0x01 is kept from before
  // "x2".
  EXPECT_EQ(id.id(), "\x01");

  // Value writes the current single byte back as hex text.
  EXPECT_EQ(std::get<std::string>(Value(&id)), "01");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Value(kNullId)));

  EXPECT_OK(FromDB(id, "a0b1"));
  EXPECT_EQ(id.id(), "\xa0\xb1");
  // FromDB behaves like Scan: "a0b" keeps 0xa0 and fails on the lone 'b'.
  EXPECT_FALSE(FromDB(id, "a0b").ok());
  EXPECT_EQ(id.id(), "\xa0");
  EXPECT_EQ(ToDB(&id), "a0");
  EXPECT_EQ(ToDB(kNullId), "");
}

TEST(ObjectId, ConversionToTwelveBytes) {
  // Five bytes are padded with seven zeros.
  const auto five = ObjectID(idOf("12345"));
  EXPECT_EQ(std::string(five.begin(), five.end()), std::string("12345\0\0\0\0\0\0\0", 12));
  // Thirteen bytes keep only their first twelve.
  const auto thirteen = ObjectID(idOf("abcdefghijklm"));
  EXPECT_EQ(std::string(thirteen.begin(), thirteen.end()), "abcdefghijkl");
  EXPECT_EQ(ObjectID(kNullId), ObjectIdBytes{});
  ObjectIdBytes raw;
  std::copy(kTwelve.begin(), kTwelve.end(), raw.begin());
  EXPECT_EQ(ObjectIDProto(raw).id(), kTwelve);
  // A 12-byte id round-trips through ObjectIDProto and ObjectID unchanged.
  EXPECT_EQ(ObjectID(ObjectIDProto(raw)), raw);
}

TEST(ConvertibleBoolean, JsonWords) {
  const std::pair<std::string_view, bool> good[] = {
      {"true", true},   {"1", true},  {"\"true\"", true},   {"\"YES\"", true}, {"\"y\"", true},
      {"false", false}, {"0", false}, {"\"false\"", false}, {"\"No\"", false}, {"\"n\"", false},
  };
  for (const auto& [raw, want] : good) {
    SCOPED_TRACE(raw);
    // Each case starts at the opposite value, so an accepted word has to actually change the flag.
    ConvertibleBoolean b = CBoolProto(!want);
    ASSERT_OK(UnmarshalJSON(b, raw));
    EXPECT_EQ(b.v(), want);
  }
  // "2" is not one of the words, "\"\"" is empty once its quotes are stripped, and null is not
  // accepted.
  for (std::string_view raw : {"2", "\"maybe\"", "\"\"", "null"}) {
    SCOPED_TRACE(raw);
    ConvertibleBoolean b = CBoolProto(true);
    auto s = UnmarshalJSON(b, raw);
    ASSERT_FALSE(s.ok());
    // The error quotes the raw input as given, quotes included.
    EXPECT_EQ(s.error().message(), fmt::format("boolean unmarshal error: invalid input ({})", raw));
    EXPECT_TRUE(b.v());
  }
  const auto t = CBoolProto(true);
  const auto f = CBoolProto(false);
  EXPECT_EQ(MarshalJSON(&t), "true");
  EXPECT_EQ(MarshalJSON(&f), "false");
  // A null flag marshals as false, not as JSON null.
  EXPECT_EQ(MarshalJSON(kNullBool), "false");
}

TEST(ConvertibleBoolean, SqlAndRecordMapperForms) {
  ConvertibleBoolean b;
  EXPECT_OK(Scan(b, SqlValue(int64_t{1})));
  EXPECT_TRUE(b.v());
  // Any integer other than 1 reads false.
  EXPECT_OK(Scan(b, SqlValue(int64_t{2})));
  EXPECT_FALSE(b.v());
  b.set_v(true);
  auto s = Scan(b, SqlValue(std::string("1")));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "can't scan string type into ConvertibleBoolean type");
  // The flag is cleared before the kind is checked, so a rejected string still turns true into
  // false.
  EXPECT_FALSE(b.v());
  // A SQL boolean is rejected as well; only the 64-bit integer kind is read.
  EXPECT_FALSE(Scan(b, SqlValue(true)).ok());
  EXPECT_FALSE(Scan(b, SqlValue()).ok());

  EXPECT_EQ(std::get<bool>(Value(kNullBool)), false);
  const auto t = CBoolProto(true);
  EXPECT_EQ(std::get<bool>(Value(&t)), true);

  EXPECT_EQ(ToDB(kNullBool), "n");
  EXPECT_EQ(ToDB(&t), "y");
  ConvertibleBoolean r;
  // Only the first byte matters, so "yes" sets the flag.
  FromDB(r, "yes");
  EXPECT_TRUE(r.v());
  FromDB(r, "n");  // only "y" changes anything
  EXPECT_TRUE(r.v());
  ConvertibleBoolean fresh;
  FromDB(fresh, "");
  EXPECT_FALSE(fresh.v());
  EXPECT_FALSE(CBool(kNullBool));
  EXPECT_TRUE(CBool(&t));
}

TEST(ObjectIdGenerator, LayoutAndCounter) {
  // The seconds are stored big-endian in bytes 0 to 3: 0x01020304 gives a[0] == 1 and a[3] == 4.
  const auto a = NewObjectIDAt(0x01020304);
  const auto b = NewObjectIDAt(0x01020304);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[3], 4);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 9, b.begin()));  // same second, same process
  // The counter is bytes 9 to 11, read big-endian.
  const auto counter = [](const ObjectIdBytes& id) { return uint32_t{id[9]} << 16 | uint32_t{id[10]} << 8 | id[11]; };
  // The mask makes the check hold when the 24-bit counter wraps from 0xffffff to 0.
  EXPECT_EQ(counter(b), (counter(a) + 1) & 0xffffff);

  const auto now = NewObjectID();
  const uint32_t seconds = uint32_t{now[0]} << 24 | uint32_t{now[1]} << 16 | uint32_t{now[2]} << 8 | now[3];
  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The five-second window allows for a slow run, and the seconds can never be ahead of the wall
  // clock.
  EXPECT_LE(static_cast<int64_t>(seconds), wall);
  EXPECT_GE(static_cast<int64_t>(seconds), wall - 5);
  // Bytes 4 to 8 are the per-process random part, the same in every id this process makes.
  EXPECT_TRUE(std::equal(now.begin() + 4, now.begin() + 9, a.begin() + 4));
}

// All 16000 ids share the same second and random part, so they can be distinct only through the
// counter. 16000 is far below the counter's 2^24 values.
TEST(ObjectIdGenerator, ConcurrentCallersGetDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<ObjectIdBytes>> made(kThreads);
  std::vector<Task> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own vector, so the test needs no lock of its own.
    threads.emplace_back("id-maker", [&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewObjectIDAt(42));
    });
  }
  // Every thread is joined before `made` is read.
  for (auto& t : threads) t.join();
  std::set<ObjectIdBytes> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tessor::ptypes
