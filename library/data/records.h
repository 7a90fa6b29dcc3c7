#pragma once
// The store's records and their stored form: each is a MessagePack map whose keys are the field
// names below, in this order. Readers accept missing and unknown keys and values of other kinds
// (which read as the zero value), so records written by other versions still load.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/json.h"
#include "library/data/codec.h"
#include "library/uploader/status.h"

namespace tessor::data {

using TimePoint = std::chrono::system_clock::time_point;
using uploader::FileStatus;

// One audio file found by a folder scan; stored under its full path.
struct File {
  FileStatus Status = FileStatus::None;
  std::string RootDir;     // the folder whose scan recorded the file
  std::string Path;        // the file's full path
  std::string PlaylistID;  // 24 hex digits, empty when none
  int64_t Size = 0;
  bool CueIsPriority = false;

  bool operator==(const File&) const = default;
};

// One folder the user added; stored under its full path.
struct Folder {
  std::string Path;
  std::string PlaylistId;
  std::string PlaylistName;
  TimePoint LastModified;  // when the folder was first recorded
  bool IsScanned = false;
  bool CueIsPriority = false;

  bool operator==(const Folder&) const = default;
};

enum class QueueStatus : uint8_t { Waiting = 0, Taken = 1 };

// One entry of the upload queue; stored under the file's full path.
struct UploadQueueItem {
  std::string Key;  // the file's path
  QueueStatus Status = QueueStatus::Waiting;
  TimePoint CreatedAt;  // the queue's order
  File Data;            // the file record as it was when the entry was made

  bool operator==(const UploadQueueItem&) const = default;
};

// The local mirror of one application setting: a boolean, a text, an integer or nothing (null).
struct SettingsItem {
  std::string Name;
  Json Value;

  bool operator==(const SettingsItem&) const = default;
};

// A file's registration at the library service while it is under way: the records it sends,
// made once, and which of them the service has taken. Stored under the file's full path from
// before the first call until the file is recorded as uploaded, so that a registration cut short
// (a call failed, the process ended) goes on with the very same records and skips what the
// service already holds.
struct Registration {
  struct Track {
    std::string Record;    // the api.v1.Track, serialized
    bool Created = false;  // the service took the track
    bool Placed = false;   // the service took its playlist item

    bool operator==(const Track&) const = default;
  };
  std::string Digest;  // the whole-file digest the records were made for
  std::string FileItemID;
  std::string PlaylistID;
  std::string Artist;  // the api.v1.Artist, serialized
  std::string Album;   // the api.v1.Album, serialized
  bool ArtistCreated = false;
  bool AlbumCreated = false;
  std::vector<Track> Tracks;

  bool operator==(const Registration&) const = default;
};

void writeRecord(mp::Writer& w, const File& r);
void writeRecord(mp::Writer& w, const Folder& r);
void writeRecord(mp::Writer& w, const UploadQueueItem& r);
void writeRecord(mp::Writer& w, const SettingsItem& r);
void writeRecord(mp::Writer& w, const Registration& r);

// Fill `out` from a decoded map; false when the value is not a map.
bool readRecord(const msgpack::object& o, File& out);
bool readRecord(const msgpack::object& o, Folder& out);
bool readRecord(const msgpack::object& o, UploadQueueItem& out);
bool readRecord(const msgpack::object& o, SettingsItem& out);
bool readRecord(const msgpack::object& o, Registration& out);

template <typename R>
std::string encode(const R& r) {
  mp::Writer w;
  writeRecord(w, r);
  return w.take();
}

// Never throws: whatever the bytes, the outcome is a record or a damaged-record error, so that
// one bad record cannot take the program down.
template <typename R>
Result<R> decode(std::string_view bytes) {
  ASSIGN_OR_RETURN(auto p, mp::parse(bytes));
  R r;
  try {
    if (!readRecord(p.get(), r)) return Error("damaged record: not a map");
  } catch (const std::exception& e) {
    return Error(std::string("damaged record: ") + e.what());
  }
  return r;
}

// The forms the window reads.
Json toJson(const File& r);
Json toJson(const Folder& r);
Json toJson(const SettingsItem& r);

// The bucket of each record kind, named after the kind.
template <typename R>
struct BucketOf;
template <>
struct BucketOf<File> {
  static constexpr std::string_view name = "File";
};
template <>
struct BucketOf<Folder> {
  static constexpr std::string_view name = "Folder";
};
template <>
struct BucketOf<UploadQueueItem> {
  static constexpr std::string_view name = "UploadQueueItem";
};
template <>
struct BucketOf<SettingsItem> {
  static constexpr std::string_view name = "SettingsItem";
};
template <>
struct BucketOf<Registration> {
  static constexpr std::string_view name = "Registration";
};

inline constexpr std::string_view kInfoBucket = "Info";
inline constexpr std::string_view kAccountInfoKey = "accountInfo";

}  // namespace tessor::data
