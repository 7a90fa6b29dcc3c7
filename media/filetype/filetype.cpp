#include "media/filetype/filetype.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "lib/strings.h"

namespace tessor::filetype {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::array<std::string_view, 46> kSupported = {
    "aac", "ape", "asf", "caf",  "mp4", "flac", "l",   "m4a", "m4b", "r",   "sd2", "snd",  "spx", "wav", "it",  "mo3",
    "mod", "mtm", "s3m", "umx",  "xm",  "ay",   "gbs", "gym", "hes", "kss", "nsf", "nsfe", "sap", "spc", "vgm", "vgz",
    "mp3", "oga", "ogg", "opus", "tta", "wv",   "ra",  "rm",  "dsf", "dff", "aif", "aiff", "wma", "mpc"};

constexpr std::array<std::string_view, 24> kExtensionOnly = {"l",   "r",    "sd2", "spx", "it",  "mo3", "mod", "mtm",
                                                             "s3m", "umx",  "xm",  "ay",  "gbs", "gym", "hes", "kss",
                                                             "nsf", "nsfe", "sap", "spc", "vgm", "vgz", "ra",  "rm"};

const std::unordered_set<std::string_view>& supportedSet() {
  static const std::unordered_set<std::string_view> set(kSupported.begin(), kSupported.end());
  return set;
}
const std::unordered_set<std::string_view>& extensionOnlySet() {
  static const std::unordered_set<std::string_view> set(kExtensionOnly.begin(), kExtensionOnly.end());
  return set;
}

// Lower-cases `ext` without its one leading dot and looks it up. No extension in the
// tables is longer than four characters, so anything longer is simply absent.
bool lookup(const std::unordered_set<std::string_view>& set, std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  char buf[8];
  if (ext.empty() || ext.size() > sizeof buf) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) buf[i] = strings::asciiLower(ext[i]);
  return set.contains(std::string_view(buf, ext.size()));
}

bool at(Bytes b, std::size_t off, std::string_view s) {
  return b.size() >= off + s.size() && std::memcmp(b.data() + off, s.data(), s.size()) == 0;
}

// A valid MPEG audio frame header: 11 sync bits, a version and a layer that are not reserved,
// a bitrate index other than 1111 and a sampling-rate index other than 11.
bool isMpegFrameHeader(Bytes b) {
  if (b.size() < 3 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const int version = (b[1] >> 3) & 0x3;
  const int layer = (b[1] >> 1) & 0x3;
  const int bitrate = (b[2] >> 4) & 0xF;
  const int rate = (b[2] >> 2) & 0x3;
  return version != 1 && layer != 0 && bitrate != 0xF && rate != 3;
}

// Brands of the ISO base media files that carry audio (iTunes audio and audiobooks, Flash audio,
// Sony's, and the generic ISO and MPEG-4 brands that audio encoders write).
bool isAudioMp4Brand(Bytes b, std::size_t off) {
  static constexpr std::array<std::string_view, 10> kBrands = {"M4A ", "M4B ", "M4P ", "F4A ", "F4B ",
                                                               "MSNV", "isom", "iso2", "mp41", "mp42"};
  return std::any_of(kBrands.begin(), kBrands.end(), [&](std::string_view brand) { return at(b, off, brand); });
}

// The ftyp box's major brand or one of its compatible brands (as far as the buffer reaches) is an
// audio brand.
bool isAudioMp4(Bytes b) {
  if (b.size() < 12 || !at(b, 4, "ftyp")) return false;
  if (isAudioMp4Brand(b, 8)) return true;
  const std::size_t boxSize = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
  const std::size_t end = std::min(boxSize, b.size());
  for (std::size_t off = 16; off + 4 <= end; off += 4) {
    if (isAudioMp4Brand(b, off)) return true;
  }
  return false;
}

using Matcher = bool (*)(Bytes);

// The audio signatures. AMR (23 21 41 4D 52 0A) is deliberately absent: AMR files are not audio here.
constexpr Matcher kMatchers[] = {
    // MIDI
    [](Bytes b) { return at(b, 0, "MThd"); },
    // MP3: an ID3v2 tag, or an MPEG audio frame header
    [](Bytes b) { return at(b, 0, "ID3") || (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xFB) || isMpegFrameHeader(b); },
    // M4A
    [](Bytes b) { return at(b, 4, "ftypM4A") || at(b, 0, "M4A "); },
    // Ogg
    [](Bytes b) { return at(b, 0, "OggS"); },
    // FLAC
    [](Bytes b) { return at(b, 0, "fLaC"); },
    // WAV
    [](Bytes b) { return at(b, 0, "RIFF") && at(b, 8, "WAVE"); },
    // AIFF
    [](Bytes b) { return at(b, 0, "FORM") && at(b, 8, "AIFF"); },
    // ASF / WMA: the ASF header object identifier
    [](Bytes b) {
      static constexpr std::uint8_t kGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
      return b.size() >= 16 && std::memcmp(b.data(), kGuid, 16) == 0;
    },
    // AAC: an ADTS frame header
    [](Bytes b) { return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xF1 || b[1] == 0xF9); },
    // Monkey's Audio
    [](Bytes b) { return at(b, 0, "MAC "); },
    // MP4 with an audio brand
    isAudioMp4,
    // WavPack
    [](Bytes b) { return at(b, 0, "wvpk"); },
    // M4B: a 24-byte ftyp box, whatever its brand
    [](Bytes b) {
      static constexpr std::uint8_t kBox[8] = {0x00, 0x00, 0x00, 0x18, 0x66, 0x74, 0x79, 0x70};
      return b.size() >= 8 && std::memcmp(b.data(), kBox, 8) == 0;
    },
    // Core Audio Format, file version 1
    [](Bytes b) { return at(b, 0, "caff") && b.size() >= 6 && b[4] == 0x00 && b[5] == 0x01; },
    // True Audio
    [](Bytes b) { return at(b, 0, "TTA") && b.size() >= 4 && (b[3] == '1' || b[3] == '2'); },
    // DSF
    [](Bytes b) { return at(b, 0, "DSD "); },
    // DSDIFF
    [](Bytes b) { return at(b, 0, "FRM8") && at(b, 12, "DSD "); },
    // A bare Opus header
    [](Bytes b) { return at(b, 0, "OpusHead"); },
    // Musepack SV8, or SV7
    [](Bytes b) { return at(b, 0, "MPCK") || (at(b, 0, "MP+") && b.size() >= 4 && (b[3] == 0x07 || b[3] == 0x17)); },
};

}  // namespace

bool IsAllowed(std::string_view ext) { return lookup(supportedSet(), ext); }

bool IsPartiallySupported(std::string_view ext) { return lookup(extensionOnlySet(), ext); }

bool IsAudio(std::span<const std::uint8_t> buf) {
  return std::any_of(std::begin(kMatchers), std::end(kMatchers), [&](Matcher m) { return m(buf); });
}

}  // namespace tessor::filetype
