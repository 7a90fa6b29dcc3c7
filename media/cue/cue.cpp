/*
 * Parses CUE sheets line by line into a Sheet. readLine yields each line or 4,096-byte piece, the
 * byte-order mark is dropped from the first one, sanitize and trimSpace clean it by whole UTF-8
 * characters, and splitLine cuts it into a command word and parameters with quotes and escapes.
 * The command is found in kCommands, its parameter count is checked, and its handler updates the
 * Sheet, mostly through currentTrack (the last track of the last FILE), so command order matters.
 * The first failure stops the parse with the line number prefixed, and after the last line
 * SetDurations turns index times and file lengths into track starts and ends.
 */
#include "media/cue/cue.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <sstream>

namespace tessor::cue {
namespace {

// Longest piece readLine returns; a longer line is handled as several lines.
constexpr std::size_t kLineBuffer = 4096;
// Byte limit for PERFORMER, TITLE and SONGWRITER values, applied by cutText.
constexpr std::size_t kMaxTextBytes = 80;
constexpr char32_t kReplacement = 0xFFFD;

// One UTF-8 character at s[i]: its code point and length, or length 0 for an invalid byte.
std::pair<char32_t, std::size_t> decodeChar(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  // The lead byte fixes the length and the smallest code point that length may encode; its low
  // bits start cp.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 0};
  }
  // A sequence cut off by the end of s is invalid, so a lead byte in the last position yields
  // length 0 instead of reading past the view.
  if (i + len > s.size()) return {kReplacement, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), surrogates and values past
  // U+10FFFF, so only shortest encodings of scalar values pass.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 0};
  return {cp, len};
}

// Encodes a code point as UTF-8 in 1 to 4 bytes; its only caller here passes U+FFFD, which takes
// three bytes.
void appendChar(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// White space, tested on whole characters (never on a byte inside one).
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A also counts as space; any other code point does not.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Valid UTF-8 in, so decoding cannot fail here.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decodeChar(s, begin);
    if (!isSpace(cp)) break;
    begin += len;
  }
  // end moves past each non-space character, so trailing space is dropped without decoding
  // backwards. A length of 0 would not advance i, which is why only sanitized text is passed in.
  std::size_t end = begin, i = begin;
  while (i < s.size()) {
    auto [cp, len] = decodeChar(s, i);
    i += len;
    if (!isSpace(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Drops combining marks and turns every byte that is not valid UTF-8 into U+FFFD.
std::string sanitize(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    auto [cp, len] = decodeChar(raw, i);
    // An invalid byte costs one input byte and three output bytes, and decoding resumes at the
    // next byte, so FF FE gives two replacements.
    if (len == 0) {
      appendChar(out, kReplacement);
      ++i;
      continue;
    }
    // Characters of ICU general category Mn are dropped, so an e followed by a combining accent
    // keeps only the e; all others are copied as their original bytes.
    if (u_charType(static_cast<UChar32>(cp)) != U_NON_SPACING_MARK) out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

// At most the first 80 bytes, cut back to the start of a character.
std::string cutText(const std::string& s) {
  if (s.size() <= kMaxTextBytes) return s;
  std::size_t n = kMaxTextBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Accepts an optional '+' or '-' and decimal digits with nothing else: "+07" gives 7, while "",
// "+", "+-5", "7x" and " 7" are invalid syntax. Values outside long long give the out-of-range
// message.
Result<long long> parseInt(const std::string& s) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') ++begin;
  long long v = 0;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc::result_out_of_range) return Error::format("parsing \"{}\": value out of range", s);
  if (ec != std::errc() || p != end || begin == end || (*begin == '-' && begin != s.data())) {
    return Error::format("parsing \"{}\": invalid syntax", s);
  }
  return v;
}

Result<int> parseIntIn(const std::string& s) {
  ASSIGN_OR_RETURN(auto v, parseInt(s));
  // Narrows to the 32-bit range with the same message shape as parseInt's overflow.
  if (v < INT32_MIN || v > INT32_MAX) return Error::format("parsing \"{}\": value out of range", s);
  return static_cast<int>(v);
}

Result<Time> parseTime(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits on every colon, so "3:4" yields two parts and "1:2:3:4" four; only exactly three are
  // accepted.
  for (;;) {
    const std::size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return Error("illegal time format, mm:ss:ff should be");
  Time t;
  auto min = parseIntIn(parts[0]);
  if (!min.ok()) return Error::wrap("failed to parse minutes", min.error());
  auto sec = parseIntIn(parts[1]);
  if (!sec.ok()) return Error::wrap("failed to parse seconds", sec.error());
  // Parts are checked in order, so "00:60:xx" reports the seconds before the bad frames are looked
  // at.
  if (*sec >= 60) return Error("failed to parse seconds, seconds value can't be more than 59");
  auto frames = parseIntIn(parts[2]);
  if (!frames.ok()) return Error::wrap("failed to parse frames value", frames.error());
  if (*frames >= 75) return Error("failed to parse frames, frames value can't be more than 74");
  t.Min = *min;
  t.Sec = *sec;
  t.Frames = *frames;
  return t;
}

struct Split {
  std::string command;
  std::vector<std::string> params;
};

// The command is every byte before the first space character; with nothing after it, the parameter
// list is empty, which is how "TITLE" alone gets the count error.
Result<Split> splitLine(std::string_view line) {
  Split out;
  std::size_t i = 0;
  while (i < line.size()) {
    auto [cp, len] = decodeChar(line, i);
    if (isSpace(cp)) break;
    i += len;
  }
  out.command = std::string(line.substr(0, i));
  if (i == line.size()) return out;
  // rest is trimmed, so the loop starts on a non-space character and ends on one or on a quote.
  const std::string_view rest = trimSpace(line.substr(i));
  std::string token;
  char32_t quote = 0;  // the open quote, or 0 outside quotes
  for (std::size_t k = 0; k < rest.size();) {
    auto [c, len] = decodeChar(rest, k);
    const std::string_view ch = rest.substr(k, len);
    k += len;
    if (c == '\\') {
      if (k >= rest.size()) return Error("unfinished escape sequence");
      auto [e, elen] = decodeChar(rest, k);
      // The backslash is one byte, so k - 1 is its position and seq spans it plus the escaped
      // character for the error text.
      const std::string_view seq = rest.substr(k - 1, elen + 1);
      k += elen;
      switch (e) {
        case '"':
          token += '"';
          break;
        case '\'':
          token += '\'';
          break;
        case '\\':
          token += '\\';
          break;
        case 'n':
          token += '\n';
          break;
        case 't':
          token += '\t';
          break;
        default:
          return Error::format("usupported escape sequence '{}'", seq);
      }
      continue;
    }
    // Inside quotes every character, space included, goes into the token until the same quote
    // character closes it; the other kind of quote is literal, as in 'single " inside'.
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        token.append(ch);
      }
      continue;
    }
    // A quote may open only at the start of a token, so ab"c" is an error, while text after a
    // closing quote continues the token: "b c"d gives b cd.
    if (c == '"' || c == '\'') {
      if (!token.empty()) return Error("unexpected quotation character");
      quote = c;
    } else if (isSpace(c)) {
      // Runs of space end a token once; an empty token, such as from "" followed by space, is
      // dropped here.
      if (!token.empty()) out.params.push_back(std::move(token));
      token.clear();
    } else {
      token.append(ch);
    }
  }
  // The last token is pushed even when empty, so "" at the end of the line is one empty parameter,
  // and any text after the command gives at least one parameter.
  out.params.push_back(std::move(token));
  return out;
}

template <typename E>
struct Word {
  std::string_view text;
  E value;
};
// Exact, case-sensitive words and the enum value each maps to; lookupWord scans a table in order
// and returns null for any other text.
constexpr Word<FileType> kFileTypes[] = {
    {"BINARY", BINARY}, {"MOTOROLA", MOTOROLA}, {"AIFF", AIFF}, {"WAVE", WAVE}, {"MP3", MP3}};
constexpr Word<TrackDataType> kDataTypes[] = {{"AUDIO", AUDIO},           {"CDG", CDG},
                                              {"MODE1/2048", MODE1_2048}, {"MODE1/2352", MODE1_2352},
                                              {"MODE2/2336", MODE2_2336}, {"MODE2/2352", MODE2_2352},
                                              {"CDI/2336", CDI_2336},     {"CDI/2352", CDI_2352}};
constexpr Word<TrackFlag> kFlags[] = {{"DCP", DCP}, {"4CH", FOUR_CH}, {"PRE", PRE}, {"SCMS", SCMS}};

template <typename E, std::size_t N>
const E* lookupWord(const Word<E> (&table)[N], std::string_view text) {
  for (const auto& w : table) {
    if (w.text == text) return &w.value;
  }
  return nullptr;
}

using Params = std::vector<std::string>;

// The last track of the last FILE, or null when there is no FILE or the last one has no track yet.
// A new FILE thus makes per-track commands fall back or fail until its first TRACK.
Track* currentTrack(Sheet& s) {
  if (s.Files.empty() || s.Files.back().Tracks.empty()) return nullptr;
  return &s.Files.back().Tracks.back();
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Status catalog(const Params& p, Sheet& s) {
  // Exactly 13 ASCII digits.
  if (p[0].size() != 13 || !allDigits(p[0])) {
    std::string list;
    for (const auto& x : p) list += (list.empty() ? "" : " ") + x;
    return Error::format("[{}] is not valid catalog number", list);
  }
  s.Catalog = p[0];
  return {};
}

Status cdTextFile(const Params& p, Sheet& s) {
  s.CdTextFile = p[0];
  return {};
}

Status file(const Params& p, Sheet& s) {
  const FileType* type = lookupWord(kFileTypes, p[1]);
  if (!type) return Error::format("unknown file type: {}", p[1]);
  // The type is checked before anything is added; the new File starts with no tracks and duration
  // 0 until SetDurations.
  s.Files.push_back(File{p[0], *type, {}, 0});
  return {};
}

Status flags(const Params& p, Sheet& s) {
  Track* t = currentTrack(s);
  if (!t) return Error("TRACK command should appears before FLAGS command");
  // Words are checked and appended one by one; repeats are kept.
  for (const auto& word : p) {
    const TrackFlag* f = lookupWord(kFlags, word);
    if (!f) return Error::format("unknown track flag: {}", word);
    t->Flags.push_back(*f);
  }
  return {};
}

// Checks run in order: a FILE exists, the number parses and is in 1..99, the datatype is known,
// and it is one more than the previous track of this file. The first track of each file may take
// any number in range, e.g. TRACK 07 after a file whose tracks end at 02.
Status track(const Params& p, Sheet& s) {
  if (s.Files.empty()) return Error("unexpected TRACK command, FILE command expected first");
  auto n = parseIntIn(p[0]);
  if (!n.ok()) return Error::wrap("failed to parse track number parameter", n.error());
  if (*n < 1 || *n > 99) return Error("failed to parse track number parameter. value should be in 1..99 range");
  const TrackDataType* type = lookupWord(kDataTypes, p[1]);
  if (!type) return Error::format("unknown track datatype: {}", p[1]);
  File& f = s.Files.back();
  if (!f.Tracks.empty() && *n != f.Tracks.back().Number + 1) {
    return Error::format("expected track number {}, but {} recieved", f.Tracks.back().Number + 1, *n);
  }
  Track t;
  t.Number = *n;
  t.DataType = *type;
  f.Tracks.push_back(std::move(t));
  return {};
}

Status index(const Params& p, Sheet& s) {
  // The time is parsed before the number, so a line with both wrong reports the time.
  auto time = parseTime(p[1]);
  if (!time.ok()) return Error::wrap("failed to parse index start time", time.error());
  auto n = parseIntIn(p[0]);
  if (!n.ok()) return Error::wrap("failed to parse index number", n.error());
  if (*n < 0 || *n > 99) return Error("index number should be in 0..99 interval");
  Track* t = currentTrack(s);
  if (!t) return Error("TRACK command should appears before INDEX command");
  const auto& tracks = s.Files.back().Tracks;
  // Until some track of the current file has an index, the new one must be at 00:00:00, checked as
  // the three fields summing to zero.
  const bool fileHasIndex =
      std::any_of(tracks.begin(), tracks.end(), [](const Track& x) { return !x.Indexes.empty(); });
  if (!fileHasIndex && time->Min + time->Sec + time->Frames != 0) {
    return Error("first track index must start at 00:00:00");
  }
  // A track's first index is number 0 or 1, and each later one is one more than the last, e.g. 00,
  // then 01, then 02.
  if (!t->Indexes.empty()) {
    if (*n != t->Indexes.back().Number + 1) {
      return Error::format("expected {} index number but {} recieved", t->Indexes.back().Number + 1, *n);
    }
  } else if (*n != 0 && *n != 1) {
    return Error("first track index should has 0 or 1 index number");
  }
  t->Indexes.push_back(Index{*n, *time});
  return {};
}

Status isrc(const Params& p, Sheet& s) {
  Track* t = currentTrack(s);
  if (!t) return Error("TRACK command should appears before ISRC command");
  if (!t->Indexes.empty()) return Error("ISRC command must be specified before INDEX command");
  const std::string& v = p[0];
  // 12 characters: five ASCII letters or digits, then seven digits; USRC17607839 passes and
  // US-C17607839 fails on the dash.
  const bool ok =
      v.size() == 12 && std::all_of(v.begin(), v.begin() + 5, isAsciiAlnum) && allDigits(std::string_view(v).substr(5));
  if (!ok) return Error::format("{} is not valid ISRC number", v);
  t->Isrc = v;
  return {};
}

// PERFORMER, TITLE and SONGWRITER: of the current track, else of the sheet.
template <std::string Track::*OfTrack, std::string Sheet::*OfSheet>
Status text(const Params& p, Sheet& s) {
  // Member pointers pick the field, so one body serves all three commands; the value is cut to 80
  // bytes on a character boundary.
  Track* t = currentTrack(s);
  (t ? t->*OfTrack : s.*OfSheet) = cutText(p[0]);
  return {};
}
constexpr auto performer = text<&Track::Performer, &Sheet::Performer>;
constexpr auto title = text<&Track::Title, &Sheet::Title>;
constexpr auto songwriter = text<&Track::Songwriter, &Sheet::Songwriter>;

Status pregap(const Params& p, Sheet& s) {
  Track* t = currentTrack(s);
  // Allowed only between TRACK and that track's first INDEX; POSTGAP below may come at any point
  // after TRACK.
  if (!t) return Error("PREGAP command must appear after a TRACK command");
  if (!t->Indexes.empty()) return Error("PREGAP command must appear before any INDEX command");
  auto time = parseTime(p[0]);
  if (!time.ok()) return Error::wrap("failed to parse pregap time", time.error());
  t->Pregap = *time;
  return {};
}

Status postgap(const Params& p, Sheet& s) {
  Track* t = currentTrack(s);
  if (!t) return Error("POSTGAP command must appear after a TRACK command");
  auto time = parseTime(p[0]);
  if (!time.ok()) return Error::wrap("failed to parse postgap time", time.error());
  t->Postgap = *time;
  return {};
}

Status rem(const Params& p, Sheet& s) {
  std::string c;
  // Parameters are joined with single spaces, so runs of space collapse: "REM   a    b" stores "a
  // b".
  for (std::size_t i = 0; i < p.size(); ++i) c += (i ? " " : "") + p[i];
  s.Comments.push_back(std::move(c));
  return {};
}

// parser gets exactly paramsCount parameters unless that is -1, as Parse checks before the call,
// so handlers index p[0] and p[1] without checking the size.
struct Command {
  std::string_view name;
  int paramsCount;  // -1: any number
  Status (*parser)(const Params&, Sheet&);
};
constexpr Command kCommands[] = {
    {"CATALOG", 1, catalog},
    {"CDTEXTFILE", 1, cdTextFile},
    {"FILE", 2, file},
    {"FLAGS", -1, flags},
    {"INDEX", 2, index},
    {"ISRC", 1, isrc},
    {"PERFORMER", 1, performer},
    {"POSTGAP", 1, postgap},
    {"PREGAP", 1, pregap},
    {"REM", -1, rem},
    {"SONGWRITER", 1, songwriter},
    {"TITLE", 1, title},
    {"TRACK", 2, track},
};

// Reads the next line or piece of at most 4,096 bytes (a long line comes in pieces, as from a
// 4,096-byte line buffer). False at the end of the input.
bool readLine(std::istream& in, std::string& line) {
  // Reads bytes straight from the stream buffer, so the istream's eofbit is set here by hand.
  line.clear();
  std::streambuf* sb = in.rdbuf();
  bool any = false;
  for (;;) {
    const int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      // Input ending without a newline still gives its last line; nothing left gives false.
      return any;
    }
    any = true;
    if (c == '\n') {
      // A CR before LF is dropped, so CRLF and LF files read alike.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.push_back(static_cast<char>(c));
    if (line.size() == kLineBuffer) {
      // A "\r\n" straddling the piece's end stays together for the next read.
      if (line.back() == '\r') {
        sb->sungetc();
        // The returned piece is then 4,095 bytes.
        line.pop_back();
      }
      return true;
    }
  }
}

}  // namespace

// Indexes[1] is the second entry whatever its number: with INDEX 01 at 10:00 and 02 at 13:00, it
// is 13:00, 780 s.
Time Track::StartTime() const {
  if (Indexes.empty()) return {};
  if (Indexes.size() == 1) return Indexes[0].Time;
  return Indexes[1].Time;
}

std::string_view withoutExtension(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  // A dot counts only after the last separator: in "dir.x/a" the dot is at 3 and the slash at 5,
  // so the name comes back whole. For ".hidden" the result is empty.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name;
  return name.substr(0, dot);
}

// Matches by stem, case-sensitively, so "My Album.wav" finds "My Album.flac" but "my album.flac"
// does not; 0 when nothing matches.
int Sheet::FileTrackCount(std::string_view name) const {
  const std::string_view want = withoutExtension(name);
  for (const File& f : Files) {
    if (withoutExtension(f.Name) == want) return static_cast<int>(f.Tracks.size());
  }
  return 0;
}

// Returns a copy of the first matching file's tracks, or none.
std::vector<Track> Sheet::FileTracks(std::string_view name) const {
  const std::string_view want = withoutExtension(name);
  for (const File& f : Files) {
    if (withoutExtension(f.Name) == want) return f.Tracks;
  }
  return {};
}

int Sheet::TracksCount() const {
  int n = 0;
  for (const File& f : Files) n += static_cast<int>(f.Tracks.size());
  return n;
}

Result<Sheet> Parse(std::istream& in, const std::vector<double>& durations) {
  Sheet sheet;
  std::string raw;
  // lineNo counts only non-blank lines and pieces, so blank lines do not shift the reported
  // number.
  int lineNo = 0;
  bool first = true;
  while (readLine(in, raw)) {
    if (in.bad()) return Error("read error");
    std::string_view view(raw);
    // Only the first piece may lose a byte-order mark, and only one; a second mark stays as part
    // of the command word.
    if (first && view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    first = false;
    const std::string clean = sanitize(view);
    const std::string_view line = trimSpace(clean);
    if (line.empty()) continue;
    ++lineNo;
    auto split = splitLine(line);
    if (!split.ok()) return Error::format("line {}: {}", lineNo, split.error().message());
    const Command* cmd = nullptr;
    // Names compare exactly, so lower-case commands are unknown.
    for (const Command& c : kCommands) {
      if (c.name == split->command) cmd = &c;
    }
    if (!cmd) return Error::format("line {}: unknown command '{}'", lineNo, split->command);
    const int got = static_cast<int>(split->params.size());
    if (cmd->paramsCount != -1 && cmd->paramsCount != got) {
      return Error::format("line {}: command {}: recieved {} parameters but {} expected", lineNo, cmd->name, got,
                           cmd->paramsCount);
    }
    if (auto st = cmd->parser(split->params, sheet); !st.ok()) {
      return Error::format("line {}: failed to parse {} command. {}", lineNo, cmd->name, st.error().message());
    }
  }
  if (in.bad()) return Error("read error");
  // Runs once after the last line, since a track's end depends on the next track's start.
  sheet.SetDurations(durations);
  return sheet;
}

void Sheet::SetDurations(const std::vector<double>& durations) {
  // All starts of a file are set before any end so each track can end at the next one's start. The
  // max keeps out-of-order tracks at zero length: starts 0, 300 and 120 s give the middle track an
  // end of max(120, 300) = 300.
  for (std::size_t i = 0; i < Files.size(); ++i) {
    File& f = Files[i];
    // A file beyond the list keeps its Duration: 0 after a parse, or the length from an earlier
    // call.
    if (i < durations.size()) f.Duration = durations[i];
    for (Track& t : f.Tracks) t.StartPosition = t.StartTime().Seconds();
    for (std::size_t k = 0; k < f.Tracks.size(); ++k) {
      Track& t = f.Tracks[k];
      // A PREGAP is silence that is not in the file: the track before still ends at the next start.
      const double end = k + 1 < f.Tracks.size() ? f.Tracks[k + 1].StartPosition : f.Duration;
      t.EndPosition = std::max(end, t.StartPosition);
    }
  }
}

Result<Sheet> Parse(std::string_view text, const std::vector<double>& durations) {
  // Copies the text into a string stream and parses it like any other input.
  std::istringstream in{std::string(text)};
  return Parse(in, durations);
}

}  // namespace tessor::cue
