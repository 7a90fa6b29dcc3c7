#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace tessor::platform {

namespace {

Error notRegular(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {} is not a regular file", what, path), ErrorDomain::Errno, EINVAL);
}

Error unreadable(std::string_view what, const std::string& path, int err) {
  return errnoError(fmt::format("could not read {}", what), path, err);
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string_view what) {
  // Looked at before it is opened: opening some devices does something by itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(what, path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(what, path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return unreadable(what, path, errno);
  // What is open now may have been put there after the look above.
  if (::fstat(fd.get(), &st) != 0) return unreadable(what, path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(what, path);
  std::string text;
  // One byte past the bound tells a file that is too large, also one that grew meanwhile.
  char buf[16384];
  while (text.size() <= maxBytes) {
    const size_t room = maxBytes - text.size();
    ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(what, path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > maxBytes)
    return Error(fmt::format("{} {} is larger than {} bytes", what, path, maxBytes), ErrorDomain::Errno, EFBIG);
  return text;
}

}  // namespace tessor::platform
