#include "media/filetype/filetype.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessor::filetype {
namespace {

using namespace std::string_literals;

// The upload engine always hands over exactly kHeadSize bytes, zero-padded.
std::string head(std::string bytes) {
  bytes.resize(kHeadSize, '\0');
  return bytes;
}

std::string hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(FileType, IsAllowedByExtension) {
  for (const char* ext : {".FLAC", ".flac", "flac", ".Mp3", ".wv", ".dff", ".nsfe", ".l", ".aif", ".m4b", ".opus"}) {
    EXPECT_TRUE(IsAllowed(ext)) << ext;
  }
  for (const char* ext : {"", ".", ".aifc", ".mid", ".amr", ".iff", "..flac", ".flac ", ".flacx", ".txt"}) {
    EXPECT_FALSE(IsAllowed(ext)) << ext;
  }
}

TEST(FileType, ExtensionOnlyFormats) {
  for (const char* ext : {"mod", ".xm", ".SPC", "nsfe", ".rm", ".ra", "vgz"})
    EXPECT_TRUE(IsPartiallySupported(ext)) << ext;
  for (const char* ext : {"mp3", ".flac", "", ".", "aac", "wma"}) EXPECT_FALSE(IsPartiallySupported(ext)) << ext;
}

TEST(FileType, Signatures) {
  struct Case {
    std::string what;
    std::string bytes;
    bool audio;
  };
  const std::vector<Case> cases = {
      {"id3 alone"s, "ID3"s, true},
      {"mpeg1 layer3"s, hex({0xFF, 0xFB, 0x90, 0x64}), true},
      {"mpeg1 layer3 with crc"s, hex({0xFF, 0xFA, 0x90, 0x64}), true},
      {"mpeg2 layer3"s, hex({0xFF, 0xF3, 0x50, 0xC4}), true},
      {"mpeg2.5 layer3"s, hex({0xFF, 0xE3, 0x50, 0xC4}), true},
      {"mpeg reserved version"s, hex({0xFF, 0xEB, 0x90, 0x64}), false},
      {"mpeg bad bitrate"s, hex({0xFF, 0xF3, 0xF0, 0x64}), false},
      {"mpeg reserved rate"s, hex({0xFF, 0xF3, 0x5C, 0x64}), false},
      {"adts"s, hex({0xFF, 0xF1, 0x50, 0x80}), true},
      {"adts mpeg2"s, hex({0xFF, 0xF9, 0x50, 0x80}), true},
      {"midi"s, "MThd\0\0\0\6"s, true},
      {"ogg"s, "OggS\0\2"s, true},
      {"opus head"s, "OpusHead"s, true},
      {"flac"s, "fLaC\0\0\0\x22"s, true},
      {"wav"s, "RIFF\x24\0\0\0WAVEfmt "s, true},
      {"riff not wave"s, "RIFF\x24\0\0\0AVI "s, false},
      {"aiff"s,
       "FORM\0\0\0\x20"
       "AIFFCOMM"s,
       true},
      {"aiff-c"s,
       "FORM\0\0\0\x20"
       "AIFCFVER"s,
       false},
      {"asf"s, hex({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}),
       true},
      {"ape"s, "MAC \x96\x0f"s, true},
      {"wavpack"s, "wvpk"s, true},
      {"caf v1"s, hex({'c', 'a', 'f', 'f', 0, 1}), true},
      {"caf v2"s, hex({'c', 'a', 'f', 'f', 0, 2}), false},
      {"tta1"s, "TTA1"s, true},
      {"tta3"s, "TTA3"s, false},
      {"dsf"s, "DSD \x1c\0\0\0"s, true},
      {"dsdiff"s,
       "FRM8\0\0\0\0\0\0\0\x40"
       "DSD "s,
       true},
      {"frm8 not dsd"s,
       "FRM8\0\0\0\0\0\0\0\x40"
       "DST "s,
       false},
      {"mpc sv8"s, "MPCK"s, true},
      {"mpc sv7"s, "MP+\x07"s, true},
      {"mpc sv7.1"s, "MP+\x17"s, true},
      {"mpc other"s, "MP+\x08"s, false},
      {"m4a brand"s, hex({0, 0, 0, 0x20}) + "ftypM4A \0\0\0\0M4A mp42isom"s, true},
      {"24-byte ftyp any brand"s, hex({0, 0, 0, 0x18}) + "ftypqt  \0\0\0\0qt  "s, true},
      {"isom major"s, hex({0, 0, 0, 0x1C}) + "ftypisom\0\0\2\0isomiso2mp41"s, true},
      {"mp42 major"s, hex({0, 0, 0, 0x1C}) + "ftypmp42\0\0\0\0mp42isom"s, true},
      {"audio brand among compatible"s, hex({0, 0, 0, 0x1C}) + "ftypdash\0\0\0\0iso6M4A "s, true},
      {"video only brands"s, hex({0, 0, 0, 0x1C}) + "ftypqt  \0\0\0\0qt  avc1"s, false},
      {"amr"s, hex({0x23, 0x21, 0x41, 0x4D, 0x52, 0x0A}) + "<amr data>"s, false},
      {"text"s, "hello world\n"s, false},
      {"zeros"s, ""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAudio(head(c.bytes)), c.audio) << c.what;
}

TEST(FileType, OggOpusIsAudioThroughOggOnly) {
  std::string page = "OggS" + std::string(24, '\0') + "OpusHead";
  EXPECT_TRUE(IsAudio(head(page)));
  // "OpusHead" anywhere but the start is not the opus signature.
  EXPECT_FALSE(IsAudio(head("XXXX" + std::string(24, '\0') + "OpusHead")));
}

TEST(FileType, ShortBuffersNeverMatchPastTheirEnd) {
  // Unpadded short buffers: each signature needs its full length.
  EXPECT_FALSE(IsAudio(std::string_view("ID")));
  EXPECT_FALSE(IsAudio(std::string_view("FORM\0\0\0\0AIF", 11)));
  EXPECT_FALSE(IsAudio(std::string_view("\xFF")));
  EXPECT_FALSE(IsAudio(std::string_view()));
  EXPECT_TRUE(IsAudio(std::string_view("ID3")));
}

}  // namespace
}  // namespace tessor::filetype
