#include "platform/regular_file.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/fs.h"

namespace tessor::platform {

namespace {

Error notRegular(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {} is not a regular file", what, path), ErrorDomain::Errno, EINVAL);
}

Error unreadable(std::string_view what, const std::string& path, int err) {
  return errnoError(fmt::format("could not read {}", what), path, err);
}

// Reads the file at `openPath` as readRegularFile does, naming `shownPath` in the errors.
Result<std::string> readAt(const std::string& openPath, const std::string& shownPath, int flags, size_t maxBytes,
                           std::string_view what) {
  // Looked at before it is opened: opening some devices does something by itself.
  struct stat st {};
  if (::stat(openPath.c_str(), &st) != 0) return unreadable(what, shownPath, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(what, shownPath);
  UniqueFd fd(::open(openPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (!fd.valid()) return unreadable(what, shownPath, errno);
  // What is open now may have been put there after the look above.
  if (::fstat(fd.get(), &st) != 0) return unreadable(what, shownPath, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(what, shownPath);
  std::string text;
  // One byte past the bound tells a file that is too large, also one that grew meanwhile.
  char buf[16384];
  while (text.size() <= maxBytes) {
    const size_t room = maxBytes - text.size();
    ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(what, shownPath, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > maxBytes)
    return Error(fmt::format("{} {} is larger than {} bytes", what, shownPath, maxBytes), ErrorDomain::Errno, EFBIG);
  return text;
}

Result<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return errnoError("could not resolve", path);
  return std::string(real.get());
}

bool within(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

}  // namespace

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string_view what) {
  return readAt(path, path, 0, maxBytes, what);
}

Result<std::string> resolveWithin(const std::string& path, const std::vector<std::string>& folders) {
  ASSIGN_OR_RETURN(std::string target, resolved(path));
  for (const std::string& folder : folders) {
    auto root = resolved(folder);
    if (root.ok() && within(target, *root)) return target;
  }
  return Error(fmt::format("{} leads out of {}", path, fmt::join(folders, " and ")), ErrorDomain::Errno, EXDEV);
}

Result<std::string> readRegularFileWithin(const std::string& path, const std::vector<std::string>& folders,
                                          size_t maxBytes, std::string_view what) {
  auto target = resolveWithin(path, folders);
  if (!target.ok()) {
    if (target.error().is(ErrorDomain::Errno, EXDEV))
      return Error(fmt::format("{} {}", what, target.error().message()), ErrorDomain::Errno, EXDEV);
    return unreadable(what, path, target.error().code());
  }
  // The target has no link left in it; one that takes its place now is refused (ELOOP).
  return readAt(*target, path, O_NOFOLLOW, maxBytes, what);
}

}  // namespace tessor::platform
