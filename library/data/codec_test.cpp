#include "library/data/codec.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "cloud/account/account.h"
#include "library/data/account_record.h"
#include "library/data/records.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using namespace std::string_literals;

TimePoint at(int64_t sec, int64_t nsec = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(sec) + nanoseconds(nsec)));
}

std::string timeBytes(TimePoint t) {
  mp::Writer w;
  w.time(t);
  return w.take();
}

TEST(Codec, TimestampTakesTheSmallestForm) {
  struct Case {
    TimePoint t;
    std::string bytes;
  } cases[] = {
      {at(1), "\xd6\xff\x00\x00\x00\x01"s},
      {at(0xffffffffLL), "\xd6\xff\xff\xff\xff\xff"s},
      // 64-bit: nanoseconds in the upper 30 bits, seconds in the lower 34.
      {at(1, 5), "\xd7\xff\x00\x00\x00\x14\x00\x00\x00\x01"s},
      {at(0x100000000LL), "\xd7\xff\x00\x00\x00\x01\x00\x00\x00\x00"s},
      // 96-bit: before 1970 (and from 2514 on, which the clock cannot hold).
      {at(-1), "\xc7\x0c\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"s},
      {at(-1, 500000000), "\xc7\x0c\xff\x1d\xcd\x65\x00\xff\xff\xff\xff\xff\xff\xff\xff"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeBytes(c.t), c.bytes);
    auto p = mp::parse(c.bytes);
    ASSERT_OK(p);
    EXPECT_EQ(mp::asTime(p->get()), c.t);
  }
}

TEST(Codec, TimestampsThatDoNotFitReadAsNoTime) {
  // Year 1 (the zero time some writers use), the year 2514, a nanosecond field beyond a second,
  // an odd size, and an extension of another type.
  for (const std::string& bytes :
       {"\xc7\x0c\xff\x00\x00\x00\x00\xff\xff\xff\xf1\x88\x6e\x09\x00"s,
        "\xc7\x0c\xff\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00"s, "\xd7\xff\xff\xff\xff\xfc\x00\x00\x00\x01"s,
        "\xd5\xff\x00\x01"s, "\xd6\x01\x00\x00\x00\x01"s, "\xc0"s}) {
    auto p = mp::parse(bytes);
    ASSERT_TRUE(p.ok()) << bytes.size();
    EXPECT_EQ(mp::asTime(p->get()), std::nullopt);
  }
}

TEST(Codec, FileRecordIsAMapOfItsFieldsInOrder) {
  File f{FileStatus::Pending, "/m", "/m/a.mp3", "", 300, true};
  std::string want =
      "\x86"
      "\xa6Status\x01"
      "\xa7RootDir\xa2/m"
      "\xa4Path\xa8/m/a.mp3"
      "\xaaPlaylistID\xa0"
      "\xa4Size\xcd\x01\x2c"
      "\xad"
      "CueIsPriority\xc3"s;
  EXPECT_EQ(encode(f), want);
  auto back = decode<File>(want);
  ASSERT_OK(back);
  EXPECT_EQ(*back, f);
}

TEST(Codec, OtherRecordsKeepTheirFieldOrder) {
  Folder folder{"/m", "0123456789abcdef01234567", "m", at(1), true, false};
  std::string want =
      "\x86"
      "\xa4Path\xa2/m"
      "\xaaPlaylistId\xb8"
      "0123456789abcdef01234567"
      "\xacPlaylistName\xa1m"
      "\xacLastModified\xd6\xff\x00\x00\x00\x01"
      "\xa9IsScanned\xc3"
      "\xad"
      "CueIsPriority\xc2"s;
  EXPECT_EQ(encode(folder), want);

  UploadQueueItem item{"/m/a.mp3", QueueStatus::Taken, at(1),
                       File{FileStatus::Pending, "/m", "/m/a.mp3", "", 1, false}};
  std::string q = encode(item);
  EXPECT_EQ(q.substr(0, 1 + 4 + 9 + 7 + 1), "\x84\xa3Key\xa8/m/a.mp3\xa6Status\x01"s);
  auto back = decode<UploadQueueItem>(q);
  ASSERT_OK(back);
  EXPECT_EQ(*back, item);

  // An empty setting is nil; the others keep their MessagePack kind.
  EXPECT_EQ(encode(SettingsItem{"a", nullptr}),
            "\x82\xa4Name\xa1"
            "a\xa5Value\xc0"s);
  EXPECT_EQ(encode(SettingsItem{"a", true}),
            "\x82\xa4Name\xa1"
            "a\xa5Value\xc3"s);
  EXPECT_EQ(encode(SettingsItem{"a", -3}),
            "\x82\xa4Name\xa1"
            "a\xa5Value\xfd"s);
  EXPECT_EQ(encode(SettingsItem{"a", "x"}),
            "\x82\xa4Name\xa1"
            "a\xa5Value\xa1x"s);
}

// A setting that holds a float is written as a float, whole or not, and reads back as one.
TEST(Codec, FloatValuesAreWrittenAsFloat64) {
  struct Case {
    double value;
    std::string bytes;
  } cases[] = {
      {2.5, "\xcb\x40\x04\x00\x00\x00\x00\x00\x00"s},
      {4.0, "\xcb\x40\x10\x00\x00\x00\x00\x00\x00"s},
      {-1.0, "\xcb\xbf\xf0\x00\x00\x00\x00\x00\x00"s},
      {9223372036854775808.0, "\xcb\x43\xe0\x00\x00\x00\x00\x00\x00"s},   // 2^63
      {18446744073709551616.0, "\xcb\x43\xf0\x00\x00\x00\x00\x00\x00"s},  // 2^64
  };
  for (const auto& c : cases) {
    std::string bytes = encode(SettingsItem{"a", c.value});
    EXPECT_EQ(bytes,
              "\x82\xa4Name\xa1"
              "a\xa5Value"s +
                  c.bytes)
        << c.value;
    auto back = decode<SettingsItem>(bytes);
    ASSERT_OK(back);
    EXPECT_TRUE(back->Value.is_number_float()) << c.value;
    EXPECT_EQ(back->Value.get<double>(), c.value);
  }
}

TEST(Codec, ReadersAcceptEveryIntegerWidthNilAndUnknownKeys) {
  // Status as uint16, Size as int32 / uint64 / negative fixint / float, nil Path, an unknown key,
  // RootDir as bin, and CueIsPriority missing.
  struct Case {
    std::string bytes;
    File want;
  } cases[] = {
      {"\x83\xa6Status\xcd\x00\x04\xa4Size\xd2\x00\x01\x00\x00\xa4Path\xc0"s,
       File{FileStatus::Error, "", "", "", 65536, false}},
      {"\x82\xa4Size\xcf\x00\x00\x00\x00\x00\x00\x00\x07\xa5Other\x93\x01\x02\x03"s,
       File{FileStatus::None, "", "", "", 7, false}},
      {"\x82\xa4Size\xff\xa7RootDir\xc4\x02/r"s, File{FileStatus::None, "/r", "", "", -1, false}},
      {"\x81\xa4Size\xcb\x40\x24\x00\x00\x00\x00\x00\x00"s, File{FileStatus::None, "", "", "", 10, false}},
      {"\x80"s, File{}},
  };
  for (const auto& c : cases) {
    auto f = decode<File>(c.bytes);
    ASSERT_OK(f);
    EXPECT_EQ(*f, c.want);
  }
  auto s = decode<SettingsItem>("\x82\xa4Name\xa1n\xa5Value\xcc\xc8"s);
  ASSERT_OK(s);
  EXPECT_EQ(s->Value, Json(200));
}

TEST(Codec, DamagedBytesAreErrorsNotCrashes) {
  for (const std::string& bytes : {
           ""s,
           "\x86\xa6Status"s,             // truncated
           "\xdf\xff\xff\xff\xff\xa1k"s,  // a map claiming four billion members
           "\xdd\x7f\xff\xff\xff\x01"s,   // an array claiming two billion elements
           "\xdb\xff\xff\xff\xf0xyz"s,    // a string longer than the input
           "\x80\x80"s,                   // trailing bytes
           "\xc1"s,                       // a byte MessagePack never uses
       }) {
    auto f = decode<File>(bytes);
    EXPECT_FALSE(f.ok()) << "bytes of size " << bytes.size();
  }
  EXPECT_FALSE(decode<File>("\x93\x01\x02\x03"s).ok());  // not a map
  // Deep nesting is refused rather than recursed into.
  std::string deep(100000, '\x91');
  deep += '\xc0';
  EXPECT_FALSE(mp::parse(deep).ok());
}

// The opening checks records by walking their bytes, without building them: it must accept
// what the decoder reads and refuse what it refuses, and name the members it walks past.
TEST(Codec, SkimmingAMapAgreesWithParsingIt) {
  UploadQueueItem item{"/m/a", QueueStatus::Taken, TimePoint(seconds(1700000000) + nanoseconds(5)),
                       File{FileStatus::Pending, "/m", "/m/a", "", 3, true}};
  std::vector<std::string> names;
  std::string created;
  ASSERT_OK(mp::skimMap(encode(item), [&](std::string_view n, std::string_view v) {
    names.emplace_back(n);
    if (n == "CreatedAt") created = v;
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"Key", "Status", "CreatedAt", "Data"}));
  auto t = mp::parse(created);
  ASSERT_OK(t);
  EXPECT_EQ(mp::asTime(t->get()), item.CreatedAt);
  // The quick readings give what parsing gives, for each form a writer may choose.
  for (TimePoint when : {TimePoint(seconds(1700000000)), item.CreatedAt, TimePoint(seconds(int64_t{1} << 32)),
                         TimePoint(seconds(-5) + nanoseconds(7))}) {
    mp::Writer w;
    w.time(when);
    std::string b = w.take();
    auto raw = mp::rawTime(b);
    ASSERT_TRUE(raw) << b.size();
    EXPECT_EQ(*raw, when);
  }
  EXPECT_EQ(mp::rawTime("\xd6\x05\x00\x00\x00\x01"s), std::nullopt);  // another extension
  EXPECT_EQ(mp::rawInt("\x01"s), 1);
  EXPECT_EQ(mp::rawInt("\xcc\x01"s), std::nullopt);  // read by parsing

  Registration reg;
  reg.Artist = std::string(300, '\0');
  reg.Tracks = {{"track", true, false}, {std::string(70000, 't'), false, true}};
  SettingsItem setting{"s", Json::parse(R"({"a":[1,2.5,null,{"b":"c"}],"n":-70000})")};
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"file", encode(item.Data)},
      {"queue entry", encode(item)},
      {"registration", encode(reg)},
      {"setting", encode(setting)},
      {"folder", encode(Folder{"/m", "", "", TimePoint(seconds(-5)), true, false})},
      {"empty map", "\x80"s},
      {"map 16 with a bin key", "\xde\x00\x01\xc4\x01k\xc0"s},
      {"ext members", "\x82\xa1k\xd4\x01\x02\xa1m\xc7\x02\x05xy"s},
      {"empty", ""s},
      {"never used byte", "\xc1\xc1"s},
      {"not a map", "\x93\x01\x02\x03"s},
      {"a text", "\xa3xyz"s},
      {"truncated member", "\x82\xa1k\x01\xa1m"s},
      {"truncated text", "\x81\xa1k\xa5xy"s},
      {"truncated count", "\xde\x00"s},
      {"huge count", "\xdf\xff\xff\xff\xff\xc0"s},
      {"trailing bytes", "\x80\x80"s},
      {"deep nesting", "\x81\xa1k"s + std::string(100000, '\x91') + "\xc0"s},
  };
  for (const auto& c : cases) {
    auto p = mp::parse(c.bytes);
    const bool decodes = p.ok() && p->get().type == msgpack::type::MAP;
    Status st = mp::skimMap(c.bytes);
    EXPECT_EQ(st.ok(), decodes) << c.what;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message().rfind("damaged record: ", 0), 0u) << c.what;
    }
  }
}

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Inputs the record-decoder fuzz target once crashed on. Each decodes, or fails as a damaged
// record, as every kind of record, and what decodes encodes again.
TEST(Codec, InputsFoundByFuzzingDoNotThrow) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      // A settings value holding a map whose key is a map with a text key that is not UTF-8.
      {"map key holding 0x99",
       fromHex("82a44e616d65a46e616d65a556616c756582a46e616d65a556616c756582a49900010000020000")},
      // The same key inside a list, and as the key of a nested map.
      {"list key", "\x82\xa4Name\xa1n\xa5Value\x81\x91\xa1\xff\x01"s},
      {"nested", "\x82\xa4Name\xa1n\xa5Value\x81\x81\x81\xa1\xfe\xc0\x01\x02"s},
  };
  for (const auto& c : cases) {
    auto decodeAll = [&] {
      (void)decode<File>(c.bytes);
      (void)decode<Folder>(c.bytes);
      (void)decode<UploadQueueItem>(c.bytes);
      auto s = decode<SettingsItem>(c.bytes);
      ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().message();
      EXPECT_TRUE(decode<SettingsItem>(encode(*s)).ok()) << c.what;
      (void)dumpJson(toJson(*s));
    };
    EXPECT_NO_THROW(decodeAll()) << c.what;
  }
  auto s = decode<SettingsItem>(cases[0].bytes);
  ASSERT_OK(s);
  EXPECT_EQ(s->Name, "name");
  // The map key is its JSON text, with U+FFFD for the byte that is not UTF-8.
  ASSERT_EQ(s->Value.size(), 2u);
  EXPECT_EQ(s->Value["name"], "Value");
  EXPECT_EQ(std::next(s->Value.begin()).key(), "{\"\xef\xbf\xbd\\u0000\\u0001\\u0000\":0,\"2\":0}"s);
}

TEST(Codec, KeysAreMessagePackStrings) {
  EXPECT_EQ(mp::encodeKey("accountInfo"),
            "\xab"
            "accountInfo"s);
  std::string longKey(40, 'a');
  EXPECT_EQ(mp::encodeKey(longKey), "\xd9\x28"s + longKey);
  std::string odd = "/m/\xff\xfe name [a-z]*.mp3";
  EXPECT_EQ(mp::decodeKey(mp::encodeKey(odd)), odd);
  EXPECT_EQ(mp::decodeKey("\x01"s), std::nullopt);
}

TEST(Codec, FolderJsonHasAnRfc3339TimeWithFraction) {
  Folder f{"/m", "", "", at(1700000000, 120000000), false, true};
  Json j = toJson(f);
  std::string t = j["lastModified"];
  // Local time, so only the shape is fixed: date, time, the trimmed fraction and an offset.
  EXPECT_EQ(t.size() >= 22, true) << t;
  EXPECT_NE(t.find(".12"), std::string::npos) << t;
  EXPECT_EQ(t.find(".120"), std::string::npos) << t;
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
  EXPECT_EQ(dumpJson(toJson(File{FileStatus::Pending, "/m", "/m/a", "", 3, false})),
            R"({"status":"pending","rootDir":"/m","path":"/m/a","playlistId":"","size":3,"cueIsPriority":false})");
}

TEST(Codec, AccountRecordRoundTripsByFieldName) {
  account::Info info;
  info.UserID = "u1";
  info.Email = "a@b.c";
  info.FirstName = "A";
  info.LastName = "B";
  info.CloudToken = "ct";
  info.Servers = {"s1", "s2"};
  info.Token.AccessToken = "at";
  info.Token.TokenType = "Bearer";
  info.Token.RefreshToken = "rt";
  info.Token.Expiry = at(1800000000, 5);
  mp::Writer w;
  writeRecord(w, info);
  std::string bytes = w.take();
  EXPECT_EQ(bytes.substr(0, 11), "\x8d\xa6UserID\xa2u1"s);
  EXPECT_NE(bytes.find("\xa7Spotify\x82\xa8Username"s), std::string::npos);
  EXPECT_NE(bytes.find("\xa6"
                       "Expiry\xd7\xff"s),
            std::string::npos);

  auto p = mp::parse(bytes);
  ASSERT_OK(p);
  account::Info back;
  ASSERT_TRUE(readRecord(p->get(), back));
  EXPECT_EQ(back.UserID, "u1");
  EXPECT_EQ(back.Servers, info.Servers);
  EXPECT_EQ(back.Token.AccessToken, "at");
  EXPECT_EQ(back.Token.RefreshToken, "rt");
  EXPECT_EQ(back.Token.Expiry, info.Token.Expiry);

  // No expiry is nil, and reads back as none; so does the year-1 zero time.
  info.Token.Expiry.reset();
  mp::Writer w2;
  writeRecord(w2, info);
  bytes = w2.take();
  EXPECT_NE(bytes.find("\xa6"
                       "Expiry\xc0"s),
            std::string::npos);
  std::string zero =
      bytes.substr(0, bytes.size() - 1) + "\xc7\x0c\xff\x00\x00\x00\x00\xff\xff\xff\xf1\x88\x6e\x09\x00"s;
  auto pz = mp::parse(zero);
  ASSERT_OK(pz);
  ASSERT_TRUE(readRecord(pz->get(), back));
  EXPECT_EQ(back.Token.Expiry, std::nullopt);
}

}  // namespace
}  // namespace tessor::data
