#pragma once
// The flat function layer over TagLib's C++ API: TagLib's own C interface, function for function,
// plus the few values that interface cannot reach (a generic property as text or as a number, the
// first embedded picture). The only change from TagLib's C interface: `taglib_file_new` takes the
// platform's native path form (UTF-8 bytes here, a UTF-16 string on Windows).
//
// Nothing here locks: the tag reader calls every function under its one process-wide lock.
// Texts are NUL-terminated UTF-8 (Latin-1 once `taglib_set_strings_unicode(false)` is called).

#include <taglib/tiostream.h>

#include <cstddef>
#include <string>

namespace tessor::taglib::flat {

struct TagLib_File;
struct TagLib_Tag;
struct TagLib_AudioProperties;

enum TagLib_File_Type {
  TagLib_File_MPEG,
  TagLib_File_OggVorbis,
  TagLib_File_FLAC,
  TagLib_File_MPC,
  TagLib_File_OggFlac,
  TagLib_File_WavPack,
  TagLib_File_Speex,
  TagLib_File_TrueAudio,
  TagLib_File_MP4,
  TagLib_File_ASF,
};

enum TagLib_ID3v2_Encoding {
  TagLib_ID3v2_Latin1,
  TagLib_ID3v2_UTF16,
  TagLib_ID3v2_UTF16BE,
  TagLib_ID3v2_UTF8,
};

// The platform's path form for TagLib (const char* on POSIX, const wchar_t* on Windows).
using NativePath = TagLib::FileName;
// Holds a converted path until it is no longer needed.
struct NativePathBuffer {
  std::string bytes;
  NativePath get() const { return bytes.c_str(); }
};
NativePathBuffer toNativePath(const std::string& utf8);

void taglib_set_strings_unicode(bool unicode);
// With management on, returned texts are kept in a list until `taglib_tag_free_strings`; with it
// off, each text is the caller's to free with `taglib_free`.
void taglib_set_string_management_enabled(bool management);
void taglib_free(void* pointer);

// Opens through TagLib's file factory (registered resolvers, then the extension), reading audio
// properties with average accuracy. Null when TagLib cannot make a file of it.
TagLib_File* taglib_file_new(NativePath filename);
TagLib_File* taglib_file_new_type(NativePath filename, TagLib_File_Type type);
void taglib_file_free(TagLib_File* file);
bool taglib_file_is_valid(const TagLib_File* file);
TagLib_Tag* taglib_file_tag(const TagLib_File* file);
const TagLib_AudioProperties* taglib_file_audioproperties(const TagLib_File* file);
bool taglib_file_save(TagLib_File* file);

char* taglib_tag_title(const TagLib_Tag* tag);
char* taglib_tag_artist(const TagLib_Tag* tag);
char* taglib_tag_album(const TagLib_Tag* tag);
char* taglib_tag_comment(const TagLib_Tag* tag);
char* taglib_tag_genre(const TagLib_Tag* tag);
unsigned int taglib_tag_year(const TagLib_Tag* tag);
unsigned int taglib_tag_track(const TagLib_Tag* tag);
void taglib_tag_set_title(TagLib_Tag* tag, const char* title);
void taglib_tag_set_artist(TagLib_Tag* tag, const char* artist);
void taglib_tag_set_album(TagLib_Tag* tag, const char* album);
void taglib_tag_set_comment(TagLib_Tag* tag, const char* comment);
void taglib_tag_set_genre(TagLib_Tag* tag, const char* genre);
void taglib_tag_set_year(TagLib_Tag* tag, unsigned int year);
void taglib_tag_set_track(TagLib_Tag* tag, unsigned int track);
void taglib_tag_free_strings();

int taglib_audioproperties_length(const TagLib_AudioProperties* properties);   // seconds
int taglib_audioproperties_bitrate(const TagLib_AudioProperties* properties);  // kbit/s
int taglib_audioproperties_samplerate(const TagLib_AudioProperties* properties);
int taglib_audioproperties_channels(const TagLib_AudioProperties* properties);

void taglib_id3v2_set_default_text_encoding(TagLib_ID3v2_Encoding encoding);

// The first text of the generic property `key` (TagLib's upper-case names), as a new string for
// the caller to free; null without a file or such a property.
char* taglib_tag_string_value(const TagLib_File* file, const char* key);
// That text read as a decimal integer ("2/12" gives 2, no digits give 0). For "COMPILATION" on an
// MPEG file whose ID3v2 "TCMP" frame TagLib leaves unmapped, the frame's text.
int taglib_tag_int_value(const TagLib_File* file, const char* key);
// The size of the first embedded picture (0 when there is none); its bytes are copied into
// `buffer` only when they fit in `size` bytes, so the copy never passes the buffer's end.
std::size_t readArtworkData(const TagLib_File* file, char* buffer, std::size_t size);

// Strict Base64 of a Latin-1 text: the standard alphabet, a positive multiple of 4 characters,
// "=" only as the last one or two characters. Anything else (white space included) gives "".
std::string decodeBase64(const std::string& latin1);

}  // namespace tessor::taglib::flat
