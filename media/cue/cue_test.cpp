/*
 * Tests the CUE parser through Parse and the Sheet accessors. They cover a full album sheet,
 * positions from index times and file lengths, the exact error text for each rejected line,
 * parameter splitting, sanitising and cutting by character, long-line pieces and withoutExtension.
 * Most tests go through mustParse, which turns a parse error into a test failure and an empty
 * Sheet.
 */
#include "media/cue/cue.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/assert.h"

namespace tessor::cue {
namespace {

// On error, records the message as a non-fatal failure and returns a default Sheet, so the test
// goes on and its later expectations report the damage.
Sheet mustParse(const std::string& text, const std::vector<double>& durations = {}) {
  auto s = Parse(text, durations);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  return *s;
}

// Covers sheet text, REM comments, a catalog, one FILE with three tracks using every per-track
// command, an escaped quoted title, an INDEX 00 and an INDEX 02; the indentation is trimmed by the
// parser.
const char* kAlbum = R"(REM GENRE Rock
REM DATE 1988
PERFORMER "Группа Кино"
TITLE "Звезда по имени Солнце"
CATALOG 1234567890123
FILE "My Album.flac" WAVE
  TRACK 01 AUDIO
    TITLE "Первая"
    PERFORMER "Виктор"
    SONGWRITER "В. Цой"
    ISRC USRC17607839
    FLAGS DCP PRE
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    TITLE 'Second \"quoted\" one'
    INDEX 00 05:00:00
    INDEX 01 05:02:00
  TRACK 03 AUDIO
    INDEX 01 10:00:00
    INDEX 02 13:00:00
    POSTGAP 00:02:00
)";

TEST(Cue, ParsesASheet) {
  // One duration, 1800 s, for the single FILE.
  Sheet s = mustParse(kAlbum, {1800});
  EXPECT_EQ(s.Performer, "Группа Кино");
  EXPECT_EQ(s.Title, "Звезда по имени Солнце");
  EXPECT_EQ(s.Catalog, "1234567890123");
  EXPECT_EQ(s.Comments, (std::vector<std::string>{"GENRE Rock", "DATE 1988"}));
  ASSERT_EQ(s.Files.size(), 1u);
  const File& f = s.Files[0];
  EXPECT_EQ(f.Name, "My Album.flac");
  EXPECT_EQ(f.Type, WAVE);
  EXPECT_EQ(f.Duration, 1800);
  ASSERT_EQ(f.Tracks.size(), 3u);
  const Track& t1 = f.Tracks[0];
  EXPECT_EQ(t1.Title, "Первая");
  EXPECT_EQ(t1.Performer, "Виктор");
  EXPECT_EQ(t1.Songwriter, "В. Цой");
  EXPECT_EQ(t1.Isrc, "USRC17607839");
  EXPECT_EQ(t1.Flags, (std::vector<TrackFlag>{DCP, PRE}));
  // The backslash escapes inside single quotes give plain double quotes in the title.
  EXPECT_EQ(f.Tracks[1].Title, "Second \"quoted\" one");
  // INDEX 00 at 5:00 and 01 at 5:02: the track starts at 302 s and the one before ends there.
  EXPECT_DOUBLE_EQ(t1.StartPosition, 0);
  EXPECT_DOUBLE_EQ(t1.EndPosition, 302);
  EXPECT_DOUBLE_EQ(f.Tracks[1].StartPosition, 302);
  // INDEX 01 at 10:00 and 02 at 13:00: the second index counts.
  EXPECT_DOUBLE_EQ(f.Tracks[2].StartPosition, 780);
  // The last track ends at the file's 1800 s.
  EXPECT_DOUBLE_EQ(f.Tracks[2].EndPosition, 1800);
  EXPECT_EQ(f.Tracks[2].Postgap, (Time{0, 2, 0}));
  // Lookups compare names without extension: .wav and no extension match the .flac entry,
  // different case does not.
  EXPECT_EQ(s.FileTrackCount("My Album.wav"), 3);
  EXPECT_EQ(s.FileTrackCount("My Album"), 3);
  EXPECT_EQ(s.FileTrackCount("my album.flac"), 0);
  EXPECT_EQ(s.FileTracks("My Album.ape").size(), 3u);
  EXPECT_TRUE(s.FileTracks("Other").empty());
  EXPECT_EQ(s.TracksCount(), 3);
}

TEST(Cue, Positions) {
  const std::string twoTracks =
      "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 15:00:00\n";
  Sheet s = mustParse(twoTracks, {1800});
  // Track 1 starts at 0 and track 2 at 15:00, 900 s, so track 1 lasts 900 s.
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[0].Duration(), 900);
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].StartPosition, 900);
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].EndPosition, 1800);
  // Without a duration the last track cannot end before it starts.
  s = mustParse(twoTracks, {});
  // With no duration the file's length stays 0, so the end is max(0, 900) = 900.
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].EndPosition, 900);
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].Duration(), 0);
  // A PREGAP is silence outside the file: the track before still ends at the next start.
  s = mustParse(
      "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPREGAP 00:03:00\n"
      "INDEX 01 04:00:00\n",
      {600});
  // 240 is 4 × 60; the pregap's 3 s are not subtracted.
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[0].EndPosition, 240);
  EXPECT_EQ(s.Files[0].Tracks[1].Pregap, (Time{0, 3, 0}));
  // Frames are 1/75 s.
  s = mustParse("FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 01:02:15\n");
  // 01:02:15 is 60 + 2 + 15/75 = 62.2 s.
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].StartPosition, 62.2);
  // Several files: durations in file order; numbering starts again in each file; a later
  // file's PERFORMER before its first TRACK is the sheet's.
  s = mustParse(
      "PERFORMER One\nFILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
      "INDEX 01 01:00:00\nFILE b.wav WAVE\nPERFORMER Two\nTRACK 07 AUDIO\nINDEX 01 00:00:00\n"
      "TRACK 08 AUDIO\nINDEX 01 02:00:00\n",
      {100});
  // PERFORMER Two came after FILE b.wav but before its TRACK, so there was no current track and it
  // overwrote the sheet's One.
  EXPECT_EQ(s.Performer, "Two");
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].EndPosition, 100);
  // Track 07 ends at track 08's start, 02:00:00 = 120 s, and track 08 at max(0, 120).
  EXPECT_DOUBLE_EQ(s.Files[1].Tracks[0].EndPosition, 120);
  EXPECT_DOUBLE_EQ(s.Files[1].Tracks[1].EndPosition, 120);  // no duration for b.wav
  for (const auto& f : s.Files) {
    for (const auto& t : f.Tracks) EXPECT_GE(t.Duration(), 0);
  }
  // Later tracks written with earlier times never give negative lengths either.
  s = mustParse(
      "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 05:00:00\n"
      "TRACK 03 AUDIO\nINDEX 01 02:00:00\n",
      {600});
  // Track 2 starts at 300 s and track 3 at 120 s, so track 2 ends at max(120, 300) = 300, a zero
  // length.
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].Duration(), 0);
  // Lengths learnt after the parse place the ends again, each file's from its own length.
  s = mustParse(
      "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 01:00:00\n"
      "FILE b.wav WAVE\nTRACK 03 AUDIO\nINDEX 01 00:00:00\nTRACK 04 AUDIO\nINDEX 01 00:30:00\n",
      {100});
  // The files take 90 and 45 s: a.wav's last track ends at 90, b.wav's track 03 ends at track 04's
  // 30 s, and track 04 lasts 45 - 30 = 15 s.
  s.SetDurations({90, 45});
  EXPECT_DOUBLE_EQ(s.Files[0].Tracks[1].EndPosition, 90);
  EXPECT_DOUBLE_EQ(s.Files[1].Duration, 45);
  EXPECT_DOUBLE_EQ(s.Files[1].Tracks[0].EndPosition, 30);
  EXPECT_DOUBLE_EQ(s.Files[1].Tracks[1].Duration(), 15);
  // Ends are placed again from the lengths each file already holds.
  s.SetDurations({});
  EXPECT_DOUBLE_EQ(s.Files[1].Tracks[1].Duration(), 15) << "a file past the list keeps its length";
}

TEST(Cue, Errors) {
  // A valid file, track and first index, so later cases start at the fourth line with a current
  // track that already has INDEX 01.
  const std::string head = "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
  struct Case {
    std::string sheet, error;
  };
  // Each message is compared whole, including the line number and the nested wording each handler
  // adds, and an unquoted "My Album.flac" splits into three parameters.
  const std::vector<Case> cases = {
      {"FILE My Album.flac WAVE\n", "line 1: command FILE: recieved 3 parameters but 2 expected"},
      {"TITLE \"bad \\x escape\"\n", "line 1: usupported escape sequence '\\x'"},
      {"TITLE trailing\\\n", "line 1: unfinished escape sequence"},
      {"TITLE ab\"c\"\n", "line 1: unexpected quotation character"},
      {"FILE a.wav WAVE\n\n\n  track 01 AUDIO\n", "line 2: unknown command 'track'"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFTITLE x\n", "line 1: unknown command '\xEF\xBB\xBFTITLE'"},
      {"FILE a.wav WAVE\nTRACK 01 AUDIO\nTRACK 03 AUDIO\n",
       "line 3: failed to parse TRACK command. expected track number 2, but 3 recieved"},
      {"FILE a.wav WAVE\nTRACK 100 AUDIO\n",
       "line 2: failed to parse TRACK command. failed to parse track number parameter. value should be in 1..99 range"},
      {"FILE a.wav WAVE\nTRACK x AUDIO\n",
       "line 2: failed to parse TRACK command. failed to parse track number parameter: parsing \"x\": invalid syntax"},
      {"FILE a.wav WAVE\nTRACK 01 VIDEO\n", "line 2: failed to parse TRACK command. unknown track datatype: VIDEO"},
      {"TRACK 01 AUDIO\n",
       "line 1: failed to parse TRACK command. unexpected TRACK command, FILE command expected first"},
      {"FILE a.wav OGG\n", "line 1: failed to parse FILE command. unknown file type: OGG"},
      {"FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:02:00\n",
       "line 3: failed to parse INDEX command. first track index must start at 00:00:00"},
      {head + "TRACK 02 AUDIO\nINDEX 02 03:00:00\n",
       "line 5: failed to parse INDEX command. first track index should has 0 or 1 index number"},
      {head + "INDEX 03 01:00:00\n", "line 4: failed to parse INDEX command. expected 2 index number but 3 recieved"},
      {head + "INDEX 100 01:00:00\n",
       "line 4: failed to parse INDEX command. index number should be in 0..99 interval"},
      {"FILE a.wav WAVE\nINDEX 01 00:00:00\n",
       "line 2: failed to parse INDEX command. TRACK command should appears before INDEX command"},
      {head + "INDEX 02 03:60:00\n",
       "line 4: failed to parse INDEX command. failed to parse index start time: failed to parse seconds, seconds "
       "value "
       "can't be more than 59"},
      {head + "INDEX 02 03:59:75\n",
       "line 4: failed to parse INDEX command. failed to parse index start time: failed to parse frames, frames value "
       "can't be more than 74"},
      {head + "INDEX 02 3:4\n",
       "line 4: failed to parse INDEX command. failed to parse index start time: illegal time format, mm:ss:ff should "
       "be"},
      {head + "INDEX 02 a:00:00\n",
       "line 4: failed to parse INDEX command. failed to parse index start time: failed to parse minutes: parsing "
       "\"a\": "
       "invalid syntax"},
      {head + "INDEX 02 00:60:xx\n",
       "line 4: failed to parse INDEX command. failed to parse index start time: failed to parse seconds, seconds "
       "value "
       "can't be more than 59"},
      {head + "INDEX 02 00:01:x\n",
       "line 4: failed to parse INDEX command. failed to parse index start time: failed to parse frames value: parsing "
       "\"x\": invalid syntax"},
      {"CATALOG 123\n", "line 1: failed to parse CATALOG command. [123] is not valid catalog number"},
      {head + "ISRC USRC17607839\n",
       "line 4: failed to parse ISRC command. ISRC command must be specified before INDEX command"},
      {"FILE a.wav WAVE\nTRACK 01 AUDIO\nISRC US-C17607839\n",
       "line 3: failed to parse ISRC command. US-C17607839 is not valid ISRC number"},
      {"ISRC USRC17607839\n", "line 1: failed to parse ISRC command. TRACK command should appears before ISRC command"},
      {"FLAGS DCP\n", "line 1: failed to parse FLAGS command. TRACK command should appears before FLAGS command"},
      {"FILE a.wav WAVE\nTRACK 01 AUDIO\nFLAGS DCP XYZ\n",
       "line 3: failed to parse FLAGS command. unknown track flag: XYZ"},
      {head + "PREGAP 00:01:00\n",
       "line 4: failed to parse PREGAP command. PREGAP command must appear before any INDEX command"},
      {"PREGAP 00:01:00\n", "line 1: failed to parse PREGAP command. PREGAP command must appear after a TRACK command"},
      {"FILE a.wav WAVE\nTRACK 01 AUDIO\nPREGAP 1:2\n",
       "line 3: failed to parse PREGAP command. failed to parse pregap time: illegal time format, mm:ss:ff should be"},
      {"POSTGAP 00:01:00\n",
       "line 1: failed to parse POSTGAP command. POSTGAP command must appear after a TRACK command"},
      {head + "POSTGAP 00:01:75\n",
       "line 4: failed to parse POSTGAP command. failed to parse postgap time: failed to parse frames, frames value "
       "can't "
       "be more than 74"},
      {"TITLE\n", "line 1: command TITLE: recieved 0 parameters but 1 expected"},
  };
  // Each sheet is parsed with no durations and must fail with exactly the listed message.
  for (const auto& c : cases) {
    auto s = Parse(c.sheet, {});
    ASSERT_FALSE(s.ok()) << c.sheet;
    EXPECT_EQ(s.error().message(), c.error) << c.sheet;
  }
}

TEST(Cue, ParameterSplitting) {
  struct Case {
    std::string line;
    std::vector<std::string> comments;
  };
  // Each line becomes one REM comment, and the joined parameters show how splitLine cut the line.
  const std::vector<Case> cases = {
      {"REM", {""}},
      {"REM   a    b  ", {"a b"}},
      {"REM \"b c\"d", {"b cd"}},
      {"REM 'single \" inside'", {"single \" inside"}},
      {"REM a\\tb\\nc\\\\d\\'e", {"a\tb\nc\\d'e"}},
      {"REM \"\"", {""}},
      {"REM \"open quote", {"open quote"}},
      {"REM \"\" x", {"x"}},
      {"REM a\xC2\xA0"
       "b",
       {"a b"}},  // NO-BREAK SPACE separates
  };
  for (const auto& c : cases) {
    Sheet s = mustParse(c.line + "\n");
    EXPECT_EQ(s.Comments, c.comments) << c.line;
  }
}

TEST(Cue, TextIsSanitisedByCharacter) {
  // Cyrillic letters whose UTF-8 holds the bytes 85 and A0 stay whole: "Ѕ" is D0 85, "Ѡ" D1 A0, "à" C3 A0.
  Sheet s = mustParse("PERFORMER Ѕѡà\xD1\xA0\nTITLE \"x\"\n");
  // None of these characters is split, trimmed or treated as a separator.
  EXPECT_EQ(s.Performer, "Ѕѡà\xD1\xA0");
  // Combining marks go, invalid bytes become U+FFFD, a leading BOM is dropped.
  s = mustParse("\xEF\xBB\xBFTITLE \"e\xCC\x81t\xFF\xFE\"\r\nPERFORMER x\r\n");
  // The combining mark after e is dropped, FF and FE each become U+FFFD, and CR LF endings leave
  // no CR in the title.
  EXPECT_EQ(s.Title, "et\uFFFD\uFFFD");
  EXPECT_EQ(s.Performer, "x");
  // Unicode white space around the line is trimmed.
  s = mustParse("\xE3\x80\x80TITLE x\xE2\x80\x83\n");
  EXPECT_EQ(s.Title, "x");
}

TEST(Cue, TextIsCutAt80BytesOnACharacterBoundary) {
  Sheet s = mustParse("TITLE " + std::string(100, 'a') + "\n");
  // 100 ASCII letters are cut to exactly 80 bytes.
  EXPECT_EQ(s.Title, std::string(80, 'a'));
  // 79 ASCII bytes and a two-byte letter: the letter would straddle byte 80 and is dropped.
  s = mustParse("PERFORMER \"" + std::string(79, 'a') + "ж\"\n");
  EXPECT_EQ(s.Performer, std::string(79, 'a'));
  s = mustParse("FILE a.wav WAVE\nTRACK 01 AUDIO\nSONGWRITER \"" + std::string(40, '\xD0') + "\"\n");
  // 40 invalid bytes became 40 three-byte replacements: 26 whole ones fit.
  std::string expected;
  for (int i = 0; i < 26; ++i) expected += "\uFFFD";
  // 40 × 3 = 120 bytes; byte 80 is the third byte of the 27th replacement, so the cut backs up to
  // 78 bytes.
  EXPECT_EQ(s.Files[0].Tracks[0].Songwriter, expected);
}

TEST(Cue, LongLinesComeInPieces) {
  // 5,000 bytes: a piece of 4,096 and one of 904, each handled as a line.
  const std::string line = "REM " + std::string(4092, 'x') + "REM " + std::string(900, 'y');
  ASSERT_EQ(line.size(), 5000u);
  Sheet s = mustParse(line + "\n");
  EXPECT_EQ(s.Comments, (std::vector<std::string>{std::string(4092, 'x'), std::string(900, 'y')}));
}

TEST(Cue, LongLinePieceIsParsedAsALine) {
  // The first 4,096 bytes end the REM piece; "TITLE tail" is the next piece and sets the sheet
  // title.
  const std::string line = "REM " + std::string(4092, 'x') + "TITLE tail";
  auto s = Parse(line + "\n", {});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Title, "tail");
  // A CR LF that straddles the piece's end is still one line ending.
  std::string crlf = "REM " + std::string(4091, 'x') + "\r\nTITLE t\r\n";
  s = Parse(crlf, {});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Title, "t");
}

TEST(Cue, NoTrailingNewlineAndEmptyInput) {
  // A last line without a newline is still parsed.
  Sheet s = mustParse("TITLE last");
  EXPECT_EQ(s.Title, "last");
  // Empty input gives an empty Sheet, not an error.
  s = mustParse("");
  EXPECT_TRUE(s.Files.empty());
  EXPECT_EQ(s.TracksCount(), 0);
}

TEST(Cue, ReadsFromAStream) {
  std::istringstream in(kAlbum);
  auto s = Parse(in, {1800});
  ASSERT_OK(s);
  EXPECT_EQ(s->TracksCount(), 3);
}

TEST(Cue, WithoutExtension) {
  EXPECT_EQ(withoutExtension("a.flac"), "a");
  EXPECT_EQ(withoutExtension("a.b.flac"), "a.b");
  EXPECT_EQ(withoutExtension("dir.x/a"), "dir.x/a");
  EXPECT_EQ(withoutExtension("dir.x\\a"), "dir.x\\a");
  EXPECT_EQ(withoutExtension("noext"), "noext");
  EXPECT_EQ(withoutExtension(".hidden"), "");
}

}  // namespace
}  // namespace tessor::cue
