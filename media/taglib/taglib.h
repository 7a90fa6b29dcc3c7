#pragma once
// The tag reader: tags, audio properties, generic property values and the first embedded picture
// of an audio file, over the flat TagLib layer. TagLib is entered by one caller at a time: every
// operation here holds one process-wide lock for its whole duration, and every text TagLib hands
// back is copied and freed at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::taglib {

namespace flat {
struct TagLib_File;
struct TagLib_Tag;
struct TagLib_AudioProperties;
}  // namespace flat

// The error of a file that TagLib cannot open or does not find valid.
inline constexpr std::string_view kInvalidFile = "invalid file";
// The largest picture `Artwork` hands out; a larger one counts as none.
inline constexpr std::size_t kMaxArtworkSize = 20'480'000;

enum class TagName { Album, Artist, Bitrate, Channels, Comments, Genre, Length, Samplerate, Title, Track, Year };
// "Album" ... "Year"; any other value "TagName(<n>)".
std::string toString(TagName name);

// Go-style duration text of whole seconds: "0s", "4m5s", "1h2m3s".
std::string durationText(std::chrono::seconds d);

// Receives picture bytes; returns how many it took, or its error.
using Writer = std::function<Result<std::size_t>(std::string_view)>;

struct WriteResult {
  std::size_t written = 0;
  Status status;
};

class File {
 public:
  // "invalid file" when TagLib cannot make a valid file of the path; nothing is left open then.
  static Result<File> Read(const std::string& path);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Frees the TagLib file. The File holds nothing afterwards and answers empty values.
  void Close();
  bool isOpen() const { return fp_ != nullptr; }

  std::string Title() const;
  std::string Artist() const;
  std::string Album() const;
  std::string Genre() const;
  std::string Comment() const;
  int Year() const;
  int Track() const;

  std::string AlbumArtist() const;  // property ALBUMARTIST
  int TotalTracks() const;          // TOTALTRACKS
  int DiscNumber() const;           // DISCNUMBER
  int TotalDisks() const;           // TOTALDISCS
  bool IsCompilation() const;       // COMPILATION equals 1

  std::chrono::seconds Length() const;
  int Bitrate() const;  // kbit/s
  int Samplerate() const;
  int Channels() const;

  // Writes the first embedded picture to `w`: the count written and the writer's error.
  WriteResult Artwork(const Writer& w) const;

  // By name: texts as they are, numbers in decimal, the length as a duration text; "" otherwise.
  std::string Tag(TagName name) const;

  void SetTag(TagName name, const std::string& value);
  void SetTitle(const std::string& s);
  void SetArtist(const std::string& s);
  void SetAlbum(const std::string& s);
  void SetComment(const std::string& s);
  void SetGenre(const std::string& s);
  void SetYear(int year);
  void SetTrack(int track);
  // "can't save file" when TagLib does not report success.
  Status Save();

 private:
  using Getter = char* (*)(const flat::TagLib_Tag*);
  std::string text(Getter get) const;
  int intValue(const char* key) const;
  void setText(void (*set)(flat::TagLib_Tag*, const char*), const std::string& s);

  flat::TagLib_File* fp_ = nullptr;
  flat::TagLib_Tag* tag_ = nullptr;
  const flat::TagLib_AudioProperties* props_ = nullptr;
};

}  // namespace tessor::taglib
