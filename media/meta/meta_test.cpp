#include "media/meta/meta.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "api/ptypes/ptypes.h"
#include "lib/utils/utils.h"
#include "media/testutil/media_testutil.h"
#include "testing/assert.h"

namespace tessor::meta {
namespace {

using media_test::encodeAs;
using media_test::TempDir;
using media_test::writeFile;

// Sets the process locale variables for one test and puts them back afterwards.
class LocaleScope {
 public:
  explicit LocaleScope(const char* lcAll) {
    for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    if (lcAll) setenv("LC_ALL", lcAll, 1);
  }
  ~LocaleScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Meta, ParseFromTags) {
  TempDir dir;
  media_test::makePng(dir / "p.png");
  media_test::makeFlac(dir, dir / "a.flac",
                       {"TITLE=Title", "ARTIST=Émile Artist", "ALBUM=Album", "DATE=2004", "TRACKNUMBER=4",
                        "DISCNUMBER=1", "TOTALDISCS=2", "TOTALTRACKS=11", "GENRE=Jazz", "COMPILATION=0"},
                       {dir / "p.png"}, 2.0);
  Info info = Parse(dir / "a.flac");
  EXPECT_EQ(info.Artist.name(), "Émile Artist");
  EXPECT_EQ(info.Artist.normalizedname(), utils::Normalize("Émile Artist"));
  EXPECT_EQ(info.Album.name(), "Album");
  EXPECT_EQ(info.Album.normalizedname(), utils::Normalize("Album"));
  EXPECT_EQ(info.Album.releaseyear(), 2004u);
  ASSERT_EQ(info.Tracks.size(), 1u);
  const auto& t = info.Tracks[0];
  EXPECT_EQ(t.name(), "Title");
  EXPECT_EQ(t.normalizedname(), utils::Normalize("Title"));
  EXPECT_EQ(t.artistname(), "Émile Artist");
  EXPECT_EQ(t.albumartistname(), "");
  EXPECT_EQ(t.albumname(), "Album");
  EXPECT_EQ(t.tracknumber(), 4u);
  EXPECT_EQ(t.tracktotal(), 11u);
  EXPECT_EQ(t.discnumber(), 1u);
  EXPECT_EQ(t.disctotal(), 2u);
  EXPECT_EQ(t.duration(), 2.0);
  EXPECT_EQ(t.genrename(), "Jazz");
  EXPECT_EQ(t.samplerate(), 8000u);
  EXPECT_GT(t.bitrate(), 0u);
  ASSERT_TRUE(t.has_iscompilation());
  EXPECT_FALSE(ptypes::CBool(&t.iscompilation()));
  EXPECT_FALSE(t.has_partial());
  EXPECT_EQ(t.normalizedname(), utils::Normalize(t.name()));
  ASSERT_TRUE(info.Artwork);
  EXPECT_EQ(*info.Artwork, media_test::readFile(dir / "p.png"));
  EXPECT_FALSE(info.CUE);
}

TEST(Meta, ParseDefaults) {
  TempDir dir;
  // Compilation with no album artist: "Various Artists"; the track keeps its artist.
  media_test::makeMp3(dir, dir / "c.mp3", {"--id3v2-only", "--ta", "A", "--tl", "Hits", "--tv", "TCMP=1"}, 0.3);
  Info c = Parse(dir / "c.mp3");
  EXPECT_EQ(c.Artist.name(), kVariousArtists);
  ASSERT_EQ(c.Tracks.size(), 1u);
  EXPECT_EQ(c.Tracks[0].artistname(), "A");
  EXPECT_TRUE(ptypes::CBool(&c.Tracks[0].iscompilation()));
  EXPECT_FALSE(c.Artwork);

  // The album artist names the artist.
  media_test::makeMp3(dir, dir / "b.mp3", {"--id3v2-only", "--ta", "A", "--tv", "TPE2=Band", "--tv", "TCMP=1"}, 0.3);
  Info b = Parse(dir / "b.mp3");
  EXPECT_EQ(b.Artist.name(), "Band");
  EXPECT_EQ(b.Tracks[0].albumartistname(), "Band");
  EXPECT_EQ(b.Tracks[0].albumname(), kUntitledAlbum);

  // Nothing at all: the defaults, and the file's name for the track.
  media_test::makeMp3(dir, dir / "01 Intro.mp3", {}, 0.3);
  Info n = Parse(dir / "01 Intro.mp3");
  EXPECT_EQ(n.Artist.name(), kUntitledArtist);
  EXPECT_EQ(n.Artist.normalizedname(), utils::Normalize(kUntitledArtist));
  EXPECT_EQ(n.Album.name(), kUntitledAlbum);
  ASSERT_EQ(n.Tracks.size(), 1u);
  EXPECT_EQ(n.Tracks[0].name(), "01 Intro");
  EXPECT_EQ(n.Tracks[0].artistname(), kUntitledArtist);
  EXPECT_EQ(n.Tracks[0].albumname(), kUntitledAlbum);
}

TEST(Meta, ParseUnreadableFile) {
  TempDir dir;
  writeFile(dir / "bad.mp3", "not audio at all");
  for (const std::string& path : {dir / "bad.mp3", dir / "missing.flac"}) {
    Info info = Parse(path);
    EXPECT_EQ(info.Artist.name(), kUntitledArtist);
    EXPECT_EQ(info.Album.name(), kUntitledAlbum);
    EXPECT_TRUE(info.Tracks.empty());
    EXPECT_FALSE(info.Artwork);
  }
}

TEST(Meta, CueListAndFileDuration) {
  TempDir dir;
  writeFile(dir / "b.cue", "");
  writeFile(dir / "a.cue", "");
  writeFile(dir / "B.CUE", "");
  writeFile(dir / ".cue", "");
  std::filesystem::create_directory(dir.path() / "c.cue");
  auto list = CUEList(dir.path().string());
  ASSERT_OK(list);
  EXPECT_EQ(*list, (std::vector<std::string>{dir / "a.cue", dir / "b.cue"}));
  EXPECT_FALSE(CUEList(dir / "missing").ok());

  media_test::makeFlac(dir, dir / "x.flac", {}, {}, 3.0);
  auto d = FileDuration(dir / "x.flac");
  ASSERT_OK(d);
  EXPECT_EQ(*d, 3.0);
  auto bad = FileDuration(dir / "missing.flac");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid file");
}

const std::string kSheet =
    "PERFORMER \"Кино\"\n"
    "TITLE \"Группа крови\"\n"
    "FILE \"Album.flac\" WAVE\n"
    "  TRACK 01 AUDIO\n"
    "    TITLE \"Группа крови\"\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "    TITLE \"Закрой за мной дверь, я ухожу\"\n"
    "    PERFORMER \"Виктор Цой\"\n"
    "    INDEX 01 04:45:00\n";

TEST(Meta, ParseCueInLegacyCharsets) {
  TempDir dir;
  LocaleScope ru("ru_RU.UTF-8");
  struct Case {
    std::string bytes;
    const char* what;
  };
  const std::vector<Case> cases = {
      {kSheet, "utf-8"},
      {"\xEF\xBB\xBF" + kSheet, "utf-8 with bom"},
      {encodeAs(kSheet, "CP1251"), "cp1251"},
      {encodeAs(kSheet, "KOI8-R"), "koi8-r"},
      {encodeAs(kSheet, "CP866"), "ibm866"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "album.cue", c.bytes);
    auto s = ParseCUE(dir / "album.cue", {600});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Performer, "Кино");
    EXPECT_EQ(s->Title, "Группа крови");
    ASSERT_EQ(s->Files.size(), 1u);
    ASSERT_EQ(s->Files[0].Tracks.size(), 2u);
    EXPECT_EQ(s->Files[0].Tracks[1].Title, "Закрой за мной дверь, я ухожу");
    EXPECT_EQ(s->Files[0].Tracks[1].Performer, "Виктор Цой");
    EXPECT_DOUBLE_EQ(s->Files[0].Tracks[1].StartPosition, 285);
    EXPECT_DOUBLE_EQ(s->Files[0].Tracks[1].EndPosition, 600);
  }
}

TEST(Meta, ParseCueLatin2UnderCzechLocale) {
  TempDir dir;
  LocaleScope cs("cs_CZ.UTF-8");
  const std::string sheet =
      "PERFORMER \"Karel Kryl\"\nTITLE \"Bratříčku, zavírej vrátka\"\nFILE \"a.wav\" WAVE\nTRACK 01 AUDIO\n"
      "TITLE \"Píseň o žluťoučkém koni, který úpěl ďábelské ódy\"\nINDEX 01 00:00:00\n";
  writeFile(dir / "a.cue", encodeAs(sheet, "ISO-8859-2"));
  auto s = ParseCUE(dir / "a.cue", {});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Title, "Bratříčku, zavírej vrátka");
  EXPECT_EQ(s->Files[0].Tracks[0].Title, "Píseň o žluťoučkém koni, který úpěl ďábelské ódy");
}

TEST(Meta, ParseCueKeepsTheFirstReadingWithoutALanguage) {
  TempDir dir;
  writeFile(dir / "a.cue", encodeAs(kSheet, "CP1251"));
  for (const char* locale : {"en_US.UTF-8", "C", static_cast<const char*>(nullptr)}) {
    LocaleScope scope(locale);
    auto s = ParseCUE(dir / "a.cue", {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Every byte that is not UTF-8 became U+FFFD in the one reading there is.
    EXPECT_EQ(s->Performer, "\uFFFD\uFFFD\uFFFD\uFFFD");
  }
}

TEST(Meta, ParseCueErrors) {
  TempDir dir;
  auto missing = ParseCUE(dir / "missing.cue", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not open cue file: could not read cue file " + (dir / "missing.cue") +
                                           ": No such file or directory");
  // Neither waits nor reads without end: a FIFO without a writer, a sheet past the bound.
  ASSERT_EQ(::mkfifo((dir / "fifo.cue").c_str(), 0600), 0);
  writeFile(dir / "huge.cue", std::string(cue::kMaxSheetBytes + 1, '\n'));
  for (const auto& [name, code] : {std::pair{"fifo.cue", EINVAL}, std::pair{"huge.cue", EFBIG}}) {
    auto refused = ParseCUE(dir / name, {});
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_TRUE(refused.error().is(ErrorDomain::Errno, code)) << refused.error().message();
  }
  writeFile(dir / "bad.cue", "FILE a.wav WAVE\nTRACK 01 AUDIO\nTRACK 03 AUDIO\n");
  auto bad = ParseCUE(dir / "bad.cue", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "could not parse cue file: line 3: failed to parse TRACK command. expected track number 2, but 3 recieved");
  // An error of the re-reading comes back as the parser gives it: decoded, the no-break space
  // (A0 in windows-1251) splits the file name that the first reading kept whole.
  LocaleScope ru("ru_RU.UTF-8");
  writeFile(dir / "late.cue", encodeAs("TITLE \"Альбом группы Кино\"\nFILE Альбом\u00A0группы.wav WAVE\n", "CP1251"));
  auto late = ParseCUE(dir / "late.cue", {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "line 2: command FILE: recieved 3 parameters but 2 expected");
}

cue::Sheet sheetOf(const std::string& text, const std::vector<double>& durations) {
  auto s = cue::Parse(text, durations);
  EXPECT_OK(s);
  return s.ok() ? *s : cue::Sheet();
}

TEST(Meta, NewInfoFromSheet) {
  std::string twelve = "PERFORMER \"Artist\"\nTITLE \"Album\"\nFILE \"Album.flac\" WAVE\n";
  for (int i = 1; i <= 12; ++i) {
    twelve += fmt::format("TRACK {:02} AUDIO\nTITLE \"Song {}\"\nINDEX 01 {:02}:00:00\n", i, i, (i - 1) * 3);
  }
  const cue::Sheet sheet = sheetOf(twelve, {2400});
  auto info = NewInfo(sheet, {"Album"});
  ASSERT_OK(info);
  EXPECT_EQ(info->Artist.name(), "Artist");
  EXPECT_EQ(info->Artist.normalizedname(), utils::Normalize("Artist"));
  EXPECT_EQ(info->Album.name(), "Album");
  EXPECT_EQ(info->Album.releaseyear(), 0u);
  ASSERT_TRUE(info->CUE);
  ASSERT_EQ(info->Tracks.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const auto& t = info->Tracks[static_cast<std::size_t>(i)];
    EXPECT_EQ(t.name(), fmt::format("Song {}", i + 1));
    EXPECT_EQ(t.normalizedname(), utils::Normalize(t.name()));
    EXPECT_EQ(t.artistname(), "Artist");
    EXPECT_EQ(t.albumartistname(), "Artist");
    EXPECT_EQ(t.albumname(), "Album");
    EXPECT_EQ(t.tracknumber(), static_cast<unsigned>(i + 1));
    EXPECT_DOUBLE_EQ(t.startposition(), i * 180.0);
    EXPECT_DOUBLE_EQ(t.duration(), i == 11 ? 2400 - 1980 : 180.0);
    EXPECT_TRUE(ptypes::CBool(&t.partial()));
  }
  auto other = NewInfo(sheet, {"Other"});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "no one track found");

  // One track: not partial. No default names: empty stays empty.
  const cue::Sheet one = sheetOf("FILE \"x.wav\" WAVE\nTRACK 01 AUDIO\nPERFORMER Solo\nINDEX 01 00:00:00\n", {61});
  auto single = NewInfo(one, {"x"});
  ASSERT_OK(single);
  EXPECT_EQ(single->Artist.name(), "");
  ASSERT_EQ(single->Tracks.size(), 1u);
  EXPECT_EQ(single->Tracks[0].artistname(), "Solo");
  EXPECT_EQ(single->Tracks[0].name(), "");
  EXPECT_DOUBLE_EQ(single->Tracks[0].duration(), 61);
  EXPECT_TRUE(single->Tracks[0].has_partial());
  EXPECT_FALSE(ptypes::CBool(&single->Tracks[0].partial()));
}

TEST(Meta, NewInfoWithSeveralFilesNeverGivesNegativeDurations) {
  const cue::Sheet sheet = sheetOf(
      "FILE \"CD1.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 10:00:00\n"
      "FILE \"CD2.flac\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 07:00:00\n",
      {1200});
  auto info = NewInfo(sheet, {"CD2"});
  ASSERT_OK(info);
  ASSERT_EQ(info->Tracks.size(), 2u);
  EXPECT_DOUBLE_EQ(info->Tracks[0].duration(), 420);
  EXPECT_DOUBLE_EQ(info->Tracks[1].startposition(), 420);
  EXPECT_GE(info->Tracks[1].duration(), 0);
}

TEST(Meta, AlbumImageWithSheetBeside) {
  TempDir dir;
  LocaleScope ru("ru_RU.UTF-8");
  media_test::makeFlac(dir, dir / "Album.flac", {}, {}, 6.0);
  writeFile(dir / "Album.cue", encodeAs("PERFORMER \"Кино\"\nTITLE \"Альбом\"\nFILE \"Album.wav\" WAVE\n"
                                        "TRACK 01 AUDIO\nTITLE \"Первая\"\nINDEX 01 00:00:00\n"
                                        "TRACK 02 AUDIO\nTITLE \"Вторая\"\nINDEX 00 00:03:00\nINDEX 01 00:04:00\n",
                                        "CP1251"));
  auto sheets = CUEList(dir.path().string());
  ASSERT_OK(sheets);
  ASSERT_EQ(sheets->size(), 1u);
  auto duration = FileDuration(dir / "Album.flac");
  ASSERT_OK(duration);
  auto sheet = ParseCUE(sheets->front(), {*duration});
  ASSERT_OK(sheet);
  ASSERT_EQ(sheet->FileTrackCount("Album.flac"), 2);
  auto info = NewInfo(*sheet, {"Album"});
  ASSERT_OK(info);
  EXPECT_EQ(info->Artist.name(), "Кино");
  EXPECT_EQ(info->Album.name(), "Альбом");
  ASSERT_EQ(info->Tracks.size(), 2u);
  EXPECT_EQ(info->Tracks[0].name(), "Первая");
  EXPECT_DOUBLE_EQ(info->Tracks[0].duration(), 4);
  EXPECT_EQ(info->Tracks[1].name(), "Вторая");
  EXPECT_DOUBLE_EQ(info->Tracks[1].startposition(), 4);
  EXPECT_DOUBLE_EQ(info->Tracks[1].duration(), 2);
}

}  // namespace
}  // namespace tessor::meta
