/*
 * Presents one audio file as a C++ object over the flat layer, holding the file, tag and property
 * handles taken when it was read. Each accessor takes one process-wide lock, whose first use also
 * sets TagLib up, then calls a single flat function. Returned text is copied into a std::string
 * before being freed. Close releases the TagLib file under the lock and clears all three handles,
 * after which every getter returns an empty or zero value. Tag and SetTag dispatch a TagName to
 * the matching accessor, converting numbers to and from decimal text.
 */
#include "media/taglib/taglib.h"

#include <taglib/tdebuglistener.h>

#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/taglib/dsd.h"
#include "media/taglib/flat.h"

namespace tessor::taglib {

using namespace flat;

namespace {

// TagLib's own diagnostics ("TagLib: ...") would otherwise land on standard error.
class SilentListener : public TagLib::DebugListener {
 public:
  // Discards every message TagLib emits.
  void printMessage(const TagLib::String&) override {}
};

std::mutex& tagLibMutex() {
  // A function-local static is constructed on first call, so the lock exists before any TagLib
  // use.
  static std::mutex mu;
  return mu;
}

// Taken by every operation that enters TagLib; the first one also sets TagLib up.
std::unique_lock<std::mutex> lockTagLib() {
  // Setup runs while holding the lock, so exactly one caller performs it. Turning management off
  // makes each returned string the caller's to free.
  std::unique_lock<std::mutex> lock(tagLibMutex());
  static bool ready = false;
  if (!ready) {
    static SilentListener silent;
    TagLib::setDebugListener(&silent);
    taglib_set_string_management_enabled(false);
    dsd::registerResolvers();
    ready = true;
  }
  return lock;
}

// The whole text must be one decimal int, optionally signed. For example, "12" gives 12, "+7"
// gives 7 and "-5" gives -5; "12a", "", "+" and out-of-range values give nothing.
std::optional<int> parseDecimal(const std::string& s) {
  int v = 0;
  const char* end = s.data() + s.size();
  const char* begin = s.data();
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || p != end || begin == end) return std::nullopt;
  return v;
}

}  // namespace

std::string toString(TagName name) {
  // The names follow TagName's declaration order, and the index relies on that order.
  static const char* const kNames[] = {"Album",  "Artist",     "Bitrate", "Channels", "Comments", "Genre",
                                       "Length", "Samplerate", "Title",   "Track",    "Year"};
  const int i = static_cast<int>(name);
  // A value outside the table, such as 42, gives "TagName(42)".
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) return "TagName(" + std::to_string(i) + ")";
  return kNames[i];
}

// Examples: 3725 s gives "1h2m5s", 7200 s gives "2h0m0s", 65 s gives "1m5s" and -5 s gives "-5s".
std::string durationText(std::chrono::seconds d) {
  long long s = d.count();
  if (s == 0) return "0s";
  std::string out;
  if (s < 0) {
    out = "-";
    s = -s;
  }
  const long long h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h)
    out += std::to_string(h) + "h" + std::to_string(m) + "m";
  else if (m)
    out += std::to_string(m) + "m";
  return out + std::to_string(sec) + "s";
}

Result<File> File::Read(const std::string& path) {
  auto lock = lockTagLib();
  const NativePathBuffer native = toNativePath(path);
  TagLib_File* fp = taglib_file_new(native.get());
  // An opened but invalid file is freed here, so a failed Read leaves nothing open.
  if (!fp || !taglib_file_is_valid(fp)) {
    if (fp) taglib_file_free(fp);
    return Error(std::string(kInvalidFile));
  }
  File f;
  f.fp_ = fp;
  f.tag_ = taglib_file_tag(fp);
  f.props_ = taglib_file_audioproperties(fp);
  return f;
}

// The source is emptied so that its destructor frees nothing.
File::File(File&& other) noexcept : fp_(other.fp_), tag_(other.tag_), props_(other.props_) {
  other.fp_ = nullptr;
  other.tag_ = nullptr;
  other.props_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // This object's own file is released first; the swaps then leave other holding nulls.
    Close();
    std::swap(fp_, other.fp_);
    std::swap(tag_, other.tag_);
    std::swap(props_, other.props_);
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  // Does nothing without a file, and takes the lock only when there is something to free.
  if (!fp_) return;
  auto lock = lockTagLib();
  taglib_file_free(fp_);
  fp_ = nullptr;
  tag_ = nullptr;
  props_ = nullptr;
}

std::string File::text(Getter get) const {
  if (!tag_) return "";
  auto lock = lockTagLib();
  char* s = get(tag_);
  if (!s) return "";
  std::string out(s);
  // Management is off, so this copy is freed here and nowhere else.
  taglib_free(s);
  return out;
}

std::string File::Title() const { return text(taglib_tag_title); }
std::string File::Artist() const { return text(taglib_tag_artist); }
std::string File::Album() const { return text(taglib_tag_album); }
std::string File::Genre() const { return text(taglib_tag_genre); }
std::string File::Comment() const { return text(taglib_tag_comment); }

int File::Year() const {
  if (!tag_) return 0;
  auto lock = lockTagLib();
  return static_cast<int>(taglib_tag_year(tag_));
}

int File::Track() const {
  if (!tag_) return 0;
  auto lock = lockTagLib();
  return static_cast<int>(taglib_tag_track(tag_));
}

std::string File::AlbumArtist() const {
  if (!fp_) return "";
  auto lock = lockTagLib();
  // Reads through the file handle rather than the tag, via the generic property map.
  char* s = taglib_tag_string_value(fp_, "ALBUMARTIST");
  if (!s) return "";
  std::string out(s);
  taglib_free(s);
  return out;
}

int File::intValue(const char* key) const {
  if (!fp_) return 0;
  auto lock = lockTagLib();
  return taglib_tag_int_value(fp_, key);
}

int File::TotalTracks() const { return intValue("TOTALTRACKS"); }
int File::DiscNumber() const { return intValue("DISCNUMBER"); }
int File::TotalDisks() const { return intValue("TOTALDISCS"); }
// Only the exact value 1 counts; "0", "2" or a missing key all give false.
bool File::IsCompilation() const { return intValue("COMPILATION") == 1; }

std::chrono::seconds File::Length() const {
  if (!props_) return std::chrono::seconds(0);
  auto lock = lockTagLib();
  return std::chrono::seconds(taglib_audioproperties_length(props_));
}

int File::Bitrate() const {
  if (!props_) return 0;
  auto lock = lockTagLib();
  return taglib_audioproperties_bitrate(props_);
}

int File::Samplerate() const {
  if (!props_) return 0;
  auto lock = lockTagLib();
  return taglib_audioproperties_samplerate(props_);
}

int File::Channels() const {
  if (!props_) return 0;
  auto lock = lockTagLib();
  return taglib_audioproperties_channels(props_);
}

WriteResult File::Artwork(const Writer& w) const {
  std::string picture;
  if (fp_) {
    auto lock = lockTagLib();
    // The first pass only measures; the second copies, and the string is trimmed to the count
    // returned.
    const std::size_t size = readArtworkData(fp_, nullptr, 0);
    // A picture past the limit is left out, as if the file had none.
    if (size > 0 && size <= kMaxArtworkSize) {
      picture.resize(size);
      picture.resize(readArtworkData(fp_, picture.data(), picture.size()));
    }
  }
  // The writer runs outside the lock: it is the caller's code, not TagLib's.
  auto n = w(picture);
  // A writer failure is reported as zero bytes written, together with the writer's error.
  if (!n.ok()) return WriteResult{0, n.error()};
  return WriteResult{*n, Status::Ok()};
}

std::string File::Tag(TagName name) const {
  switch (name) {
    case TagName::Album:
      return Album();
    case TagName::Artist:
      return Artist();
    case TagName::Bitrate:
      return std::to_string(Bitrate());
    case TagName::Channels:
      return std::to_string(Channels());
    case TagName::Comments:
      return Comment();
    case TagName::Genre:
      return Genre();
    case TagName::Length:
      return durationText(Length());
    case TagName::Samplerate:
      return std::to_string(Samplerate());
    case TagName::Title:
      return Title();
    case TagName::Track:
      return std::to_string(Track());
    case TagName::Year:
      return std::to_string(Year());
  }
  // Reached only for a value outside the enum, giving empty text.
  return "";
}

void File::setText(void (*set)(TagLib_Tag*, const char*), const std::string& s) {
  if (!tag_) return;
  auto lock = lockTagLib();
  set(tag_, s.c_str());
}

void File::SetTitle(const std::string& s) { setText(taglib_tag_set_title, s); }
void File::SetArtist(const std::string& s) { setText(taglib_tag_set_artist, s); }
void File::SetAlbum(const std::string& s) { setText(taglib_tag_set_album, s); }
void File::SetComment(const std::string& s) { setText(taglib_tag_set_comment, s); }
void File::SetGenre(const std::string& s) { setText(taglib_tag_set_genre, s); }

void File::SetYear(int year) {
  if (!tag_) return;
  auto lock = lockTagLib();
  taglib_tag_set_year(tag_, static_cast<unsigned>(year));
}

void File::SetTrack(int track) {
  if (!tag_) return;
  auto lock = lockTagLib();
  taglib_tag_set_track(tag_, static_cast<unsigned>(track));
}

// Numbers are set only when the whole value parses; read-only names such as Bitrate or Length are
// ignored.
void File::SetTag(TagName name, const std::string& value) {
  switch (name) {
    case TagName::Album:
      return SetAlbum(value);
    case TagName::Artist:
      return SetArtist(value);
    case TagName::Comments:
      return SetComment(value);
    case TagName::Genre:
      return SetGenre(value);
    case TagName::Title:
      return SetTitle(value);
    case TagName::Track:
      if (auto v = parseDecimal(value)) SetTrack(*v);
      return;
    case TagName::Year:
      if (auto v = parseDecimal(value)) SetYear(*v);
      return;
    default:
      return;
  }
}

Status File::Save() {
  bool ok = false;
  if (fp_) {
    auto lock = lockTagLib();
    ok = taglib_file_save(fp_);
  }
  // A missing file and a failed save give the same error; DSD files always end up here.
  if (!ok) return Error("can't save file");
  return {};
}

}  // namespace tessor::taglib
