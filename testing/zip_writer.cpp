/*
 * Builds zip archives through libzip from ZipEntry values. zipFile, zipDir and zipLink fill in the
 * kind and a default mode. writeZip adds the entries in order and records each one's type and mode
 * as Unix external attributes, or DOS attributes when unixMode is off. zipBytes writes the archive
 * into a temporary directory and returns its bytes. A file or link added under a name already
 * present replaces the earlier entry.
 */
#include "testing/zip_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/files.h"

namespace tessor::testing {

ZipEntry zipFile(std::string name, std::string content, unsigned mode) {
  return {std::move(name), std::move(content), mode, ZipEntry::Kind::File};
}
ZipEntry zipDir(std::string name, unsigned mode) { return {std::move(name), {}, mode, ZipEntry::Kind::Directory}; }
ZipEntry zipLink(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0777, ZipEntry::Kind::Symlink};
}

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open " + path);
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.kind == ZipEntry::Kind::Directory) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip keeps the bytes until zip_close; the source copies nothing, so hand it a copy.
      void* copy = std::malloc(e.content.size() + 1);
      std::memcpy(copy, e.content.data(), e.content.size());
      // The final argument 1 lets libzip free the copy itself; if the add fails, freeing the
      // source releases the copy.
      zip_source_t* src = zip_source_buffer(za, copy, e.content.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) throw std::runtime_error("zip add " + e.name + ": " + zip_strerror(za));
    if (e.unixMode) {
      unsigned type = e.kind == ZipEntry::Kind::Directory ? S_IFDIR
                      : e.kind == ZipEntry::Kind::Symlink ? S_IFLNK
                                                          : S_IFREG;
      // The Unix type and mode go in the upper 16 bits of the external attributes, so a 0644 file
      // stores (S_IFREG | 0644) << 16. A link's content is stored as its data, which is its
      // target.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>((type | e.mode) << 16));
    } else {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0);
    }
  }
  // Nothing reaches the file until zip_close. On failure the message is taken before zip_discard,
  // because the handle is released by zip_discard.
  if (zip_close(za) != 0) {
    std::string why = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close " + path + ": " + why);
  }
}

std::string zipBytes(const std::vector<ZipEntry>& entries) {
  TempDir dir("tessor-zip");
  // The archive passes through a file because writeZip only writes to a path.
  writeZip(dir / "a.zip", entries);
  return readFile(dir / "a.zip");
}

}  // namespace tessor::testing
