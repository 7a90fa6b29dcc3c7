// The stored form checked against an independent MessagePack implementation: records we write
// are read by Debian's python3-msgpack, and records written the way other writers may write them
// (other integer widths, nil, unknown keys) are read by ours.

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/json.h"
#include "lib/utils/utils.h"
#include "library/data/fakes_test.h"
#include "library/data/records.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using namespace std::string_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Not the python3 first on PATH: the system one, where python3-msgpack is installed.
constexpr const char* kPython = "/usr/bin/python3";

// Prints every file's value as JSON: maps as {"map": [[key, value]...]} to keep their order,
// timestamps as {"time": [seconds, nanoseconds]}, other extensions as {"ext": [code, hex]}, bin
// as {"bin": hex}. unpackb refuses trailing bytes, so each file must hold exactly one value.
constexpr const char* kReader = R"(
import json, sys, msgpack
def pairs(p): return {"map": [[k, v] for k, v in p]}
def other(o):
    if isinstance(o, msgpack.Timestamp): return {"time": [o.seconds, o.nanoseconds]}
    if isinstance(o, msgpack.ExtType): return {"ext": [o.code, o.data.hex()]}
    if isinstance(o, bytes): return {"bin": o.hex()}
    raise TypeError(repr(o))
out = []
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        out.append(msgpack.unpackb(f.read(), raw=False, object_pairs_hook=pairs,
                                   ext_hook=lambda code, data: msgpack.ExtType(code, data)))
print(json.dumps(out, default=other))
)";

TimePoint at(int64_t sec, int64_t nsec = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(sec) + nanoseconds(nsec)));
}

bool pythonHasMsgpack() {
  return ::access(kPython, X_OK) == 0 && utils::GetCommandOutput(kPython, "-c", "import msgpack").ok();
}

Json map(std::initializer_list<std::pair<std::string, Json>> members) {
  Json list = Json::array();
  for (const auto& [k, v] : members) list.push_back(Json::array({k, v}));
  return Json{{"map", list}};
}

Json time(int64_t sec, int64_t nsec) { return Json{{"time", Json::array({sec, nsec})}}; }

TEST(CodecGolden, AnIndependentReaderSeesOurFieldsInOrder) {
  if (!pythonHasMsgpack()) GTEST_SKIP() << kPython << " has no msgpack module (python3-msgpack)";
  testing::TempDir dir;

  File f{FileStatus::Uploaded, "/music", "/music/Über/a é.flac", "0123456789abcdef01234567", 5'000'000'000, true};
  Folder folder{"/music/Über", "fedcba9876543210fedcba98", "Über alles", at(1'700'000'000), true, false};
  UploadQueueItem queued{"/music/b.mp3", QueueStatus::Taken, at(1'700'000'001, 123'456'789),
                         File{FileStatus::Pending, "/music", "/music/b.mp3", "", 300, false}};
  UploadQueueItem before1970{"/old.mp3", QueueStatus::Waiting, at(-86'400, 500'000'000), File{}};

  struct Case {
    std::string bytes;
    Json want;
  } cases[] = {
      {encode(f), map({{"Status", 3},
                       {"RootDir", "/music"},
                       {"Path", "/music/Über/a é.flac"},
                       {"PlaylistID", "0123456789abcdef01234567"},
                       {"Size", 5'000'000'000},
                       {"CueIsPriority", true}})},
      {encode(folder), map({{"Path", "/music/Über"},
                            {"PlaylistId", "fedcba9876543210fedcba98"},
                            {"PlaylistName", "Über alles"},
                            {"LastModified", time(1'700'000'000, 0)},
                            {"IsScanned", true},
                            {"CueIsPriority", false}})},
      {encode(queued), map({{"Key", "/music/b.mp3"},
                            {"Status", 1},
                            {"CreatedAt", time(1'700'000'001, 123'456'789)},
                            {"Data", map({{"Status", 1},
                                          {"RootDir", "/music"},
                                          {"Path", "/music/b.mp3"},
                                          {"PlaylistID", ""},
                                          {"Size", 300},
                                          {"CueIsPriority", false}})}})},
      // The 96-bit form: python's Timestamp normalises to a negative second and positive nanos.
      {encode(before1970), map({{"Key", "/old.mp3"},
                                {"Status", 0},
                                {"CreatedAt", time(-86'400, 500'000'000)},
                                {"Data", map({{"Status", 0},
                                              {"RootDir", ""},
                                              {"Path", ""},
                                              {"PlaylistID", ""},
                                              {"Size", 0},
                                              {"CueIsPriority", false}})}})},
      {encode(SettingsItem{"autoStart", true}), map({{"Name", "autoStart"}, {"Value", true}})},
      {encode(SettingsItem{"workers", -3}), map({{"Name", "workers"}, {"Value", -3}})},
      {encode(SettingsItem{"downloadDir", "/home/ann/Music"}),
       map({{"Name", "downloadDir"}, {"Value", "/home/ann/Music"}})},
      {encode(SettingsItem{"empty", nullptr}), map({{"Name", "empty"}, {"Value", nullptr}})},
  };

  std::vector<std::string> args{"-c", kReader};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string path = dir / ("record" + std::to_string(i) + ".mp");
    testing::writeFile(path, cases[i].bytes);
    args.push_back(path);
  }
  auto out = utils::GetCommandOutput(kPython, args);
  ASSERT_OK(out);
  Json got = Json::parse(*out, nullptr, false);
  ASSERT_TRUE(got.is_array()) << *out;
  ASSERT_EQ(got.size(), std::size(cases)) << *out;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].want) << "record " << i;

  // The time extension is the standard one (type -1) in its smallest form: 32-bit for whole
  // seconds, 64-bit with nanoseconds, 96-bit before 1970.
  EXPECT_NE(cases[1].bytes.find("\xd6\xff"s), std::string::npos);
  EXPECT_NE(cases[2].bytes.find("\xd7\xff"s), std::string::npos);
  EXPECT_NE(cases[3].bytes.find("\xc7\x0c\xff"s), std::string::npos);
}

// Records as another writer may produce them: every integer in a width ours would not pick, nil
// where a value is expected, keys we do not know, keys missing and in another order.
TEST(CodecGolden, OurReaderTakesOtherWritersForms) {
  const std::string file =
      "\x87"s
      "\xa4Size\xcf\x00\x00\x00\x01\x2a\x05\xf2\x00"s  // uint64 5000000000
      "\xa6Status\xcd\x00\x02"s                        // uint16 2
      "\xa7RootDir\xc0"s                               // nil
      "\xa4Path\xd9\x0c/music/a.mp3"s                  // str8 where a fixstr fits
      "\xa5"
      "Extra\x92\x01\xa1x"s  // unknown, an array
      "\xad"
      "CueIsPriority\xc3"s
      "\xa7Unknown\x81\xa1k\xc0"s;  // unknown, a map
  auto f = decode<File>(file);
  ASSERT_OK(f);
  EXPECT_EQ(*f, (File{FileStatus::Uploading, "", "/music/a.mp3", "", 5'000'000'000, true}));

  struct SizeCase {
    std::string value;
    int64_t want;
  } sizes[] = {
      {"\xcc\x07"s, 7},                              // uint8
      {"\xd1\x01\x00"s, 256},                        // int16
      {"\xd1\xff\x00"s, -256},                       // int16, negative
      {"\xd0\xfe"s, -2},                             // int8
      {"\xd2\x00\x01\x00\x00"s, 65'536},             // int32
      {"\xce\xff\xff\xff\xff"s, 4'294'967'295},      // uint32
      {"\xd3\x00\x00\x00\x00\x00\x00\x00\x05"s, 5},  // int64
      {"\xcf\x00\x00\x00\x00\x00\x00\x00\x00"s, 0},  // uint64 zero
      {"\xc0"s, 0},                                  // nil
  };
  for (const auto& c : sizes) {
    auto r = decode<File>("\x81\xa4Size"s + c.value);
    ASSERT_OK(r);
    EXPECT_EQ(r->Size, c.want) << c.want;
  }

  // A folder whose time is in the 96-bit form though the 32-bit one would do, and nil strings.
  const std::string folder =
      "\x84"s
      "\xacLastModified\xc7\x0c\xff\x00\x00\x00\x00\x00\x00\x00\x00\x65\x53\xf1\x00"s
      "\xa4Path\xa2/m"s
      "\xaaPlaylistId\xc0"s
      "\xa9IsScanned\xc3"s;
  auto d = decode<Folder>(folder);
  ASSERT_OK(d);
  EXPECT_EQ(*d, (Folder{"/m", "", "", at(1'700'000'000), true, false}));

  // A queue entry with its status as int8, its time in the 64-bit form and a nested record.
  const std::string queued =
      "\x84"s
      "\xa4"
      "Data\x82\xa4Path\xa3/b2\xa6Status\xcc\x01"s
      "\xa6Status\xd0\x01"s
      "\xa9"
      "CreatedAt\xd7\xff\x00\x00\x00\x00\x65\x53\xf1\x00"s
      "\xa3Key\xa3/b2"s;
  auto q = decode<UploadQueueItem>(queued);
  ASSERT_OK(q);
  EXPECT_EQ(q->Key, "/b2");
  EXPECT_EQ(q->Status, QueueStatus::Taken);
  EXPECT_EQ(q->CreatedAt, at(1'700'000'000));
  EXPECT_EQ(q->Data, (File{FileStatus::Pending, "", "/b2", "", 0, false}));

  // Settings values in other widths keep their number.
  struct SettingCase {
    std::string value;
    Json want;
  } settings[] = {
      {"\xcd\x01\x2c"s, 300}, {"\xd1\xfe\xd4"s, -300}, {"\xcf\x00\x00\x00\x00\x00\x00\x00\x03"s, 3},
      {"\xc0"s, nullptr},     {"\xd9\x01x"s, "x"},
  };
  for (const auto& c : settings) {
    auto r = decode<SettingsItem>("\x83\xa4Name\xa1n\xa3Old\xc2\xa5Value"s + c.value);
    ASSERT_OK(r);
    EXPECT_EQ(r->Name, "n");
    EXPECT_EQ(r->Value, c.want) << c.want.dump();
  }
}

}  // namespace
}  // namespace tessor::data
