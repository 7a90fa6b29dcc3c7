#pragma once
// Paths as the store compares them: byte for byte, with '/' as the only separator, so names
// with blanks, pattern characters or bytes that are not UTF-8 mean exactly themselves.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::data {

inline constexpr char kSeparator = '/';

// A stored path belongs to a folder when it is the folder itself, or starts with the folder's
// path followed by a separator (or the folder's path already ends with one): /music matches
// /music and /music/a.mp3, not /music live/a.mp3.
bool isFolderMatch(std::string_view path, std::string_view folder);

// The lexical clean form of a path: repeated separators and "." elements removed, ".." resolved
// against the element before it, no trailing separator ("/" stays "/").
std::string cleanPath(std::string_view path);

// The form a folder is recorded under: absolute (a relative path is taken from the working
// directory) and clean. An empty path is refused.
Result<std::string> normaliseFolderPath(std::string_view path);

// The base name: the last element of a clean path ("/" for the root).
std::string baseName(std::string_view path);

}  // namespace tessor::data
