#pragma once
// The upload metadata of one audio file: the artist, album and track messages of the library
// service, the file's cover art and, for a disc image described by a CUE sheet, the sheet and one
// virtual track per CUE track.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/cue/cue.h"
#include "services/api/v1/api.pb.h"

namespace tessor::meta {

inline constexpr const char* kVariousArtists = "Various Artists";
inline constexpr const char* kUntitledArtist = "Untitled Artist";
inline constexpr const char* kUntitledAlbum = "Untitled Album";

struct Info {
  std::string ID;  // the file-cloud item id, set at registration
  ::api::v1::Artist Artist;
  ::api::v1::Album Album;
  std::vector<::api::v1::Track> Tracks;
  std::optional<std::string> Artwork;
  std::optional<cue::Sheet> CUE;
  std::string FileItemID, Format, PlaylistID;
};

// The record from the file's tags. Never fails: a file the tag reader cannot open gives
// "Untitled Artist", "Untitled Album" and no track.
Info Parse(const std::string& path);

// The CUE sheets lying directly in a folder (extension exactly ".cue"), full paths sorted by name.
Result<std::vector<std::string>> CUEList(const std::string& folder);

// The audio length in whole seconds; the tag reader's "invalid file" when it cannot open it.
Result<double> FileDuration(const std::string& path);

// A CUE sheet read with the given file durations. A sheet whose bytes are not UTF-8 is re-read
// through the charset that enca finds in them for the system locale's language; when no charset
// is found, the first reading stands. Only a regular file of at most cue::kMaxSheetBytes is read.
Result<cue::Sheet> ParseCUE(const std::string& path, const std::vector<double>& durations);
// ParseCUE of a sheet's bytes read already.
Result<cue::Sheet> ParseCUEText(const std::string& bytes, const std::vector<double>& durations);

// The virtual tracks of the sheet's files whose names without extension are in `names`;
// "no one track found" when there are none.
Result<Info> NewInfo(const cue::Sheet& sheet, const std::vector<std::string>& names);

}  // namespace tessor::meta
