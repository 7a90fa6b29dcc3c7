#pragma once
// The files the uploader and the updater hand an update over with. `updates/.update` in the data
// directory names the downloaded archive on its first line; the lines after it carry the
// archive's SHA-256 (hex), the release's Ed25519 signature (base64) and the release's version, so
// that the updater can check the archive again with nothing but the marker and the public key.
// A reader of the first line alone still finds the archive's path. A marker of an earlier form,
// without the version, fails the check: its signature covers the digest alone.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::updater {

inline constexpr std::string_view kUpdatesDir = "updates";
inline constexpr std::string_view kMarkerName = ".update";
// What a marker becomes once its archive could not be applied, so that the same archive is not
// tried at every start.
inline constexpr std::string_view kFailedMarkerName = ".update.failed";
// The longest first line read; a longer one is cut there.
inline constexpr size_t kMaxMarkerLine = 4096;

// `updates` in the data directory, and the marker in it.
std::string updatesDir(const std::string& dataDir);
std::string markerPath(const std::string& dataDir);

struct Marker {
  std::string archivePath;
  std::string sha256;     // lower-case hex, empty when the marker carries none
  std::string signature;  // base64, empty when the marker carries none
  std::string version;    // "M.m.p" of the release the signature names, empty when the marker carries none
};

// The marker's lines. A marker that cannot be opened fails with the open's error; an empty one,
// or one that cannot be read, with "could not read from '<path>'" wrapping the cause.
Result<Marker> readMarker(const std::string& path);

// Writes the marker whole under a temporary name and renames it into place (0644), so that a
// reader never meets half a marker.
Status writeMarker(const std::string& path, const Marker& marker);

}  // namespace tessor::updater
