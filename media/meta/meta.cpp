#include "media/meta/meta.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "api/ptypes/ptypes.h"
#include "lib/locale/locale.h"
#include "lib/strings.h"
#include "lib/utils/utils.h"
#include "media/charset/charset.h"
#include "media/enca/enca.h"
#include "media/taglib/taglib.h"
#include "platform/fs.h"
#include "platform/regular_file.h"

namespace tessor::meta {
namespace {

namespace fs = std::filesystem;

// The most of a sheet that is handed to charset detection; sheets are far smaller.
constexpr std::size_t kMaxSample = 1 << 20;

std::uint32_t nonNegative(int v) { return v > 0 ? static_cast<std::uint32_t>(v) : 0; }

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The decoder for the sample's charset, found by enca for the system locale's language.
Result<std::unique_ptr<charset::Decoder>> chooseDecoder(std::string_view sample) {
  ASSIGN_OR_RETURN(auto locales, locale::Locales());
  std::string lang;
  for (const std::string& raw : locales) {
    const std::string l = strings::asciiLower(raw);
    if (l.starts_with("en")) continue;
    lang = locale::LocaleToLang(l);
    break;
  }
  ASSIGN_OR_RETURN(auto analyser, enca::EncaAnalyser::New(lang));
  ASSIGN_OR_RETURN(auto name, analyser->FromBytes(sample, enca::kNameStyleMIME));
  ASSIGN_OR_RETURN(auto decoder, charset::Decoder::ForMIME(name));
  if (!decoder) return Error("could not detect encoding");
  return decoder;
}

}  // namespace

Info Parse(const std::string& path) {
  Info info;
  std::string artist, album, albumArtist;
  bool compilation = false;
  auto file = taglib::File::Read(path);
  if (file.ok()) {
    taglib::File& f = *file;
    artist = f.Artist();
    album = f.Album();
    albumArtist = f.AlbumArtist();
    compilation = f.IsCompilation();
    info.Artist.set_name(albumArtist.empty() ? artist : albumArtist);
    info.Album.set_name(album);
    info.Album.set_releaseyear(nonNegative(f.Year()));
    ::api::v1::Track t;
    t.set_albumname(album);
    t.set_artistname(artist);
    t.set_albumartistname(albumArtist);
    t.set_name(f.Title());
    t.set_discnumber(nonNegative(f.DiscNumber()));
    t.set_disctotal(nonNegative(f.TotalDisks()));
    t.set_tracknumber(nonNegative(f.Track()));
    t.set_tracktotal(nonNegative(f.TotalTracks()));
    t.set_duration(static_cast<double>(f.Length().count()));
    t.set_genrename(f.Genre());
    t.set_bitrate(nonNegative(f.Bitrate()));
    t.set_samplerate(nonNegative(f.Samplerate()));
    *t.mutable_iscompilation() = ptypes::CBoolProto(compilation);
    info.Tracks.push_back(std::move(t));
    std::string picture;
    auto r = f.Artwork([&](std::string_view bytes) -> Result<std::size_t> {
      picture.append(bytes);
      return bytes.size();
    });
    if (r.status.ok() && r.written > 0) info.Artwork = std::move(picture);
    f.Close();
  }

  if (compilation && albumArtist.empty()) {
    info.Artist.set_name(kVariousArtists);
  } else if (info.Artist.name().empty()) {
    info.Artist.set_name(kUntitledArtist);
  }
  if (info.Album.name().empty()) info.Album.set_name(kUntitledAlbum);
  info.Artist.set_normalizedname(utils::Normalize(info.Artist.name()));
  info.Album.set_normalizedname(utils::Normalize(info.Album.name()));

  const std::string base = fs::path(path).stem().string();
  for (::api::v1::Track& t : info.Tracks) {
    if (t.name().empty()) t.set_name(base);
    if (t.artistname().empty()) t.set_artistname(info.Artist.name());
    if (t.albumname().empty()) t.set_albumname(info.Album.name());
    t.set_normalizedname(utils::Normalize(t.name()));
  }
  return info;
}

Result<std::vector<std::string>> CUEList(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error(fmt::format("open {}: {}", folder, ec.message()), ErrorDomain::Errno, ec.value());
  std::vector<std::string> names;
  for (const fs::directory_entry& e : it) {
    std::error_code dirEc;
    if (e.is_directory(dirEc)) continue;
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.ends_with(".cue")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back((fs::path(folder) / n).string());
  return paths;
}

Result<double> FileDuration(const std::string& path) {
  ASSIGN_OR_RETURN(auto f, taglib::File::Read(path));
  const double seconds = static_cast<double>(f.Length().count());
  f.Close();
  return seconds;
}

Result<cue::Sheet> ParseCUE(const std::string& path, const std::vector<double>& durations) {
  auto bytes = platform::readRegularFile(path, cue::kMaxSheetBytes, "cue file");
  if (!bytes.ok()) return Error::wrap("could not open cue file", bytes.error());
  return ParseCUEText(*bytes, durations);
}

Result<cue::Sheet> ParseCUEText(const std::string& bytes, const std::vector<double>& durations) {
  auto first = cue::Parse(std::string_view(bytes), durations);
  if (!first.ok()) return Error::wrap("could not parse cue file", first.error());

  // Charset detection looks at the sheet's own bytes: the first reading has already turned every
  // byte that is not UTF-8 into U+FFFD.
  const std::string_view sample(bytes.data(), std::min(bytes.size(), kMaxSample));
  if (sample.empty() || validUtf8(sample)) return first;

  auto decoder = chooseDecoder(sample);
  if (!decoder.ok()) return first;
  std::istringstream in(bytes);
  charset::DecodingStreambuf decoded(in, std::move(*decoder));
  std::istream text(&decoded);
  return cue::Parse(text, durations);
}

Result<Info> NewInfo(const cue::Sheet& sheet, const std::vector<std::string>& names) {
  Info info;
  info.CUE = sheet;
  info.Artist.set_name(sheet.Performer);
  info.Artist.set_normalizedname(utils::Normalize(sheet.Performer));
  info.Album.set_name(sheet.Title);
  info.Album.set_normalizedname(utils::Normalize(sheet.Title));
  for (const cue::File& f : sheet.Files) {
    const std::string_view stem = cue::withoutExtension(f.Name);
    if (std::find(names.begin(), names.end(), stem) == names.end()) continue;
    for (const cue::Track& ct : f.Tracks) {
      ::api::v1::Track t;
      t.set_name(ct.Title);
      t.set_normalizedname(utils::Normalize(ct.Title));
      t.set_artistname(ct.Performer.empty() ? sheet.Performer : ct.Performer);
      t.set_albumartistname(sheet.Performer);
      t.set_albumname(sheet.Title);
      t.set_startposition(ct.StartPosition);
      t.set_duration(std::max(0.0, ct.EndPosition - ct.StartPosition));
      t.set_tracknumber(nonNegative(ct.Number));
      *t.mutable_partial() = ptypes::CBoolProto(f.Tracks.size() > 1);
      info.Tracks.push_back(std::move(t));
    }
  }
  if (info.Tracks.empty()) return Error("no one track found");
  return info;
}

}  // namespace tessor::meta
