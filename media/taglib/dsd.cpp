/*
 * Reads the two DSD container formats for TagLib. For DSF files a fixed-layout header gives the
 * format and a pointer to an ID3v2 tag. For DSDIFF files the nested big-endian chunks are walked
 * recursively to collect sample rate, channel count, sound size or DST frame rate, an ID3 chunk,
 * and the edited-master title and artist. Each constructor calls its private read only on an
 * opened file and afterwards installs an empty ID3v2 tag if none was read, so tag_ is non-null
 * once construction ends. A failed check marks the file invalid and leaves props_ null.
 */
#include "media/taglib/dsd.h"

#include <taglib/fileref.h>
#include <taglib/tstring.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/strings.h"
#include "platform/fs.h"

namespace tessor::taglib::dsd {
namespace {

// Builds an unsigned integer from n bytes at off, least significant byte first, by walking from
// the last byte down. For example, the bytes 1C 00 00 00 give 28. The caller must keep off + n
// within v and n at most 8.
std::uint64_t le(const TagLib::ByteVector& v, unsigned off, unsigned n) {
  std::uint64_t x = 0;
  for (unsigned i = n; i-- > 0;) x = (x << 8) | static_cast<unsigned char>(v[off + i]);
  return x;
}

// Same as le but big-endian: the first byte is the most significant, so 00 00 00 10 gives 16.
std::uint64_t be(const TagLib::ByteVector& v, unsigned off, unsigned n) {
  std::uint64_t x = 0;
  for (unsigned i = 0; i < n; ++i) x = (x << 8) | static_cast<unsigned char>(v[off + i]);
  return x;
}

// Converts a count at perSecond units per second to milliseconds; a zero rate gives 0. For
// example, 4,233,600 samples at 2,822,400 Hz give 1 * 1000 + 1,411,200 * 1000 / 2,822,400 = 1500.
long long millis(std::uint64_t units, std::uint64_t perSecond) {
  if (perSecond == 0) return 0;
  // Split to stay clear of overflow for any 64-bit count.
  return static_cast<long long>(
      std::min<std::uint64_t>(units / perSecond * 1000 + units % perSecond * 1000 / perSecond, INT64_MAX));
}

// Lower-cased, without the dot.
std::string extensionOf(TagLib::FileName name) {
  const std::string_view ext = platform::extension(name);
  // An empty extension gives an empty string; otherwise the leading dot is dropped before
  // lower-casing, so a name ending ".DSF" gives "dsf".
  return ext.empty() ? std::string() : strings::asciiLower(ext.substr(1));
}

// Maps the lower-cased extensions dsf and dff to the two readers and returns null for every other
// name, leaving that file to TagLib's other resolvers.
class Resolver : public TagLib::FileRef::FileTypeResolver {
 public:
  TagLib::File* createFile(TagLib::FileName name, bool readProperties,
                           TagLib::AudioProperties::ReadStyle style) const override {
    const std::string ext = extensionOf(name);
    if (ext == "dsf") return new DSFFile(name, readProperties, style);
    if (ext == "dff") return new DSDIFFFile(name, readProperties, style);
    return nullptr;
  }
};

}  // namespace

DSFFile::DSFFile(TagLib::FileName name, bool readProperties, Properties::ReadStyle style) : DSDFile(name) {
  // Whatever read leaves behind, the next line guarantees a tag. That tag is empty when the file
  // failed its checks or has no usable metadata pointer.
  if (isOpen()) read(readProperties, style);
  if (!tag_) tag_ = std::make_unique<TagLib::ID3v2::Tag>();
}

// "DSD " chunk (28 bytes: size, file size, metadata pointer), then "fmt " (52 bytes), "data".
void DSFFile::read(bool readProperties, Properties::ReadStyle style) {
  seek(0);
  const TagLib::ByteVector head = readBlock(28 + 52);
  // One block holds both fixed chunks. A short read, a wrong magic value, a "DSD " chunk size
  // other than 28, or no "fmt " id at offset 28 all mark the file invalid.
  if (head.size() < 80 || !head.startsWith("DSD ") || le(head, 4, 8) != 28 || head.mid(28, 4) != "fmt ") {
    setValid(false);
    return;
  }
  // The metadata pointer sits at byte 20 of the "DSD " chunk. The channel count, sample rate and
  // per-channel sample count sit at bytes 24, 28 and 36 of the "fmt " chunk.
  const std::uint64_t metadata = le(head, 20, 8);
  const auto channels = static_cast<std::uint32_t>(le(head, 28 + 24, 4));
  const auto sampleRate = static_cast<std::uint32_t>(le(head, 28 + 28, 4));
  const std::uint64_t samples = le(head, 28 + 36, 8);
  // More than six channels, zero channels or a zero rate is rejected before props_ exists, so
  // audioProperties() stays null for such a file.
  if (channels == 0 || channels > 6 || sampleRate == 0) {
    setValid(false);
    return;
  }
  // The properties object exists even when readProperties is false; it is filled only on request.
  // For example, 5,644,800 samples at 2,822,400 Hz give 2000 ms.
  props_ = std::make_unique<Properties>(style);
  if (readProperties)
    props_->set(static_cast<int>(sampleRate), static_cast<int>(channels), millis(samples, sampleRate));
  const long size = length();
  // The tag is read only from a non-zero pointer with at least 10 bytes (one ID3v2 header) before
  // the end of the file; otherwise the constructor supplies an empty tag.
  if (metadata != 0 && metadata + 10 <= static_cast<std::uint64_t>(size)) {
    tag_ = std::make_unique<TagLib::ID3v2::Tag>(this, static_cast<long>(metadata));
  }
}

DSDIFFFile::DSDIFFFile(TagLib::FileName name, bool readProperties, Properties::ReadStyle style) : DSDFile(name) {
  if (isOpen()) read(readProperties, style);
  if (!tag_) tag_ = std::make_unique<TagLib::ID3v2::Tag>();
}

// "FRM8" size "DSD ", then chunks of id, 64-bit big-endian size and data padded to even length.
void DSDIFFFile::read(bool readProperties, Properties::ReadStyle style) {
  seek(0);
  const TagLib::ByteVector head = readBlock(16);
  // The FRM8 header is a 4-byte id and an 8-byte size, followed by the form type "DSD " at byte
  // 12.
  if (head.size() < 16 || !head.startsWith("FRM8") || head.mid(12, 4) != "DSD ") {
    setValid(false);
    return;
  }
  const auto fileSize = static_cast<std::uint64_t>(length());
  // The form ends 12 bytes (id and size) past its declared size, cut to the real length. For
  // example, a declared size of 1000 in a 600-byte file gives formEnd 600.
  const std::uint64_t formEnd = std::min<std::uint64_t>(12 + be(head, 4, 8), fileSize);
  std::uint32_t sampleRate = 0;
  std::uint32_t channels = 0;
  // soundBytes stays 0 for DST-compressed sound; the duration then comes from dstFrames and
  // dstRate.
  std::uint64_t soundBytes = 0;
  std::uint64_t dstFrames = 0;
  std::uint32_t dstRate = 0;
  bool haveSound = false;
  // A value of -1 means no ID3 chunk has been seen yet; only the first qualifying one is kept.
  long id3Offset = -1;
  TagLib::String title, artist;

  // Walks the chunks of [begin, end); `inner` reads the sub-chunks of PROP, DST and DIIN.
  auto walk = [&](auto&& self, std::uint64_t begin, std::uint64_t end, const TagLib::ByteVector& parent) -> void {
    std::uint64_t pos = begin;
    while (pos + 12 <= end) {
      seek(static_cast<long>(pos));
      const TagLib::ByteVector ck = readBlock(12);
      if (ck.size() < 12) return;
      const TagLib::ByteVector id = ck.mid(0, 4);
      const std::uint64_t size = be(ck, 4, 8);
      const std::uint64_t data = pos + 12;
      // The loop condition gives data <= end, so end - data cannot wrap around.
      if (size > end - data) return;  // a chunk that runs past its parent ends the walk
      // Reads at most cap bytes of this chunk's data, never more than the chunk's own size.
      auto small = [&](std::uint64_t cap) {
        seek(static_cast<long>(data));
        return readBlock(static_cast<unsigned long>(std::min(size, cap)));
      };
      if (parent.isEmpty()) {
        // Only a PROP chunk of type "SND " is entered; its sub-chunks start after the 4-byte type.
        if (id == "PROP") {
          const TagLib::ByteVector type = small(4);
          if (type == "SND ") self(self, data + 4, data + size, id);
        } else if (id == "DSD ") {
          haveSound = true;
          soundBytes = size;
        } else if (id == "DST ") {
          haveSound = true;
          self(self, data, data + size, id);
        } else if (id == "DIIN") {
          self(self, data, data + size, id);
        } else if (id == "ID3 " && id3Offset < 0 && size >= 10) {
          id3Offset = static_cast<long>(data);
        }
      } else if (parent == "PROP") {
        // FS holds a 4-byte sample rate. CHNL starts with a 2-byte channel count; the rest of CHNL
        // is not read.
        if (id == "FS  " && size >= 4) sampleRate = static_cast<std::uint32_t>(be(small(4), 0, 4));
        if (id == "CHNL" && size >= 2) channels = static_cast<std::uint32_t>(be(small(2), 0, 2));
      } else if (parent == "DST ") {
        // FRTE holds a 4-byte frame count followed by a 2-byte frame rate.
        if (id == "FRTE" && size >= 6) {
          const TagLib::ByteVector v = small(6);
          dstFrames = be(v, 0, 4);
          dstRate = static_cast<std::uint32_t>(be(v, 4, 2));
        }
      } else if (parent == "DIIN") {
        // Each of these chunks holds a 4-byte length and then Latin-1 text. Reading is capped at
        // 1024 text bytes and the length is clamped to what was read, so a length of 5000 uses
        // 1024 bytes.
        if ((id == "DITI" || id == "DIAR") && size >= 4) {
          const TagLib::ByteVector v = small(4 + 1024);
          const std::uint64_t count = std::min<std::uint64_t>(be(v, 0, 4), v.size() - 4);
          // The trimmed text replaces the title or the artist, whichever the id names, so a later
          // DITI or DIAR overrides an earlier one.
          const TagLib::String text(v.mid(4, static_cast<unsigned>(count)), TagLib::String::Latin1);
          (id == "DITI" ? title : artist) = text.stripWhiteSpace();
        }
      }
      // Chunks are padded to even length. For example, a chunk at 16 with size 5 puts the next one
      // at 16 + 12 + 5 + 1 = 34.
      pos = data + size + (size & 1);
    }
  };
  // The walk starts after the 12-byte FRM8 header and the 4-byte form type; the empty parent marks
  // the top level.
  walk(walk, 16, formEnd, TagLib::ByteVector());

  if (!haveSound || sampleRate == 0 || channels == 0 || channels > 6) {
    setValid(false);
    return;
  }
  props_ = std::make_unique<Properties>(style);
  if (readProperties) {
    // A DSD chunk stores one bit per sample and channel. For example, 2,822,400 bytes of stereo
    // sound give 1,411,200 * 8 = 11,289,600 samples; at 2,822,400 Hz that is 4000 ms. Without DSD
    // bytes the duration is DST frames over the frame rate, and a zero rate gives 0.
    const long long ms = soundBytes ? millis(soundBytes / channels * 8, sampleRate) : millis(dstFrames, dstRate);
    props_->set(static_cast<int>(sampleRate), static_cast<int>(channels), ms);
  }
  tag_ =
      id3Offset >= 0 ? std::make_unique<TagLib::ID3v2::Tag>(this, id3Offset) : std::make_unique<TagLib::ID3v2::Tag>();
  // The DIIN title and artist only fill fields the ID3 chunk left empty, so ID3 values take
  // precedence.
  if (tag_->title().isEmpty() && !title.isEmpty()) tag_->setTitle(title);
  if (tag_->artist().isEmpty() && !artist.isEmpty()) tag_->setArtist(artist);
}

void registerResolvers() {
  // The resolver is a function-local static, so the pointer handed to TagLib stays valid for the
  // rest of the program.
  static Resolver resolver;
  TagLib::FileRef::addFileTypeResolver(&resolver);
}

}  // namespace tessor::taglib::dsd
