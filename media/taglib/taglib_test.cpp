/*
 * Exercises the TagLib wrapper end to end: each test builds real audio files with the system
 * encoders or by hand, opens them with `File::Read` and checks tags, audio properties and the
 * first embedded picture. The DSF and DSDIFF files come from byte builders in this file, so their
 * sample counts and durations are exact. Shared helpers collect artwork through a `Writer`, fail
 * the test without aborting on unreadable files, and make the two PNGs that the picture tests
 * compare against. Further tests cover damaged input, moves, saving, a failing writer, concurrent
 * readers and the flat glue's strict Base64 decoder.
 */
#include "media/taglib/taglib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>
#include <tuple>

#include "lib/task.h"
#include "media/taglib/flat.h"
#include "media/testutil/media_testutil.h"
#include "testing/assert.h"

namespace tessor::taglib {
namespace {

using media_test::readFile;
using media_test::TempDir;
using media_test::writeFile;

// Collects every chunk the writer receives and checks that the count `Artwork` reports equals the
// bytes collected, so a wrong tally fails here and not as a content mismatch.
std::string artwork(const File& f) {
  std::string out;
  auto r = f.Artwork([&](std::string_view b) -> Result<std::size_t> {
    out.append(b);
    return b.size();
  });
  EXPECT_OK(r.status);
  EXPECT_EQ(r.written, out.size());
  return out;
}

// On failure this records the error and returns an empty File, so the rest of the test keeps
// running against empty values.
File mustRead(const std::string& path) {
  auto f = File::Read(path);
  if (!f.ok()) {
    ADD_FAILURE() << path << ": " << f.error().message();
    return File();
  }
  return std::move(*f);
}

// Makes pictures once per test binary: two distinct PNGs.
struct Pictures {
  TempDir dir;
  std::string red = dir / "red.png", blue = dir / "blue.png";
  Pictures() {
    media_test::makePng(red, "red");
    media_test::makePng(blue, "blue");
  }
};
// The function-local static makes the PNGs once per binary; its TempDir is removed only at program
// exit, so the paths stay valid for every test.
const Pictures& pictures() {
  static Pictures p;
  return p;
}

TEST(TagLib, FlacTagsPropertiesAndFirstPicture) {
  TempDir dir;
  const auto& pic = pictures();
  const std::string path = dir / "a.flac";
  // ALBUMARTIST is given twice and TOTALTRACKS is not a number, which tests which value wins and
  // how bad numbers read.
  media_test::makeFlac(
      dir, path,
      {"TITLE=Title", "ARTIST=Artist", "ALBUM=Album", "GENRE=Rock", "DATE=2001", "TRACKNUMBER=3", "COMMENT=note",
       "ALBUMARTIST=First", "ALBUMARTIST=Second", "DISCNUMBER=1/2", "TOTALDISCS=2", "TOTALTRACKS=abc", "COMPILATION=1"},
      {pic.red, pic.blue}, 2.0);
  File f = mustRead(path);
  EXPECT_EQ(f.Title(), "Title");
  EXPECT_EQ(f.Artist(), "Artist");
  EXPECT_EQ(f.Album(), "Album");
  EXPECT_EQ(f.Genre(), "Rock");
  EXPECT_EQ(f.Comment(), "note");
  EXPECT_EQ(f.Year(), 2001);
  EXPECT_EQ(f.Track(), 3);
  // With two ALBUMARTIST values only the first is answered.
  EXPECT_EQ(f.AlbumArtist(), "First");
  // "1/2" reads as 1, so only the leading number counts.
  EXPECT_EQ(f.DiscNumber(), 1);
  EXPECT_EQ(f.TotalDisks(), 2);
  // "abc" is not a number and reads as 0.
  EXPECT_EQ(f.TotalTracks(), 0);
  EXPECT_TRUE(f.IsCompilation());
  EXPECT_EQ(f.Length(), std::chrono::seconds(2));
  EXPECT_EQ(f.Samplerate(), 8000);
  EXPECT_EQ(f.Channels(), 1);
  EXPECT_GT(f.Bitrate(), 0);
  // Red is the first of the two pictures, so the first picture wins, not the last.
  EXPECT_EQ(artwork(f), readFile(pic.red));
  EXPECT_EQ(f.Tag(TagName::Length), "2s");
  EXPECT_EQ(f.Tag(TagName::Comments), "note");
  EXPECT_EQ(f.Tag(TagName::Year), "2001");
  EXPECT_EQ(f.Tag(TagName::Samplerate), "8000");
  // 11 is one past Year, the last of the 11 enum values, so `Tag` answers "".
  EXPECT_EQ(f.Tag(static_cast<TagName>(11)), "");
}

TEST(TagLib, MissingValuesAreEmpty) {
  TempDir dir;
  const std::string path = dir / "bare.flac";
  media_test::makeFlac(dir, path, {});
  File f = mustRead(path);
  EXPECT_EQ(f.Title(), "");
  EXPECT_EQ(f.AlbumArtist(), "");
  EXPECT_EQ(f.Year(), 0);
  EXPECT_EQ(f.DiscNumber(), 0);
  EXPECT_FALSE(f.IsCompilation());
  // No pictures yields an empty artwork with an OK status, checked inside `artwork`.
  EXPECT_EQ(artwork(f), "");
}

TEST(TagLib, Mp3TagsPictureAndCompilationFrame) {
  TempDir dir;
  const auto& pic = pictures();
  const std::string path = dir / "a.mp3";
  media_test::makeMp3(dir, path,
                      {"--id3v2-only", "--tt", "Title", "--ta", "Artist", "--tl", "Album", "--ty", "1999", "--tn",
                       "3/12", "--tg", "Rock", "--tv", "TPE2=Band", "--tv", "TPOS=2/3", "--ti", pic.blue});
  {
    File f = mustRead(path);
    EXPECT_EQ(f.Title(), "Title");
    EXPECT_EQ(f.Artist(), "Artist");
    EXPECT_EQ(f.AlbumArtist(), "Band");
    EXPECT_EQ(f.Year(), 1999);
    EXPECT_EQ(f.Track(), 3);
    EXPECT_EQ(f.DiscNumber(), 2);
    EXPECT_FALSE(f.IsCompilation());
    EXPECT_EQ(artwork(f), readFile(pic.blue));
  }
  // The script adds a TCMP frame with the given text and saves in the given ID3v2 minor version;
  // the loop reuses the same file.
  const std::string addTcmp =
      "import sys\nfrom mutagen.id3 import ID3, TCMP\nt = ID3(sys.argv[1])\n"
      "t.add(TCMP(encoding=3, text=[sys.argv[2]]))\nt.save(v2_version=int(sys.argv[3]))\n";
  // Value "1" counts as a compilation under both v2.3 and v2.4; "0" does not.
  for (const auto& [value, version, expected] :
       {std::tuple{"1", "3", true}, std::tuple{"1", "4", true}, std::tuple{"0", "3", false}}) {
    media_test::mutagen(addTcmp, {path, value, version});
    File f = mustRead(path);
    EXPECT_EQ(f.IsCompilation(), expected) << value << " v2." << version;
  }
}

TEST(TagLib, Id3v1OnlyMp3) {
  TempDir dir;
  const std::string path = dir / "v1.mp3";
  media_test::makeMp3(dir, path, {"--id3v1-only", "--tt", "Old", "--ta", "Timer", "--ty", "1980"});
  File f = mustRead(path);
  EXPECT_EQ(f.Title(), "Old");
  EXPECT_EQ(f.Artist(), "Timer");
  EXPECT_EQ(f.Year(), 1980);
  EXPECT_EQ(artwork(f), "");
}

// Adds Vorbis comment pictures with mutagen: "cover" a bare COVERART image, "block" a
// METADATA_BLOCK_PICTURE, "broken" a block whose Base64 holds a line break.
const char* kOggPictures = R"(
import sys, base64
from mutagen.oggvorbis import OggVorbis
from mutagen.flac import Picture
f = OggVorbis(sys.argv[1])
def block(path):
    p = Picture(); p.type = 3; p.mime = 'image/png'; p.data = open(path, 'rb').read()
    return base64.b64encode(p.write()).decode()
for kind, path in zip(sys.argv[2::2], sys.argv[3::2]):
    if kind == 'cover':
        f['COVERART'] = [base64.b64encode(open(path, 'rb').read()).decode()]
    elif kind == 'block':
        f['METADATA_BLOCK_PICTURE'] = [block(path)]
    elif kind == 'broken':
        b = block(path); f['METADATA_BLOCK_PICTURE'] = [b[:40] + '\n' + b[40:]]
f.save()
)";

// Each case re-encodes t.ogg first, so no picture from an earlier case survives into the next.
TEST(TagLib, OggVorbisPictures) {
  TempDir dir;
  const auto& pic = pictures();
  media_test::makeWav(dir / "t.wav", 0.5);
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // COVERART wins over METADATA_BLOCK_PICTURE whatever order they were added in; a block whose
  // Base64 has a line break gives no picture.
  const std::vector<Case> cases = {
      {{"block", pic.blue}, readFile(pic.blue)},
      {{"block", pic.blue, "cover", pic.red}, readFile(pic.red)},
      {{"cover", pic.red, "block", pic.blue}, readFile(pic.red)},
      {{"broken", pic.blue}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "t.ogg";
    media_test::mustRun({"oggenc", "-Q", "-t", "Song", "-a", "Singer", "-o", path, dir / "t.wav"});
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    media_test::mutagen(kOggPictures, args);
    File f = mustRead(path);
    EXPECT_EQ(f.Title(), "Song");
    EXPECT_EQ(artwork(f), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(TagLib, M4aCoverArt) {
  TempDir dir;
  const auto& pic = pictures();
  const std::string path = dir / "a.m4a";
  media_test::makeWithFfmpeg(dir, path, {"-c:a", "aac", "-b:a", "32k"},
                             {"title=Tune", "artist=Player", "album_artist=Group", "disc=1/2"});
  media_test::mutagen(
      "import sys\nfrom mutagen.mp4 import MP4, MP4Cover\nf = MP4(sys.argv[1])\n"
      "f['covr'] = [MP4Cover(open(sys.argv[2], 'rb').read(), MP4Cover.FORMAT_PNG), "
      "MP4Cover(open(sys.argv[3], 'rb').read(), MP4Cover.FORMAT_PNG)]\nf['cpil'] = True\nf.save()\n",
      {path, pic.red, pic.blue});
  File f = mustRead(path);
  EXPECT_EQ(f.Title(), "Tune");
  EXPECT_EQ(f.AlbumArtist(), "Group");
  EXPECT_EQ(f.DiscNumber(), 1);
  EXPECT_TRUE(f.IsCompilation());
  EXPECT_EQ(f.Samplerate(), 22050);
  EXPECT_EQ(artwork(f), readFile(pic.red));
}

TEST(TagLib, OtherFormatsReadTagsButNoPicture) {
  TempDir dir;
  const auto& pic = pictures();
  struct Case {
    std::string name;
    std::vector<std::string> codec;
  };
  const std::vector<Case> cases = {
      {"a.wma", {"-c:a", "wmav2", "-b:a", "32k"}},
      {"a.aiff", {"-c:a", "pcm_s16be", "-write_id3v2", "1"}},
      {"a.wv", {"-c:a", "wavpack"}},
      {"a.tta", {"-c:a", "tta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media_test::makeWithFfmpeg(dir, dir / c.name, c.codec, {"title=Name", "artist=Who"});
    if (c.name == "a.tta") {
      // ffmpeg tags TTA with APEv2, which TagLib does not read there; an ID3v2 tag is the usual one.
      media_test::mutagen(
          "import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1\nt = ID3()\n"
          "t.add(TIT2(encoding=3, text=['Name']))\nt.add(TPE1(encoding=3, text=['Who']))\nt.save(sys.argv[1])\n",
          {dir / c.name});
    }
    File f = mustRead(dir / c.name);
    EXPECT_EQ(f.Title(), "Name");
    EXPECT_EQ(f.Artist(), "Who");
    // One second is the default length `makeWithFfmpeg` encodes.
    EXPECT_EQ(f.Length(), std::chrono::seconds(1));
    EXPECT_EQ(artwork(f), "");
  }
  // Opus carries its picture in a Vorbis comment block; only Ogg Vorbis pictures count.
  media_test::makeWav(dir / "t.wav", 0.5, 48000);
  media_test::mustRun({"opusenc", "--quiet", "--title", "Op", "--picture", pic.red, dir / "t.wav", dir / "a.opus"});
  File f = mustRead(dir / "a.opus");
  EXPECT_EQ(f.Title(), "Op");
  EXPECT_EQ(artwork(f), "");
}

// Big-endian, 8 bytes, as DSDIFF chunk sizes are written.
std::string be64(std::uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
// Little-endian over `n` bytes, as DSF fields are written.
std::string le(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// An ID3v2.4 tag of UTF-8 text frames.
std::string id3v24(const std::vector<std::pair<std::string, std::string>>& frames) {
  // Seven bits per byte, high bits first; for example 300 becomes 00 00 02 2C.
  auto synchsafe = [](std::size_t n) {
    std::string s;
    for (int shift : {21, 14, 7, 0}) s.push_back(static_cast<char>((n >> shift) & 0x7F));
    return s;
  };
  std::string body;
  // The frame size counts the text bytes plus the encoding byte 0x03; text.size() is in bytes, so
  // each Cyrillic letter counts twice.
  for (const auto& [id, text] : frames) body += id + synchsafe(text.size() + 1) + std::string(2, '\0') + '\x03' + text;
  // "ID3", version 4, revision 0, no flags, then the synchsafe body size.
  return std::string("ID3\x04\0\0", 6) + synchsafe(body.size()) + body;
}

std::string dsf(std::uint32_t rate, std::uint32_t channels, std::uint64_t samples, const std::string& tag) {
  // One 4096-byte block per channel.
  const std::string data(4096 * channels, '\x69');
  // 12 bytes of chunk header: a 4-byte id and an 8-byte size.
  const std::uint64_t dataChunk = 12 + data.size();
  // 28-byte DSD header plus 52-byte fmt chunk plus the data chunk plus the tag.
  const std::uint64_t total = 28 + 52 + dataChunk + tag.size();
  // The third field is the tag's offset, which is right after the data chunk; 0 means no tag.
  std::string s = "DSD " + le(28, 8) + le(total, 8) + le(tag.empty() ? 0 : 28 + 52 + dataChunk, 8);
  // `samples` alone sets the length: the test's 7056000 samples at 2822400 Hz is 2.5 s.
  s += "fmt " + le(52, 8) + le(1, 4) + le(0, 4) + le(2, 4) + le(channels, 4) + le(rate, 4) + le(1, 4) + le(samples, 8) +
       le(4096, 4) + le(0, 4);
  s += "data" + le(dataChunk, 8) + data;
  return s + tag;
}

std::string chunk(const std::string& id, const std::string& body) {
  // Odd bodies get one zero pad byte after them, which the size does not count.
  return id + be64(body.size()) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

std::string dsdiff(std::uint32_t rate, std::uint16_t channels, std::size_t soundBytes, const std::string& title,
                   const std::string& tag) {
  // A 4-byte body needs no pad, so this chunk is written out by hand.
  std::string fs = "FS  " + be64(4) +
                   std::string{static_cast<char>(rate >> 24), static_cast<char>(rate >> 16),
                               static_cast<char>(rate >> 8), static_cast<char>(rate)};
  // A channel count and then one 4-character id per channel: 1 channel takes "SLFT", 2 take
  // "SLFTSRGT".
  std::string chnl = chunk("CHNL", std::string{static_cast<char>(channels >> 8), static_cast<char>(channels)} +
                                       std::string("SLFTSRGT").substr(0, 4 * channels));
  // 0x0e is the 14-byte length of "not compressed"; the trailing zero pads the name, making 20
  // bytes.
  std::string cmpr = chunk("CMPR", std::string("DSD \x0e"
                                               "not compressed\0",
                                               20));
  std::string body = "DSD " + chunk("FVER", std::string("\x01\x05\0\0", 4)) + chunk("PROP", "SND " + fs + chnl + cmpr) +
                     chunk("DSD ", std::string(soundBytes, '\x69'));
  // The title goes into DITI inside DIIN; only the count's low byte is set, so titles of up to 255
  // bytes fit.
  if (!title.empty()) {
    std::string n(4, '\0');
    n[3] = static_cast<char>(title.size());
    body += chunk("DIIN", chunk("DITI", n + title));
  }
  if (!tag.empty()) body += chunk("ID3 ", tag);
  // The FRM8 size covers the "DSD " form type and every chunk after it.
  return "FRM8" + be64(body.size()) + body;
}

TEST(TagLib, DsfAndDsdiffReaders) {
  TempDir dir;
  const std::string tag = id3v24({{"TIT2", "Пьеса"}, {"TPE1", "Исполнитель"}, {"TALB", "Disc"}, {"TPE2", "Band"}});
  // 2.5 seconds of DSD64 stereo.
  writeFile(dir / "a.dsf", dsf(2822400, 2, 2822400 * 5 / 2, tag));
  // 2822400 / 8 bytes per channel-second, times 2 channels, times 3 gives 2116800 bytes, which is
  // 3 s.
  writeFile(dir / "b.dff", dsdiff(2822400, 2, 2822400 / 8 * 2 * 3, "", tag));
  for (const char* name : {"a.dsf", "b.dff"}) {
    SCOPED_TRACE(name);
    File f = mustRead(dir / name);
    EXPECT_EQ(f.Title(), "Пьеса");
    EXPECT_EQ(f.Artist(), "Исполнитель");
    EXPECT_EQ(f.Album(), "Disc");
    EXPECT_EQ(f.AlbumArtist(), "Band");
    EXPECT_EQ(f.Samplerate(), 2822400);
    EXPECT_EQ(f.Channels(), 2);
    // 2822400 Hz times 2 channels is 5644800 bit/s, which is 5644 kbit/s once truncated.
    EXPECT_EQ(f.Bitrate(), 5644);
    // The DSF runs 2.5 s and truncates to 2; the DSDIFF runs exactly 3 s.
    EXPECT_EQ(f.Length(), std::chrono::seconds(std::string(name) == "a.dsf" ? 2 : 3));
    f.SetTitle("changed");
    auto saved = f.Save();
    // Both readers open these files, but saving them is expected to fail with the wrapper's
    // message.
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "can't save file");
  }
  // Without an ID3 chunk the edited-master title stands in.
  writeFile(dir / "c.dff", dsdiff(5644800, 1, 5644800 / 8, "Master Title", ""));
  File f = mustRead(dir / "c.dff");
  EXPECT_EQ(f.Title(), "Master Title");
  EXPECT_EQ(f.Length(), std::chrono::seconds(1));
  // Without a tag at all: empty values, not an error.
  writeFile(dir / "d.dsf", dsf(2822400, 2, 2822400, ""));
  File g = mustRead(dir / "d.dsf");
  EXPECT_EQ(g.Title(), "");
  EXPECT_EQ(g.Length(), std::chrono::seconds(1));
}

TEST(TagLib, InvalidFiles) {
  TempDir dir;
  writeFile(dir / "text.mp3", "this is not audio, just a few words of text\n");
  writeFile(dir / "empty.flac", "");
  writeFile(dir / "bad.dsf", "DSD junk");
  // A FRM8 whose size of 4 covers only the "DSD " form type, with no chunks after it.
  writeFile(dir / "bad.dff",
            "FRM8\0\0\0\0\0\0\0\x04"
            "DSD ");
  // FLAC magic with no extension is still "invalid file", as is the missing path in the list
  // below.
  writeFile(dir / "noext", "fLaC");
  for (const char* name : {"missing.flac", "text.mp3", "empty.flac", "bad.dsf", "bad.dff", "noext"}) {
    auto f = File::Read(dir / name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_EQ(f.error().message(), kInvalidFile);
  }
}

TEST(TagLib, DamagedFilesNeverCrash) {
  TempDir dir;
  const auto& pic = pictures();
  media_test::makeFlac(dir, dir / "src.flac", {"TITLE=x", "ARTIST=y"}, {pic.red}, 0.3);
  media_test::makeMp3(dir, dir / "src.mp3", {"--add-id3v2", "--tt", "x", "--ti", pic.red}, 0.3);
  // Reuses the 0.3 s flac-source.wav that `makeFlac` left just above, so that call must come
  // first.
  media_test::mustRun({"oggenc", "-Q", "-t", "x", "-o", dir / "src.ogg", dir / "flac-source.wav"});
  media_test::makeWithFfmpeg(dir, dir / "src.m4a", {"-c:a", "aac"}, {"title=x"}, 0.3);
  writeFile(dir / "src.dsf", dsf(2822400, 2, 2822400, id3v24({{"TIT2", "x"}})));
  writeFile(dir / "src.dff", dsdiff(2822400, 2, 4096, "t", id3v24({{"TIT2", "x"}})));
  // A fixed seed keeps every damaged file the same from run to run.
  std::mt19937 rng(5);
  for (const char* ext : {"flac", "mp3", "ogg", "m4a", "dsf", "dff"}) {
    const std::string original = readFile(dir / (std::string("src.") + ext));
    for (int round = 0; round < 40; ++round) {
      std::string bytes = original;
      if (round % 2 == 0) {
        // Even rounds keep a prefix of 0 to size bytes inclusive.
        bytes.resize(rng() % (bytes.size() + 1));  // truncated
      } else {
        // Odd rounds overwrite 16 random positions.
        for (int k = 0; k < 16; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());  // damaged
      }
      const std::string path = dir / (std::string("case.") + ext);
      writeFile(path, bytes);
      auto f = File::Read(path);
      // A refused file is fine; only reads of files that did open must not crash.
      if (!f.ok()) continue;
      (void)f->Title();
      (void)f->AlbumArtist();
      (void)f->IsCompilation();
      (void)f->Length();
      (void)artwork(*f);
    }
  }
}

TEST(TagLib, UnicodePaths) {
  TempDir dir;
  // Paths reach the encoders without a shell, so these names go through untouched.
  for (const char* name : {"Кириллица.flac", "日本語の曲.flac"}) {
    media_test::makeFlac(dir, dir / name, {"TITLE=ok"}, {}, 0.2);
    File f = mustRead(dir / name);
    EXPECT_EQ(f.Title(), "ok") << name;
  }
}

TEST(TagLib, CloseAndMove) {
  TempDir dir;
  media_test::makeFlac(dir, dir / "a.flac", {"TITLE=t"}, {}, 0.2);
  File f = mustRead(dir / "a.flac");
  File g = std::move(f);
  // The moved-from File is closed and answers empty values.
  EXPECT_FALSE(f.isOpen());
  EXPECT_EQ(f.Title(), "");
  EXPECT_EQ(g.Title(), "t");
  g.Close();
  // A second Close leaves the File as it was.
  g.Close();
  EXPECT_EQ(g.Title(), "");
  EXPECT_EQ(g.Length(), std::chrono::seconds(0));
  EXPECT_EQ(artwork(g), "");
}

TEST(TagLib, WriteAndSave) {
  TempDir dir;
  media_test::makeFlac(dir, dir / "a.flac", {"TITLE=before"}, {}, 0.2);
  {
    File f = mustRead(dir / "a.flac");
    f.SetTag(TagName::Title, "after");
    f.SetTag(TagName::Track, "7");
    // Year takes a number, so this text ends up as 0 after the save.
    f.SetTag(TagName::Year, "not a year");
    // Length cannot be set; the call has no effect on the saved file.
    f.SetTag(TagName::Length, "ignored");
    f.SetArtist("Someone");
    ASSERT_OK(f.Save());
  }
  File f = mustRead(dir / "a.flac");
  EXPECT_EQ(f.Title(), "after");
  EXPECT_EQ(f.Track(), 7);
  EXPECT_EQ(f.Year(), 0);
  EXPECT_EQ(f.Artist(), "Someone");
}

TEST(TagLib, FailingWriter) {
  TempDir dir;
  media_test::makeFlac(dir, dir / "a.flac", {}, {pictures().red}, 0.2);
  File f = mustRead(dir / "a.flac");
  auto r = f.Artwork([](std::string_view) -> Result<std::size_t> { return Error("disk full"); });
  // A writer error passes through unchanged, with nothing counted as written.
  EXPECT_EQ(r.written, 0u);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "disk full");
}

TEST(TagLib, ConcurrentReaders) {
  TempDir dir;
  media_test::makeFlac(dir, dir / "a.flac", {"TITLE=one", "ALBUMARTIST=aa"}, {pictures().red}, 0.2);
  media_test::makeMp3(dir, dir / "b.mp3", {"--tt", "two"}, 0.2);
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<Task> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back("tag-reader", [&, t] {
      // The latch holds every thread until all four are ready, so the reads overlap.
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        // Threads alternate between the two files, starting on different ones.
        const bool flac = (t + i) % 2 == 0;
        auto f = File::Read(flac ? dir / "a.flac" : dir / "b.mp3");
        // A failed read is skipped and never counted, so the total below also requires every read
        // to succeed.
        if (!f.ok()) continue;
        std::string pic;
        (void)f->Artwork([&](std::string_view b) -> Result<std::size_t> {
          pic.append(b);
          return b.size();
        });
        if (f->Title() == (flac ? "one" : "two") && (flac ? f->AlbumArtist() == "aa" && !pic.empty() : true)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 20 reads is 80, so every read must succeed and match.
  EXPECT_EQ(good.load(), kThreads * 20);
}

TEST(TagLib, Names) {
  EXPECT_EQ(toString(TagName::Album), "Album");
  EXPECT_EQ(toString(TagName::Comments), "Comments");
  EXPECT_EQ(toString(TagName::Year), "Year");
  // Values outside the enum, negative ones too, show as their number.
  EXPECT_EQ(toString(static_cast<TagName>(11)), "TagName(11)");
  EXPECT_EQ(toString(static_cast<TagName>(-1)), "TagName(-1)");
  EXPECT_EQ(durationText(std::chrono::seconds(0)), "0s");
  EXPECT_EQ(durationText(std::chrono::seconds(245)), "4m5s");
  // Once hours appear, zero minutes and seconds are still written.
  EXPECT_EQ(durationText(std::chrono::seconds(3600)), "1h0m0s");
  EXPECT_EQ(durationText(std::chrono::seconds(3723)), "1h2m3s");
}

TEST(TagLib, StrictBase64) {
  struct Case {
    std::string in, out;
  };
  // Padding is required, line breaks and inner padding are refused, data after padding is refused
  // and the URL alphabet is refused; any refusal gives "".
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello"},    {"aGVsbG8h", "hello!"}, {"aGk=", "hi"}, {"aA==", "h"},    {"", ""},       {"aGk", ""},
      {"aG\nk=", ""},           {"aG=k", ""},           {"a===", ""},   {"aA==aA==", ""}, {"aGk=\n", ""}, {"a-_b", ""},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(flat::decodeBase64(c.in), c.out) << c.in;
}

TEST(TagLib, FlatGlueWithoutFile) {
  // With no file, each glue call answers null or zero.
  EXPECT_EQ(flat::taglib_tag_string_value(nullptr, "ALBUMARTIST"), nullptr);
  EXPECT_EQ(flat::taglib_tag_int_value(nullptr, "COMPILATION"), 0);
  EXPECT_EQ(flat::readArtworkData(nullptr, nullptr, 0), 0u);
}

}  // namespace
}  // namespace tessor::taglib
