#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"

namespace tessor::platform {

std::optional<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> executablePath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);  // possibly cut short: try again with more room
  }
}

Status hideFile(const std::string&) { return Status::Ok(); }

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("mkdir: empty path", ErrorDomain::Errno, ENOENT);
  // Each prefix that ends a path element, the whole path last.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    bool last = end == std::string::npos;
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      bool isDir = ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (!isDir) {
        return errnoError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
      }
    }
    if (last) return Status::Ok();
  }
}

}  // namespace tessor::platform
