/*
 * Implements the byte-wise path helpers: matching a path against a folder prefix, lexical
 * cleaning, making a folder path absolute from the working directory, and taking a base name.
 * normaliseFolderPath and baseName both pass their input through cleanPath, so their results hold
 * no repeated separators, "." elements or trailing separator.
 */
#include "library/data/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"

namespace tessor::data {

bool isFolderMatch(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size()) return true;
  if (!folder.empty() && folder.back() == kSeparator) return true;
  // Otherwise the byte right after the prefix must be a separator, so "/musicals" against "/music"
  // fails here.
  return path[folder.size()] == kSeparator;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == kSeparator;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(kSeparator, i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it unless that is itself a kept ".."; at the root it is
      // dropped, while a relative path keeps it: "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += kSeparator;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kSeparator;
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');  // not `out = "."`: g++ 12 warns falsely (-Wrestrict) there
  return out;
}

Result<std::string> normaliseFolderPath(std::string_view path) {
  if (path.empty()) return Error("empty folder path");
  if (path.front() == kSeparator) return cleanPath(path);
  std::string cwd(4096, '\0');
  // getcwd fails with ERANGE while the buffer is too short, so the buffer doubles until the
  // directory fits; any other error is returned.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error(std::strerror(errno), ErrorDomain::Errno, errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  cwd += kSeparator;
  cwd.append(path);
  return cleanPath(cwd);
}

std::string baseName(std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean == "/") return clean;
  return std::string(platform::baseName(clean));
}

}  // namespace tessor::data
