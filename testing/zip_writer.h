#pragma once
// Zip archives made the way a test needs them, unsafe ones included: any name, kind, mode and
// link target, written with libzip.

#include <string>
#include <vector>

namespace tessor::testing {

struct ZipEntry {
  enum class Kind { File, Directory, Symlink };
  std::string name;
  std::string content;  // a file's bytes or a link's target
  unsigned mode = 0644;
  Kind kind = Kind::File;
  bool unixMode = true;  // false: no Unix mode recorded (as an archive made on Windows)
};

ZipEntry zipFile(std::string name, std::string content, unsigned mode = 0644);
ZipEntry zipDir(std::string name, unsigned mode = 0755);
ZipEntry zipLink(std::string name, std::string target);

// Writes the archive to `path` (replacing it); throws on failure.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);
// The archive's bytes.
std::string zipBytes(const std::vector<ZipEntry>& entries);

}  // namespace tessor::testing
