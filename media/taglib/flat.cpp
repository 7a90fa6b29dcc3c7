/*
 * Implements TagLib's C-style function interface on top of the C++ API through opaque handles.
 * TagLib_File owns a FileRef, while tag and property handles are the file's own Tag and
 * AudioProperties pointers cast to undefined types. Tag getters return malloc'd copies encoded
 * according to the process-wide unicode flag and, while management is on, keep them in
 * managedStrings until taglib_tag_free_strings. The extra functions read a generic property as
 * text or as a leading integer, asking DSD files through their ID3v2 tag. They also extract the
 * first embedded picture from MPEG, MP4, FLAC or Ogg Vorbis files. The module-level flags and list
 * are shared by every file.
 */
#include "media/taglib/flat.h"

#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/speexfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/strings.h"
#include "media/taglib/dsd.h"

namespace tessor::taglib::flat {

// Owns the FileRef; deleting this struct releases the TagLib file and, with it, the handles taken
// from it.
struct TagLib_File {
  TagLib::FileRef ref;
};

namespace {

// Chooses UTF-8 or Latin-1 both for getter output and for setter input.
bool unicodeStrings = true;
bool manageStrings = true;
// Strings handed out while management was on; each is freed exactly once, by
// taglib_tag_free_strings.
std::vector<char*> managedStrings;

// TagLib_Tag is never defined: taglib_file_tag casts a Tag pointer to it, and this casts it back.
// const is dropped because setters and getters share the same handle.
TagLib::Tag* tagOf(const TagLib_Tag* tag) { return reinterpret_cast<TagLib::Tag*>(const_cast<TagLib_Tag*>(tag)); }

const TagLib::AudioProperties* propsOf(const TagLib_AudioProperties* p) {
  return reinterpret_cast<const TagLib::AudioProperties*>(p);
}

// Returns a malloc'd copy including the terminating NUL, to be released with taglib_free, or null
// if allocation fails.
char* copyOut(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// A text handed out by a tag getter: kept for `taglib_tag_free_strings` when management is on.
char* stringToCharArray(const TagLib::String& s) {
  char* out = copyOut(s.to8Bit(unicodeStrings));
  // A failed copy returns null and is not tracked.
  if (out && manageStrings) managedStrings.push_back(out);
  return out;
}

TagLib::String charArrayToString(const char* s) {
  // A null text is treated as empty.
  return TagLib::String(s ? s : "", unicodeStrings ? TagLib::String::UTF8 : TagLib::String::Latin1);
}

// Leading white space, an optional sign, then the digits up to the first other character.
int leadingInt(const std::string& s) {
  // Parses leading digits only. For example, "  -12abc" gives -12, "2/12" gives 2 and "abc" gives
  // 0. Values above INT_MAX stop at INT_MAX, and a minus sign then gives -INT_MAX.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) {
      v = INT_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -v : v);
}

// The first non-empty list under exactly `key` in the file's generic property map.
const TagLib::StringList* findProperty(const TagLib::PropertyMap& props, const char* key) {
  // Each key is compared as UTF-8 byte for byte, so case matters; a key with an empty list is
  // skipped.
  for (const auto& [name, values] : props) {
    if (name.to8Bit(true) == key && !values.isEmpty()) return &values;
  }
  return nullptr;
}

// The generic property map. TagLib 1.13 builds it only for its own file types, so the DSD
// readers' ID3v2 tags are asked directly.
TagLib::PropertyMap propertiesOf(TagLib::File* f) {
  // ID3v2Tag() is never null here, because both DSD constructors always install a tag.
  if (auto* dsdFile = dynamic_cast<dsd::DSDFile*>(f)) return dsdFile->ID3v2Tag()->properties();
  return f->properties();
}

// Returns a copy of the first picture's bytes, chosen by container type; any other type, or a file
// with no picture, gives an empty vector.
TagLib::ByteVector firstPicture(TagLib::File* f) {
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(f)) {
    // For MPEG files only the first APIC frame is considered; if it is not an attached-picture
    // frame, the result is empty.
    if (!mpeg->hasID3v2Tag()) return {};
    const TagLib::ID3v2::FrameList& frames = mpeg->ID3v2Tag()->frameList("APIC");
    if (frames.isEmpty()) return {};
    auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
    return apic ? apic->picture() : TagLib::ByteVector();
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    TagLib::MP4::Tag* tag = mp4->tag();
    // For MP4 files the first cover in the "covr" item is used.
    if (!tag || !tag->contains("covr")) return {};
    const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
    return covers.isEmpty() ? TagLib::ByteVector() : covers.front().data();
  }
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f)) {
    const TagLib::List<TagLib::FLAC::Picture*> pictures = flac->pictureList();
    return pictures.isEmpty() ? TagLib::ByteVector() : pictures.front()->data();
  }
  if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*>(f)) {
    TagLib::Ogg::XiphComment* xc = vorbis->tag();
    if (!xc) return {};
    // TagLib decodes both picture fields into the picture list (strictly: a value that is not
    // clean Base64 is dropped). A COVERART value is a bare image, entered with the MIME type
    // "image/", and is preferred over a METADATA_BLOCK_PICTURE block.
    const TagLib::List<TagLib::FLAC::Picture*> pictures = xc->pictureList();
    for (const auto* p : pictures) {
      if (p->mimeType() == "image/") return p->data();
    }
    return pictures.isEmpty() ? TagLib::ByteVector() : pictures.front()->data();
  }
  return {};
}

}  // namespace

// Copies the UTF-8 bytes as they are; the pointer from get() stays valid only while the buffer
// lives and is unchanged.
NativePathBuffer toNativePath(const std::string& utf8) { return NativePathBuffer{utf8}; }

void taglib_set_strings_unicode(bool unicode) { unicodeStrings = unicode; }

void taglib_set_string_management_enabled(bool management) { manageStrings = management; }

void taglib_free(void* pointer) { std::free(pointer); }

TagLib_File* taglib_file_new(NativePath filename) {
  // A null FileRef means no resolver and no known extension accepted the name; the wrapper is
  // deleted and null returned.
  auto* f = new TagLib_File{TagLib::FileRef(filename, true, TagLib::AudioProperties::Average)};
  if (f->ref.isNull()) {
    delete f;
    return nullptr;
  }
  return f;
}

TagLib_File* taglib_file_new_type(NativePath filename, TagLib_File_Type type) {
  // Builds the named type directly, bypassing the resolvers and the extension, and hands the File
  // to the FileRef to own. An enum value outside the switch leaves file null, so the function
  // returns null.
  TagLib::File* file = nullptr;
  switch (type) {
    case TagLib_File_MPEG:
      file = new TagLib::MPEG::File(filename);
      break;
    case TagLib_File_OggVorbis:
      file = new TagLib::Ogg::Vorbis::File(filename);
      break;
    case TagLib_File_FLAC:
      file = new TagLib::FLAC::File(filename);
      break;
    case TagLib_File_MPC:
      file = new TagLib::MPC::File(filename);
      break;
    case TagLib_File_OggFlac:
      file = new TagLib::Ogg::FLAC::File(filename);
      break;
    case TagLib_File_WavPack:
      file = new TagLib::WavPack::File(filename);
      break;
    case TagLib_File_Speex:
      file = new TagLib::Ogg::Speex::File(filename);
      break;
    case TagLib_File_TrueAudio:
      file = new TagLib::TrueAudio::File(filename);
      break;
    case TagLib_File_MP4:
      file = new TagLib::MP4::File(filename);
      break;
    case TagLib_File_ASF:
      file = new TagLib::ASF::File(filename);
      break;
  }
  if (!file) return nullptr;
  return new TagLib_File{TagLib::FileRef(file)};
}

void taglib_file_free(TagLib_File* file) { delete file; }

bool taglib_file_is_valid(const TagLib_File* file) {
  // A null handle, an empty reference or a file TagLib rejected all count as invalid.
  if (!file || !file->ref.file() || !file->ref.file()->isValid()) return false;
  // TagLib 1.13 takes any file named .mp3 as valid, text included; one without a single MPEG
  // frame is not an MP3 file.
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file->ref.file())) return mpeg->firstFrameOffset() >= 0;
  return true;
}

// The caller must pass a file that holds a TagLib file; the returned tag lives until
// taglib_file_free.
TagLib_Tag* taglib_file_tag(const TagLib_File* file) { return reinterpret_cast<TagLib_Tag*>(file->ref.file()->tag()); }

const TagLib_AudioProperties* taglib_file_audioproperties(const TagLib_File* file) {
  return reinterpret_cast<const TagLib_AudioProperties*>(file->ref.file()->audioProperties());
}

// Returns TagLib's own result; the DSD readers always report false.
bool taglib_file_save(TagLib_File* file) { return file->ref.file()->save(); }

// Each call returns a new copy; with management off, the caller frees it with taglib_free.
char* taglib_tag_title(const TagLib_Tag* tag) { return stringToCharArray(tagOf(tag)->title()); }
char* taglib_tag_artist(const TagLib_Tag* tag) { return stringToCharArray(tagOf(tag)->artist()); }
char* taglib_tag_album(const TagLib_Tag* tag) { return stringToCharArray(tagOf(tag)->album()); }
char* taglib_tag_comment(const TagLib_Tag* tag) { return stringToCharArray(tagOf(tag)->comment()); }
char* taglib_tag_genre(const TagLib_Tag* tag) { return stringToCharArray(tagOf(tag)->genre()); }
unsigned int taglib_tag_year(const TagLib_Tag* tag) { return tagOf(tag)->year(); }
unsigned int taglib_tag_track(const TagLib_Tag* tag) { return tagOf(tag)->track(); }

// Setters take the text in the encoding chosen by taglib_set_strings_unicode.
void taglib_tag_set_title(TagLib_Tag* tag, const char* title) { tagOf(tag)->setTitle(charArrayToString(title)); }
void taglib_tag_set_artist(TagLib_Tag* tag, const char* artist) { tagOf(tag)->setArtist(charArrayToString(artist)); }
void taglib_tag_set_album(TagLib_Tag* tag, const char* album) { tagOf(tag)->setAlbum(charArrayToString(album)); }
void taglib_tag_set_comment(TagLib_Tag* tag, const char* comment) {
  tagOf(tag)->setComment(charArrayToString(comment));
}
void taglib_tag_set_genre(TagLib_Tag* tag, const char* genre) { tagOf(tag)->setGenre(charArrayToString(genre)); }
void taglib_tag_set_year(TagLib_Tag* tag, unsigned int year) { tagOf(tag)->setYear(year); }
void taglib_tag_set_track(TagLib_Tag* tag, unsigned int track) { tagOf(tag)->setTrack(track); }

void taglib_tag_free_strings() {
  // Every tracked string is freed, so pointers returned earlier become invalid; strings made while
  // management was off are not touched.
  for (char* s : managedStrings) std::free(s);
  managedStrings.clear();
}

int taglib_audioproperties_length(const TagLib_AudioProperties* p) {
  // lengthInSeconds() is not virtual in TagLib 1.13 and knows only TagLib's own types.
  if (auto* dsdProps = dynamic_cast<const dsd::Properties*>(propsOf(p))) return dsdProps->length();
  return propsOf(p)->lengthInSeconds();
}
int taglib_audioproperties_bitrate(const TagLib_AudioProperties* p) { return propsOf(p)->bitrate(); }
int taglib_audioproperties_samplerate(const TagLib_AudioProperties* p) { return propsOf(p)->sampleRate(); }
int taglib_audioproperties_channels(const TagLib_AudioProperties* p) { return propsOf(p)->channels(); }

// Changes TagLib's process-wide default encoding for new ID3v2 text frames; an unlisted value
// keeps Latin-1.
void taglib_id3v2_set_default_text_encoding(TagLib_ID3v2_Encoding encoding) {
  TagLib::String::Type type = TagLib::String::Latin1;
  switch (encoding) {
    case TagLib_ID3v2_Latin1:
      type = TagLib::String::Latin1;
      break;
    case TagLib_ID3v2_UTF16:
      type = TagLib::String::UTF16;
      break;
    case TagLib_ID3v2_UTF16BE:
      type = TagLib::String::UTF16BE;
      break;
    case TagLib_ID3v2_UTF8:
      type = TagLib::String::UTF8;
      break;
  }
  TagLib::ID3v2::FrameFactory::instance()->setDefaultTextEncoding(type);
}

char* taglib_tag_string_value(const TagLib_File* file, const char* key) {
  if (!file || !file->ref.file() || !key) return nullptr;
  // The map is a copy built on each call. The first value comes back as UTF-8 whatever
  // unicodeStrings says, and it is never tracked, so the caller always frees it with taglib_free.
  const TagLib::PropertyMap props = propertiesOf(file->ref.file());
  const TagLib::StringList* values = findProperty(props, key);
  return values ? copyOut(values->front().to8Bit(true)) : nullptr;
}

int taglib_tag_int_value(const TagLib_File* file, const char* key) {
  if (!file || !file->ref.file() || !key) return 0;
  TagLib::File* f = file->ref.file();
  const TagLib::PropertyMap props = propertiesOf(f);
  // A found property is always parsed by leadingInt; only "COMPILATION" goes on to the ID3v2 frame
  // lookup.
  if (const TagLib::StringList* values = findProperty(props, key)) return leadingInt(values->front().to8Bit(true));
  if (std::strcmp(key, "COMPILATION") != 0) return 0;
  // iTunes' compilation flag, when TagLib leaves the frame without a generic name.
  auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(f);
  // The TCMP path requires an MPEG file with an ID3v2 tag and requires the property map to list
  // "TCMP" as unsupported data.
  if (!mpeg || !props.unsupportedData().contains("TCMP") || !mpeg->hasID3v2Tag()) return 0;
  const TagLib::ID3v2::FrameList& frames = mpeg->ID3v2Tag()->frameList("TCMP");
  return frames.isEmpty() ? 0 : leadingInt(frames.front()->toString().to8Bit(true));
}

// Callers ask twice: once with a null buffer to learn the size, then with a buffer of that size.
// The picture is rebuilt on each call.
std::size_t readArtworkData(const TagLib_File* file, char* buffer, std::size_t size) {
  if (!file || !file->ref.file()) return 0;
  const TagLib::ByteVector picture = firstPicture(file->ref.file());
  if (buffer && picture.size() <= size) std::memcpy(buffer, picture.data(), picture.size());
  return picture.size();
}

// A failed decode gives an empty string, the same result as decoding to no bytes.
std::string decodeBase64(const std::string& in) { return strings::base64Decode(in).value_or(""); }

}  // namespace tessor::taglib::flat
