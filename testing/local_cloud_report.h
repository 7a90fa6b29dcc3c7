#pragma once
// What the local cloud's file cloud received, kept when the local cloud stops: the bytes on disk
// and one line that sums them up, however many files a run sent.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/file_cloud.h"

namespace tessor::testing {

// Writes the bytes of every upload, as put together from its chunks, into `dir` (made when
// missing) as <entry id>-<file name>, and returns the line that counts them (how many, how many
// arrived whole, how many the cloud answered it already held) and names `dir`.
std::string keepReceived(const std::vector<FileCloud::Upload>& uploads, const std::filesystem::path& dir);

}  // namespace tessor::testing
