/*
 * Tests for the splitter. Small FLAC and MP3 files are built from seeded noise by the helpers
 * below, and real ones come from external encoders. Each is opened with NewSplitter, and the test
 * checks its ranges, digests and container bytes against values worked out by hand. parse and
 * rebuild read a container the way the file cloud does and put the meta records back into the data
 * section. expectRoundTrip joins them with the streamed Reader to show that the file comes back
 * byte for byte. StepLog records the hash hook's steps so that tests can hold one hashing thread
 * until the other has reached a chosen point, forcing pass hand-overs or a truncation at that
 * spot.
 */
#include "media/splitter/splitter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "lib/task.h"
#include "media/testutil/media_testutil.h"
#include "testing/assert.h"
#include "testing/bounds.h"

namespace tessor::splitter {
namespace {

using namespace std::string_literals;
using media_test::le32;
using media_test::readFile;
using media_test::sha1;
using media_test::TempDir;
using media_test::writeFile;

// Seeded mt19937 output, keeping the low 8 bits of each draw, so a given seed always gives the
// same bytes and the expected digests can be recomputed.
std::string noise(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// "ID3" v2.major.0, flags 0, synchsafe size s.
std::string id3v2(std::int64_t s, int major = 3) {
  // The header is 10 bytes ("ID3", major, minor 0, flags 0, four size bytes) and s noise bytes
  // follow, so the whole tag is s + 10 bytes long.
  std::string h = "ID3";
  h += static_cast<char>(major);
  h += '\0';
  h += '\0';
  // Synchsafe size: 7 bits per byte with the top bit clear, as Parse requires. For example, s =
  // 300 gives the bytes 0, 0, 2, 44.
  for (int shift : {21, 14, 7, 0}) h += static_cast<char>((s >> shift) & 0x7F);
  return h + noise(static_cast<std::size_t>(s), 7);
}

// 128 bytes in all, the size of the trailing tag range the splitter expects.
std::string id3v1() { return "TAG" + noise(125, 9); }

// A FLAC metadata block header holds the last-block flag in the top bit, the type in the low bits
// and a 24-bit big-endian body length. A 34-byte body makes a 38-byte block, which after "fLaC"
// ends at offset 42.
std::string flacBlock(bool last, int type, const std::string& body) {
  std::string h;
  h += static_cast<char>((last ? 0x80 : 0) | type);
  h += static_cast<char>(body.size() >> 16);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size());
  return h + body;
}

// Fields in header order. The digest stays empty for the Common format, whose header leaves it
// out.
struct Container {
  std::string magic;
  std::uint32_t version = 0, headerLen = 0, metaLen = 0, size = 0;
  std::string digest;
  struct Record {
    std::uint32_t pos, len;
    std::string bytes;
  };
  std::vector<Record> records;
};

// Little-endian, matching the integers written by containerHeader.
std::uint32_t rd32(const std::string& s, std::size_t off) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[off])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[off + 3])) << 24;
}

// Reads a container the way the file cloud does.
Container parse(const std::string& c, bool common) {
  Container out;
  out.magic = c.substr(0, 4);
  out.version = rd32(c, 4);
  out.headerLen = rd32(c, 8);
  out.metaLen = rd32(c, 12);
  std::size_t off = 16;
  // The Common header is 20 bytes with the size at offset 16. The others carry the 20-byte digest
  // at 16 and put the size at 36, for a 40-byte header.
  if (!common) {
    out.digest = c.substr(16, 20);
    off = 36;
  }
  out.size = rd32(c, off);
  off += 4;
  // After the header come records until the end: a position, a length, then that many bytes.
  while (off < c.size()) {
    Container::Record r{rd32(c, off), rd32(c, off + 4), {}};
    r.bytes = c.substr(off + 8, r.len);
    off += 8 + r.len;
    out.records.push_back(r);
  }
  return out;
}

// Inserts every record's bytes into the data section at its position (counted in data bytes).
std::string rebuild(const Container& c, std::string data) {
  // Positions count data bytes only, so the bytes already inserted are added to find the offset in
  // the growing string. For an MP3 with both tags, the second record's position is size - 128 - (S
  // + 10), and adding S + 10 lands it at size - 128.
  std::size_t inserted = 0;
  for (const auto& r : c.records) {
    data.insert(r.pos + inserted, r.bytes);
    inserted += r.len;
  }
  return data;
}

// Returns nullptr after reporting the error, so callers follow with ASSERT_TRUE.
std::unique_ptr<Splitter> open(const std::string& path) {
  auto s = Splitter::NewSplitter(path);
  if (!s.ok()) ADD_FAILURE() << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// Every split file rebuilds from its container and data section, and the header describes it.
void expectRoundTrip(Splitter& s, const std::string& file) {
  auto meta = s.PrepareMeta();
  auto data = s.PrepareData();
  ASSERT_TRUE(meta.ok() && data.ok());
  const bool common = s.format() == Format::Common;
  Container c = parse(*meta, common);
  EXPECT_EQ(c.magic, "QZD0");
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.headerLen, 36u);
  EXPECT_EQ(c.size, file.size());
  EXPECT_EQ(rebuild(c, *data), file);
  const auto info = s.FileInfo();
  EXPECT_EQ(info.FullSHA1, sha1(file));
  if (!common) {
    // The section starts after the 40-byte header, and metaLen is the section's length plus 4.
    const std::string section = meta->substr(40);
    EXPECT_EQ(c.metaLen, section.size() + 4);
    EXPECT_EQ(c.digest, info.MetaSHA1);
    EXPECT_EQ(sha1(section), info.MetaSHA1);
    EXPECT_EQ(sha1(*data), info.DataSHA1);
  } else {
    EXPECT_EQ(meta->size(), 20u);
    EXPECT_EQ(*data, file);
  }
  // The streamed container is the header, the meta section and the data section.
  auto r = s.Reader();
  std::string streamed;
  // A buffer smaller than most test files makes the Reader serve many calls and cross the
  // boundaries between header, meta section and data section.
  char buf[1000];
  for (;;) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    streamed.append(buf, *n);
  }
  EXPECT_EQ(streamed, *meta + *data);
}

TEST(Splitter, FlacWithOnlyStreamInfo) {
  TempDir dir;
  // The audio begins with a frame sync code.
  const std::string audio = "\xFF\xF8" + noise(5000);
  const std::string file = "fLaC" + flacBlock(true, 0, noise(34, 3)) + audio;
  writeFile(dir / "a.flac", file);
  auto s = open(dir / "a.flac");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "flac");
  const auto info = s->FileInfo();
  // The block spans 4 to 42 (4 header bytes plus a 34-byte body), and the audio starts right after
  // it.
  ASSERT_EQ(info.MetaRanges, (std::vector<Range>{{4, 42}}));
  ASSERT_EQ(info.DataRanges, (std::vector<Range>{{42, static_cast<std::int64_t>(file.size())}}));
  // The meta digest covers the record framing (position 4, length 38) as well as the bytes. The
  // data digest covers "fLaC" followed by the audio, although the magic lies outside the data
  // range.
  EXPECT_EQ(info.MetaSHA1, sha1(le32(4) + le32(38) + file.substr(4, 38)));
  EXPECT_EQ(info.DataSHA1, sha1("fLaC" + file.substr(42)));
  auto meta = s->PrepareMeta();
  ASSERT_OK(meta);
  // 86 = 40 header bytes + 8 bytes of record framing + 38 block bytes. metaLen is 46 + 4 = 50.
  ASSERT_EQ(meta->size(), 86u);
  EXPECT_EQ(meta->substr(0, 16), "QZD0" + le32(1) + le32(36) + le32(50));
  EXPECT_EQ(meta->substr(16, 20), info.MetaSHA1);
  EXPECT_EQ(meta->substr(36), le32(static_cast<std::uint32_t>(file.size())) + le32(4) + le32(38) + file.substr(4, 38));
  // Whole container: 86 bytes of meta plus a data section of 4 + size - 42 bytes, giving size +
  // 48.
  EXPECT_EQ(*s->FullSize(), static_cast<std::int64_t>(file.size()) + 48);
  expectRoundTrip(*s, file);
}

TEST(Splitter, RealFlacWithTagsAndPicture) {
  TempDir dir;
  media_test::makeWav(dir / "t.wav", 0.5);
  media_test::mustRun(
      {"flac", "-s", "-f", "--padding=300", "-T", "ARTIST=Someone", "-o", dir / "t.flac", dir / "t.wav"});
  media_test::makePng(dir / "p.png");
  media_test::mustRun({"metaflac", "--import-picture-from=" + (dir / "p.png"), dir / "t.flac"});
  const std::string file = readFile(dir / "t.flac");
  auto s = open(dir / "t.flac");
  ASSERT_TRUE(s);
  const auto info = s->FileInfo();
  ASSERT_EQ(info.MetaRanges.size(), 1u);
  const auto audioOffset = static_cast<std::size_t>(info.MetaRanges[0].end);
  // The audio offset lands on the first frame's sync code.
  EXPECT_EQ(static_cast<unsigned char>(file[audioOffset]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(file[audioOffset + 1]) & 0xFE, 0xF8);
  EXPECT_NE(file.substr(4, audioOffset - 4).find("Someone"), std::string::npos);
  expectRoundTrip(*s, file);
}

TEST(Splitter, Mp3WithBothTags) {
  TempDir dir;
  // The tag covers 0 to 310. Its first 6 bytes belong to the data part, so the meta range is 6 to
  // 316, and the trailing 128-byte tag is a second range.
  const std::int64_t S = 300;
  const std::string audio = "\xFF\xFB\x90\x64" + noise(3000, 4);
  const std::string file = id3v2(S) + audio + id3v1();
  const auto size = static_cast<std::int64_t>(file.size());
  writeFile(dir / "a.mp3", file);
  auto s = open(dir / "a.mp3");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "mp3");
  const auto info = s->FileInfo();
  ASSERT_EQ(info.MetaRanges, (std::vector<Range>{{6, S + 16}, {size - 128, size}}));
  ASSERT_EQ(info.DataRanges, (std::vector<Range>{{S + 16, size - 128}}));
  // The second record's position is the number of data bytes before the trailing tag: the first 6
  // bytes plus the audio between 316 and size - 128.
  const std::string section = le32(6) + le32(S + 10) + file.substr(6, S + 10) +
                              le32(static_cast<std::uint32_t>(size - 128 - (S + 10))) + le32(128) +
                              file.substr(size - 128);
  EXPECT_EQ(info.MetaSHA1, sha1(section));
  EXPECT_EQ(info.DataSHA1, sha1(file.substr(0, 6) + file.substr(S + 16, size - 128 - (S + 16))));
  auto meta = s->PrepareMeta();
  ASSERT_OK(meta);
  // The 40-byte header, two 8-byte record framings, the S + 10 tag bytes and the 128 trailing
  // bytes.
  EXPECT_EQ(meta->size(), static_cast<std::size_t>(40 + 16 + S + 10 + 128));
  EXPECT_EQ(meta->substr(40), section);
  EXPECT_EQ(*s->FullSize(), size + 40);
  expectRoundTrip(*s, file);
}

TEST(Splitter, Mp3WithOnlyID3v2) {
  TempDir dir;
  const std::int64_t S = 1000;
  // Major version 4 is accepted as well as 3.
  const std::string file = id3v2(S, 4) + "\xFF\xFB\x90\x64" + noise(2000, 5);
  writeFile(dir / "a.mp3", file);
  auto s = open(dir / "a.mp3");
  ASSERT_TRUE(s);
  const auto info = s->FileInfo();
  ASSERT_EQ(info.MetaRanges, (std::vector<Range>{{6, S + 16}}));
  ASSERT_EQ(info.DataRanges, (std::vector<Range>{{S + 16, static_cast<std::int64_t>(file.size())}}));
  EXPECT_EQ(info.DataSHA1, sha1(file.substr(0, 6) + file.substr(S + 16)));
  expectRoundTrip(*s, file);
}

TEST(Splitter, RealLameFiles) {
  TempDir dir;
  media_test::makeWav(dir / "t.wav", 0.5);
  struct Case {
    std::vector<std::string> flags;
    std::size_t metaRanges;
  };
  // --id3v2-only writes only the leading tag, giving one meta range. --add-id3v2 also keeps the
  // trailing 128-byte tag, giving two.
  for (const Case& c : {Case{{"--id3v2-only"}, 1}, Case{{"--add-id3v2"}, 2}}) {
    std::vector<std::string> cmd = {"lame", "--quiet", "-b", "32", "--tt", "Title", "--ta", "Artist"};
    cmd.insert(cmd.end(), c.flags.begin(), c.flags.end());
    cmd.push_back(dir / "t.wav");
    cmd.push_back(dir / "t.mp3");
    media_test::mustRun(cmd);
    const std::string file = readFile(dir / "t.mp3");
    auto s = open(dir / "t.mp3");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Name(), "mp3");
    const auto info = s->FileInfo();
    ASSERT_EQ(info.MetaRanges.size(), c.metaRanges);
    ASSERT_EQ(info.DataRanges.size(), 1u);
    // The data part continues at an MPEG frame header, 6 bytes into the first frame.
    const auto frame = static_cast<std::size_t>(info.DataRanges[0].start - 6);
    EXPECT_EQ(static_cast<unsigned char>(file[frame]), 0xFF);
    expectRoundTrip(*s, file);
  }
}

TEST(Splitter, OtherFilesGetTheWholeFileDigestOnly) {
  TempDir dir;
  media_test::makeWav(dir / "t.wav", 0.3);
  media_test::mustRun({"oggenc", "-Q", "-o", dir / "t.ogg", dir / "t.wav"});
  // lame's ID3v1-only output starts with a frame header, not "ID3".
  media_test::mustRun({"lame", "--quiet", "-b", "32", "--id3v1-only", "--tt", "x", dir / "t.wav", dir / "v1.mp3"});
  // None of these start with "fLaC" or a valid 10-byte ID3v2 header, so each must fall to the
  // Common format.
  std::vector<std::pair<std::string, std::string>> files = {
      {"t.wav", readFile(dir / "t.wav")},
      {"t.ogg", readFile(dir / "t.ogg")},
      {"v1.mp3", readFile(dir / "v1.mp3")},
      {"empty.mp3", ""},
      {"short.mp3", "ID3"},
      {"five.mp3", "ID3\x03\x00"s},
      {"nine.mp3", "ID3\x03\0\0\0\0\0"s},
      // "ID3" without a valid tag header: major version 1 or 5, or a size byte with its top bit set.
      {"major1.mp3", id3v2(100, 1) + noise(300) + id3v1()},
      {"major5.mp3", id3v2(100, 5) + noise(300)},
      {"size80.mp3", "ID3\x03\0\0\x80\0\0\0"s + noise(400) + id3v1()},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    writeFile(dir / name, bytes);
    auto s = open(dir / name);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Name(), "Common");
    const auto info = s->FileInfo();
    EXPECT_EQ(info.FullSHA1, sha1(bytes));
    EXPECT_TRUE(info.MetaSHA1.empty());
    EXPECT_TRUE(info.DataSHA1.empty());
    EXPECT_EQ(hexDigest(info.MetaSHA1), "");
    EXPECT_TRUE(info.MetaRanges.empty() && info.DataRanges.empty());
    auto meta = s->PrepareMeta();
    ASSERT_OK(meta);
    // 20 bytes: a metaLen of 4 with no section and no digest, then the low 32 bits of the size.
    EXPECT_EQ(*meta, "QZD0" + le32(1) + le32(36) + le32(4) + le32(static_cast<std::uint32_t>(bytes.size())));
    EXPECT_EQ(*s->FullSize(), static_cast<std::int64_t>(bytes.size()));
    expectRoundTrip(*s, bytes);
  }
}

TEST(Splitter, FormatIsChosenByTheFirstBytes) {
  TempDir dir;
  // The FLAC magic decides the format despite the ".mp3" name and an "ID3" later in the file, and
  // the reverse holds for y.flac.
  const std::string flac = "fLaC" + flacBlock(true, 0, noise(34)) + "ID3" + noise(100);
  writeFile(dir / "x.mp3", flac);
  writeFile(dir / "y.flac", id3v2(20) + noise(50));
  EXPECT_EQ(open(dir / "x.mp3")->Name(), "flac");
  EXPECT_EQ(open(dir / "y.flac")->Name(), "mp3");
}

TEST(Splitter, Mp3TagEdges) {
  TempDir dir;
  const std::int64_t S = 50;
  // Exactly 6 bytes after the tag: an empty data range, the data digest covers the first 6 bytes.
  std::string six = id3v2(S) + "abcdef";
  writeFile(dir / "six.mp3", six);
  auto s = open(dir / "six.mp3");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->FileInfo().DataRanges, (std::vector<Range>{{S + 16, S + 16}}));
  EXPECT_EQ(s->FileInfo().DataSHA1, sha1(six.substr(0, 6)));
  expectRoundTrip(*s, six);

  // An ID3v1 tag inside the ID3v2 one: the ranges overlap and the data range is negative.
  const std::int64_t T = 300;
  std::string inside = id3v2(T);
  // The string is 310 bytes here, so "TAG" goes at 188. After the 6 bytes are appended the size is
  // 316, and 316 - 128 = 188, which puts the trailing-tag check inside the leading tag.
  inside.replace(inside.size() - 128 + 6, 3, "TAG");
  inside += "abcdef";
  writeFile(dir / "inside.mp3", inside);
  s = open(dir / "inside.mp3");
  ASSERT_TRUE(s);
  const auto size = static_cast<std::int64_t>(inside.size());
  const auto info = s->FileInfo();
  ASSERT_EQ(info.MetaRanges, (std::vector<Range>{{6, T + 16}, {size - 128, size}}));
  EXPECT_EQ(info.MetaSHA1,
            sha1(le32(6) + le32(T + 10) + inside.substr(6, T + 10) +
                 le32(static_cast<std::uint32_t>(size - 128 - (T + 10))) + le32(128) + inside.substr(size - 128)));
  EXPECT_EQ(info.DataSHA1, sha1(inside.substr(0, 6)));
}

TEST(Splitter, TruncatedFilesFailWithEndOfFile) {
  TempDir dir;
  // Each file stops short of something the splitter must read. The first three have fewer than the
  // 6 bytes needed after the tag. huge-tag claims 2^28 - 1 tag bytes. The FLAC ones cut a block
  // body, never mark a last block, or end at the magic.
  std::vector<std::pair<std::string, std::string>> files = {
      {"tag-only.mp3", id3v2(40)},
      {"tag-plus-1.mp3", id3v2(40) + "a"},
      {"tag-plus-5.mp3", id3v2(40) + "abcde"},
      // A tag header that claims more bytes than the file has.
      {"huge-tag.mp3", "ID3\x03\0\0\x7F\x7F\x7F\x7F"s + noise(100)},
      {"flac-block-past-end.flac", "fLaC" + flacBlock(true, 0, noise(34)).substr(0, 20)},
      {"flac-no-last-block.flac", "fLaC" + flacBlock(false, 0, noise(34)) + flacBlock(false, 1, "")},
      {"flac-magic-only.flac", "fLaC"},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    writeFile(dir / name, bytes);
    auto s = Splitter::NewSplitter(dir / name);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), kEndOfFile);
  }
}

TEST(Splitter, OpenAndCloseErrors) {
  TempDir dir;
  auto missing = Splitter::NewSplitter(dir / "missing.flac");
  ASSERT_FALSE(missing.ok());
  // The open error carries the errno and reads "open <path>: " followed by its text.
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT)) << missing.error().message();
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing.flac") + ": No such file or directory");

  writeFile(dir / "a.wav", "RIFF");
  auto s = open(dir / "a.wav");
  ASSERT_TRUE(s);
  EXPECT_OK(s->Close());
  auto again = s->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "invalid argument");
  // Once closed, reads of the file fail, so the container cannot be built.
  EXPECT_FALSE(s->PrepareMeta().ok());
}

TEST(Splitter, PrepareMetaFailsWhenTheFileShrank) {
  TempDir dir;
  const std::string file = id3v2(200) + noise(100) + id3v1();
  writeFile(dir / "a.mp3", file);
  auto s = open(dir / "a.mp3");
  ASSERT_TRUE(s);
  // 100 bytes is short of the tag range 6 to 216, so rebuilding the meta section runs out of file.
  ASSERT_EQ(::truncate((dir / "a.mp3").c_str(), 100), 0);
  auto meta = s->PrepareMeta();
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().message(), kEndOfFile);
  auto r = s->Reader();
  std::vector<char> buf(100000);
  auto n = r->Read(buf);
  while (n.ok() && *n > 0) n = r->Read(buf);
  EXPECT_FALSE(n.ok());
}

// The digest `sha1sum` prints for a file, as 20 raw bytes.
std::string sha1sum(const std::string& path) {
  // Takes the first 40 hex characters of the tool's output and turns each pair into a byte. Any
  // failure gives an empty string, which the size check on the result catches.
  std::FILE* p = ::popen(("sha1sum '" + path + "'").c_str(), "r");
  if (!p) return {};
  char hex[41] = {};
  const std::size_t n = std::fread(hex, 1, 40, p);
  ::pclose(p);
  std::string raw;
  for (std::size_t i = 0; n == 40 && i < 40; i += 2)
    raw += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return raw;
}

// Files past one read block (256 KiB) have their whole-file digest taken in a pass of its own on a
// second thread while the calling thread takes the others; sizes land on and beside the block.
TEST(Splitter, DigestsOfFilesSpanningManyBuffers) {
  TempDir dir;
  constexpr std::size_t kBuffer = 256 * 1024;
  // Sizes of exactly one block, one byte over it, and several multiples just under, on and past a
  // block boundary.
  for (std::size_t size :
       {kBuffer, kBuffer + 1, 3 * kBuffer - 1, 4 * kBuffer, 4 * kBuffer + 1, 9 * kBuffer + 7, 33 * kBuffer + 7}) {
    SCOPED_TRACE(size);
    const std::string head = "fLaC" + flacBlock(true, 0, noise(34, 3));
    const std::string flac = head + noise(size - head.size(), static_cast<unsigned>(size));
    writeFile(dir / "a.flac", flac);
    auto f = open(dir / "a.flac");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->FileInfo().FullSHA1, sha1(flac));
    EXPECT_EQ(f->FileInfo().DataSHA1, sha1("fLaC" + flac.substr(head.size())));
    expectRoundTrip(*f, flac);

    const std::string tag = id3v2(3000);
    // The noise length is chosen so the file is exactly `size` bytes: a 3010-byte tag, the noise,
    // then 128 trailing bytes.
    const std::string mp3 = tag + noise(size - tag.size() - 128, static_cast<unsigned>(size) + 1) + id3v1();
    writeFile(dir / "a.mp3", mp3);
    auto m = open(dir / "a.mp3");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->FileInfo().MetaRanges.size(), 2u);
    EXPECT_EQ(m->FileInfo().FullSHA1, sha1(mp3));
    // The first 6 bytes, then everything from 6 past the tag up to the trailing tag.
    EXPECT_EQ(m->FileInfo().DataSHA1, sha1(mp3.substr(0, 6) + mp3.substr(tag.size() + 6, size - 128 - tag.size() - 6)));
    expectRoundTrip(*m, mp3);
  }
}

// Real encoder output of several megabytes, against sha1sum of the file and of its data section;
// many splitters at once, so that on a busy machine passes go over between threads, and one handed
// over too early shows as a wrong digest (and to TSan as a race).
TEST(Splitter, LongRealFilesMatchSha1sumWhileSplittersRunSideBySide) {
  TempDir dir;
  media_test::mustRun({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir / "n.wav", "synth", "120", "whitenoise"});
  media_test::mustRun({"flac", "-s", "-f", "-0", "-T", "ARTIST=Someone", "-o", dir / "n.flac", dir / "n.wav"});
  media_test::mustRun(
      {"lame", "--quiet", "-q", "9", "-b", "320", "--add-id3v2", "--tt", "Title", dir / "n.wav", dir / "n.mp3"});
  struct Want {
    std::string path, full, data;
  };
  std::vector<Want> want;
  for (const std::string name : {"n.flac", "n.mp3"}) {
    auto s = open(dir / name);
    ASSERT_TRUE(s);
    ASSERT_GT(s->FileInfo().DataRanges.at(0).Size(), 16 * 256 * 1024);  // round the ring four times
    auto data = s->PrepareData();
    ASSERT_OK(data);
    writeFile(dir / (name + ".data"), *data);
    // Reference digests come from the external tool, independent of the splitter's own hashing.
    want.push_back({dir / name, sha1sum(dir / name), sha1sum(dir / (name + ".data"))});
    ASSERT_EQ(want.back().full.size(), 20u);
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    std::vector<Task> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back("splitter", [&, t] {
        for (int r = 0; r < kRounds; ++r) {
          for (const Want& w : want) {
            auto s = Splitter::NewSplitter(w.path);
            // An error is stored as its message, so a failure shows up as a mismatch below rather
            // than being lost.
            got[t].push_back(s.ok() ? (*s)->FileInfo().FullSHA1 + (*s)->FileInfo().DataSHA1 : s.error().message());
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), want.size() * kRounds);
    for (std::size_t i = 0; i < got[t].size(); ++i) {
      const Want& w = want[i % want.size()];
      // Comparing in hex gives a readable message. Each round opens the two files in turn, hence i
      // / 2.
      EXPECT_EQ(hexDigest(got[t][i]), hexDigest(w.full + w.data)) << w.path << " thread " << t << " round " << i / 2;
    }
  }
}

// The block each hashing thread reads and hashes at a time.
constexpr std::int64_t kBlock = 256 * 1024;

// The steps the hashing threads report, for a test to hold one thread until another has done
// something.
class StepLog {
 public:
  using Step = std::tuple<HashStep, int, int, std::int64_t>;  // step, thread, pass, position

  // Notifying after the lock is released. Waiters re-check their predicate against the whole log.
  void add(const Step& step) {
    {
      std::lock_guard lock(mu_);
      steps_.push_back(step);
    }
    cv_.notify_all();
  }
  // Waits until that step has been reported; false after a bound far beyond any test's need.
  bool waitFor(const Step& step) {
    // A timeout returns false, so a hold that never ends fails the test instead of hanging it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, tessor::testing::bound(std::chrono::seconds(60)),
                        [&] { return std::find(steps_.begin(), steps_.end(), step) != steps_.end(); });
  }
  bool has(const Step& step) {
    std::lock_guard lock(mu_);
    return std::find(steps_.begin(), steps_.end(), step) != steps_.end();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Step> steps_;
};

// A thread that falls behind leaves its pass to the other, faster one; the digests stay those of
// the bytes whichever thread hashed them. The threads are held back through the step hook so that
// each hand-over happens where the case says.
TEST(Splitter, APassLeftByTheSlowerThreadIsFinishedByTheOther) {
  using enum HashStep;
  struct Case {
    const char* name;
    std::int64_t size;
    // Called on the step of a hashing thread before it goes on.
    std::function<void(StepLog&, const StepLog::Step&)> hold;
    std::vector<StepLog::Step> want;  // steps that must have happened
  };
  // 12 blocks + 7 and 40 blocks + 7 bytes, so the last block is always a short one.
  const std::int64_t small = 12 * kBlock + 7, large = 40 * kBlock + 7;
  const std::vector<Case> cases = {
      {"the caller is done with its pass while the helper has hashed one block",
       small,
       [&](StepLog& log, const StepLog::Step& s) {
         // The helper, on pass 1, stops after its first block until the caller has finished pass 0
         // to the end. The caller then takes pass 1 at kBlock, which the helper has left.
         if (s == StepLog::Step{Hashed, 1, 1, kBlock}) {
           EXPECT_TRUE(log.waitFor({Left, 0, 0, small}));
         }
       },
       {{Left, 1, 1, kBlock}, {Took, 0, 1, kBlock}}},
      {"the helper falls seven blocks behind the caller and both go on with the other's pass",
       large,
       [](StepLog& log, const StepLog::Step& s) {
         if (s == StepLog::Step{Hashed, 1, 1, kBlock}) {
           // The helper stalls at one block while the caller, on pass 0, reaches eight. That gap
           // makes the helper leave pass 1.
           EXPECT_TRUE(log.waitFor({Hashed, 0, 0, 8 * kBlock}));
         }
         if (s == StepLog::Step{Hashed, 0, 0, 8 * kBlock}) {
           // The caller waits here for the helper to leave pass 1, then leaves its own pass 0 and
           // takes pass 1 at kBlock.
           EXPECT_TRUE(log.waitFor({Left, 1, 1, kBlock}));
         }
         // Else the caller, ahead again, would take back the pass it left if the helper is slow
         // to wake.
         if (s == StepLog::Step{Took, 0, 1, kBlock}) {
           EXPECT_TRUE(log.waitFor({Took, 1, 0, 8 * kBlock}));
         }
       },
       {{Left, 1, 1, kBlock}, {Left, 0, 0, 8 * kBlock}, {Took, 0, 1, kBlock}, {Took, 1, 0, 8 * kBlock}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "fLaC" + flacBlock(true, 0, noise(34, 3));
    const std::string flac = head + noise(static_cast<std::size_t>(c.size) - head.size(), 5);
    writeFile(dir / "a.flac", flac);
    StepLog log;
    // The hook runs on the hashing threads themselves, so hold blocks the thread that reported the
    // step.
    auto s = Splitter::NewSplitter(dir / "a.flac", [&](HashStep step, int thread, int pass, std::int64_t pos) {
      const StepLog::Step st{step, thread, pass, pos};
      log.add(st);
      c.hold(log, st);
    });
    ASSERT_OK(s);
    for (const auto& w : c.want)
      EXPECT_TRUE(log.has(w)) << "step " << static_cast<int>(std::get<0>(w)) << " thread " << std::get<1>(w) << " pass "
                              << std::get<2>(w) << " at " << std::get<3>(w);
    // Whichever thread hashed each stretch, the digests must equal those of the file's bytes.
    EXPECT_EQ((*s)->FileInfo().FullSHA1, sha1(flac));
    EXPECT_EQ((*s)->FileInfo().DataSHA1, sha1("fLaC" + flac.substr(head.size())));
    expectRoundTrip(**s, flac);
  }
}

// A file that shrinks while it is hashed fails with the end of file, also when the thread that
// meets it is the only one still reading and the other waits for a pass.
TEST(Splitter, FileShrinkingWhileHashedFails) {
  using enum HashStep;
  TempDir dir;
  const std::int64_t size = 12 * kBlock + 7;
  const std::string head = "fLaC" + flacBlock(true, 0, noise(34, 3));
  const std::string path = dir / "a.flac";
  for (const bool callerDoneFirst : {true, false}) {
    SCOPED_TRACE(callerDoneFirst ? "the caller waits for a pass" : "both threads read");
    writeFile(path, head + noise(static_cast<std::size_t>(size) - head.size(), 5));
    StepLog log;
    auto s = Splitter::NewSplitter(path, [&](HashStep step, int thread, int pass, std::int64_t pos) {
      const StepLog::Step st{step, thread, pass, pos};
      log.add(st);
      // The hook acts only once the helper has hashed its first block of pass 1. Truncating to
      // kBlock + 10 then leaves both passes short of the bytes still to come.
      if (st != StepLog::Step{Hashed, 1, 1, kBlock}) return;
      if (callerDoneFirst) {
        // With this wait the caller has already read all of pass 0, so the helper alone meets the
        // shortened file while the caller waits for a pass.
        EXPECT_TRUE(log.waitFor({Left, 0, 0, size}));
      }
      EXPECT_EQ(::truncate(path.c_str(), kBlock + 10), 0);
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), kEndOfFile);
  }
}

TEST(Splitter, SizeFieldHoldsTheLow32BitsFromFourGiB) {
  // 2^32 + 5 keeps only its low 32 bits, 5, in the size field.
  const std::int64_t size = (std::int64_t{1} << 32) + 5;
  EXPECT_EQ(containerHeader(Format::Common, {}, "", size), "QZD0" + le32(1) + le32(36) + le32(4) + le32(5));
  const std::string digest(20, 'd');
  // The range 4 to 42 gives 38 bytes + 8 framing bytes + 4 = 50 in the metaLen field.
  EXPECT_EQ(containerHeader(Format::FLAC, {{4, 42}}, digest, size),
            "QZD0" + le32(1) + le32(36) + le32(50) + digest + le32(5));
}

TEST(Splitter, HexDigest) {
  // Each byte becomes two hex digits, lower-case by default.
  EXPECT_EQ(hexDigest("\x01\xAB\xff"), "01abff");
  EXPECT_EQ(hexDigest("\x01\xAB\xff", true), "01ABFF");
  EXPECT_EQ(hexDigest(""), "");
}

}  // namespace
}  // namespace tessor::splitter
