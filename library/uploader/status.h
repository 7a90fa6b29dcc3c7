#pragma once
// The status of one file on its way to the cloud, shared by the upload engine and the store's
// file records. On the wire to the window it is a word; in the store it is one unsigned byte.

#include <cstdint>
#include <string_view>

#include "lib/json.h"

namespace tessor::uploader {

enum class FileStatus : uint8_t { None = 0, Pending = 1, Uploading = 2, Uploaded = 3, Error = 4 };

inline std::string_view statusWord(FileStatus s) {
  switch (s) {
    case FileStatus::Pending:
      return "pending";
    case FileStatus::Uploading:
      return "uploading";
    case FileStatus::Uploaded:
      return "uploaded";
    case FileStatus::Error:
      return "error";
    default:
      return "none";
  }
}

// Any word but the four known ones, and any value that is not text, reads as None.
inline FileStatus statusFromJson(const Json& j) {
  if (!j.is_string()) return FileStatus::None;
  const auto& s = j.get_ref<const std::string&>();
  if (s == "pending") return FileStatus::Pending;
  if (s == "uploading") return FileStatus::Uploading;
  if (s == "uploaded") return FileStatus::Uploaded;
  if (s == "error") return FileStatus::Error;
  return FileStatus::None;
}

inline void to_json(Json& j, FileStatus s) { j = std::string(statusWord(s)); }
inline void from_json(const Json& j, FileStatus& s) { s = statusFromJson(j); }

}  // namespace tessor::uploader
