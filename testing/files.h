#pragma once
// Small file helpers for tests: a temporary folder removed with everything in it, whole-file
// reads, permission bits.

#include <string>

namespace tessor::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tessor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file, or empty text when it cannot be read.
std::string readFile(const std::string& path);
// The permission bits (mode & 0777), or 0 when the path does not exist.
unsigned modeOf(const std::string& path);

}  // namespace tessor::testing
