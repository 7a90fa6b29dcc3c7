#pragma once
// Zip archives made the way a test needs them, unsafe ones included: any name, kind, mode and
// link target, written with libzip. Header-only, so that tests of folders that do not link the
// testing library can use it too.

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

inline ZipEntry zipFile(std::string name, std::string content, unsigned mode = 0644) {
  return {std::move(name), std::move(content), mode, ZipEntry::Kind::File};
}
inline ZipEntry zipDir(std::string name, unsigned mode = 0755) {
  return {std::move(name), {}, mode, ZipEntry::Kind::Directory};
}
inline ZipEntry zipLink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0777, ZipEntry::Kind::Symlink};
}

// Writes the archive to `path` (replacing it); throws on failure.
inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open " + path);
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.kind == ZipEntry::Kind::Directory) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the bytes at zip_close and frees its copy then; an empty entry has no bytes
      // to copy (libzip would not free a copy of none).
      void* copy = e.content.empty() ? nullptr : std::malloc(e.content.size());
      if (copy) std::memcpy(copy, e.content.data(), e.content.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.content.size(), copy ? 1 : 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(za));
    const auto at = static_cast<zip_uint64_t>(idx);
    if (e.unixMode) {
      const unsigned type = e.kind == ZipEntry::Kind::Directory ? S_IFDIR
                            : e.kind == ZipEntry::Kind::Symlink ? S_IFLNK
                                                                : S_IFREG;
      zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>((type | e.mode) << 16));
    } else {
      zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_DOS, 0);
    }
  }
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close " + path + ": " + why);
  }
}

// The archive's bytes.
inline std::string zipBytes(const std::vector<ZipEntry>& entries) {
  std::string dir = (std::filesystem::temp_directory_path() / "tessor-zip-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  writeZip(dir + "/a.zip", entries);
  std::ifstream in(dir + "/a.zip", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove_all(dir);
  return ss.str();
}

}  // namespace tessor::testing
