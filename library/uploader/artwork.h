#pragma once
// Cover art for an album: an image file lying in the file's folder (or the folder above it) when
// the tags carry no picture, and the upload of the picture to the service's artwork store, which
// answers the hash the album refers to it by.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

namespace tessor::uploader {

// The most an image file beside the music may hold to be used as cover art; covers of high
// resolution take a few MiB.
inline constexpr size_t kMaxArtworkBytes = size_t{32} << 20;

// The image chosen for the files of `dir`: among the entries of `dir` (then of its parent) with
// the extension jpeg, jpg, png or gif whose lower-cased stem begins with cover, folder, front,
// artwork or the lower-cased name of `dir`, or is contained in that name, the largest (the first
// in name order among equal sizes). Fails with "artwork not found".
Result<std::string> findArtworkInDir(const std::string& dir);

struct ArtworkRequest {
  std::string url;          // the artwork service's address
  std::string accessToken;  // the signed-in user's access token
  std::chrono::milliseconds timeout{10000};
};

// Posts the picture's bytes and returns the hash the store keeps it under.
Result<std::string> uploadArtwork(const std::string& picture, const ArtworkRequest& request);

}  // namespace tessor::uploader
