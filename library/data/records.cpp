/*
 * Turns the store's five record kinds into MessagePack maps and back, and three of them into the
 * JSON the window reads. Each writeRecord call announces its map size and then writes exactly that
 * many key-value pairs, and the matching readRecord reads them back. Each readRecord first resets
 * its output, then fills fields by exact key match through mp::forEachMember, whose result it
 * returns. That result is false when the value is not a map. Nested values go through the same
 * functions: a queue item's Data is a File map, and a registration's Tracks is an array of
 * three-key maps.
 */
#include "library/data/records.h"

namespace tessor::data {

void writeRecord(mp::Writer& w, const File& r) {
  // The count given to map must equal the pairs that follow (six here), or every later key and
  // value is read out of place.
  w.map(6);
  // Status is stored as its uint8_t value, and readRecord casts it back through uint8_t.
  w.key("Status").u8(static_cast<uint8_t>(r.Status));
  w.key("RootDir").str(r.RootDir);
  w.key("Path").str(r.Path);
  w.key("PlaylistID").str(r.PlaylistID);
  w.key("Size").i64(r.Size);
  w.key("CueIsPriority").boolean(r.CueIsPriority);
}

void writeRecord(mp::Writer& w, const Folder& r) {
  w.map(6);
  w.key("Path").str(r.Path);
  // Folder spells this key "PlaylistId" while File and Registration write "PlaylistID"; readRecord
  // compares keys exactly, so each kind must read the spelling it writes.
  w.key("PlaylistId").str(r.PlaylistId);
  w.key("PlaylistName").str(r.PlaylistName);
  w.key("LastModified").time(r.LastModified);
  w.key("IsScanned").boolean(r.IsScanned);
  w.key("CueIsPriority").boolean(r.CueIsPriority);
}

void writeRecord(mp::Writer& w, const UploadQueueItem& r) {
  w.map(4);
  w.key("Key").str(r.Key);
  w.key("Status").u8(static_cast<uint8_t>(r.Status));
  w.key("CreatedAt").time(r.CreatedAt);
  // Data's value is a whole nested File map written by the File overload, so map(4) counts it as
  // one pair.
  w.key("Data");
  writeRecord(w, r.Data);
}

void writeRecord(mp::Writer& w, const SettingsItem& r) {
  w.map(2);
  w.key("Name").str(r.Name);
  // Value is written as JSON and read back with mp::asJson.
  w.key("Value").json(r.Value);
}

void writeRecord(mp::Writer& w, const Registration& r) {
  w.map(8);
  w.key("Digest").str(r.Digest);
  w.key("FileItemID").str(r.FileItemID);
  w.key("PlaylistID").str(r.PlaylistID);
  // Artist and Album are written as binary; the reader takes them with asString, which the test
  // shows also accepts text.
  w.key("Artist").bin(r.Artist);
  w.key("Album").bin(r.Album);
  w.key("ArtistCreated").boolean(r.ArtistCreated);
  w.key("AlbumCreated").boolean(r.AlbumCreated);
  // The array count comes from Tracks.size(), followed by one three-key map per track in vector
  // order.
  w.key("Tracks").array(static_cast<uint32_t>(r.Tracks.size()));
  for (const auto& t : r.Tracks) {
    w.map(3);
    w.key("Record").bin(t.Record);
    w.key("Created").boolean(t.Created);
    w.key("Placed").boolean(t.Placed);
  }
}

bool readRecord(const msgpack::object& o, File& out) {
  // Resetting first means any key absent from the map keeps its default rather than what out held
  // before.
  out = File{};
  return mp::forEachMember(o, [&](std::string_view k, const msgpack::object& v) {
    // The integer is narrowed to uint8_t before the enum cast; a value matching no enumerator is
    // not rejected.
    if (k == "Status")
      out.Status = static_cast<FileStatus>(static_cast<uint8_t>(mp::asInt(v)));
    else if (k == "RootDir")
      out.RootDir = mp::asString(v);
    else if (k == "Path")
      out.Path = mp::asString(v);
    else if (k == "PlaylistID")
      out.PlaylistID = mp::asString(v);
    else if (k == "Size")
      out.Size = mp::asInt(v);
    else if (k == "CueIsPriority")
      out.CueIsPriority = mp::asBool(v);
  });
}

bool readRecord(const msgpack::object& o, Folder& out) {
  out = Folder{};
  return mp::forEachMember(o, [&](std::string_view k, const msgpack::object& v) {
    if (k == "Path")
      out.Path = mp::asString(v);
    else if (k == "PlaylistId")
      out.PlaylistId = mp::asString(v);
    else if (k == "PlaylistName")
      out.PlaylistName = mp::asString(v);
    else if (k == "LastModified")
      out.LastModified = mp::asTime(v).value_or(TimePoint{});
    else if (k == "IsScanned")
      out.IsScanned = mp::asBool(v);
    else if (k == "CueIsPriority")
      out.CueIsPriority = mp::asBool(v);
  });
}

bool readRecord(const msgpack::object& o, UploadQueueItem& out) {
  out = UploadQueueItem{};
  return mp::forEachMember(o, [&](std::string_view k, const msgpack::object& v) {
    if (k == "Key")
      out.Key = mp::asString(v);
    else if (k == "Status")
      out.Status = static_cast<QueueStatus>(static_cast<uint8_t>(mp::asInt(v)));
    else if (k == "CreatedAt")
      out.CreatedAt = mp::asTime(v).value_or(TimePoint{});
    else if (k == "Data")
      readRecord(v, out.Data);
  });
}

bool readRecord(const msgpack::object& o, SettingsItem& out) {
  out = SettingsItem{};
  return mp::forEachMember(o, [&](std::string_view k, const msgpack::object& v) {
    if (k == "Name")
      out.Name = mp::asString(v);
    else if (k == "Value")
      out.Value = mp::asJson(v);
  });
}

bool readRecord(const msgpack::object& o, Registration& out) {
  out = Registration{};
  return mp::forEachMember(o, [&](std::string_view k, const msgpack::object& v) {
    if (k == "Digest")
      out.Digest = mp::asString(v);
    else if (k == "FileItemID")
      out.FileItemID = mp::asString(v);
    else if (k == "PlaylistID")
      out.PlaylistID = mp::asString(v);
    else if (k == "Artist")
      out.Artist = mp::asString(v);
    else if (k == "Album")
      out.Album = mp::asString(v);
    else if (k == "ArtistCreated")
      out.ArtistCreated = mp::asBool(v);
    else if (k == "AlbumCreated")
      out.AlbumCreated = mp::asBool(v);
    else if (k == "Tracks" && v.type == msgpack::type::ARRAY) {
      for (uint32_t i = 0; i < v.via.array.size; ++i) {
        // A fresh Track per element keeps one entry's fields from carrying into the next.
        Registration::Track t;
        bool isMap = mp::forEachMember(v.via.array.ptr[i], [&](std::string_view tk, const msgpack::object& tv) {
          if (tk == "Record")
            t.Record = mp::asString(tv);
          else if (tk == "Created")
            t.Created = mp::asBool(tv);
          else if (tk == "Placed")
            t.Placed = mp::asBool(tv);
        });
        // Only map elements are kept: for example, [map, nil] yields one track.
        if (isMap) out.Tracks.push_back(std::move(t));
      }
    }
  });
}

// The window's JSON uses camelCase keys; queue items and registrations have no JSON form.
Json toJson(const File& r) {
  Json j = Json::object();
  j["status"] = r.Status;
  j["rootDir"] = r.RootDir;
  j["path"] = r.Path;
  j["playlistId"] = r.PlaylistID;
  j["size"] = r.Size;
  j["cueIsPriority"] = r.CueIsPriority;
  return j;
}

Json toJson(const Folder& r) {
  Json j = Json::object();
  j["path"] = r.Path;
  j["playlistId"] = r.PlaylistId;
  j["playlistName"] = r.PlaylistName;
  // The time goes out as text made by mp::formatTime, not as a number.
  j["lastModified"] = mp::formatTime(r.LastModified);
  j["isScanned"] = r.IsScanned;
  j["cueIsPriority"] = r.CueIsPriority;
  return j;
}

Json toJson(const SettingsItem& r) {
  Json j = Json::object();
  j["name"] = r.Name;
  j["value"] = r.Value;
  return j;
}

}  // namespace tessor::data
