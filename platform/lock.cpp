#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/platform.h"

namespace tessor::platform {

namespace {

std::string errnoText(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() { unlock(); }

std::string FileLock::tryLock() {
  busy_ = false;
  if (fd_ >= 0) return {};
  // A holder that releases unlinks the file before it lets go, so a lock taken on a descriptor
  // opened just before that unlink belongs to a file nobody else will ever open again. Such a
  // lock proves nothing: drop it and try the file that is at the path now.
  for (int attempt = 0; attempt < 16; ++attempt) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errnoText("open", path_, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        busy_ = true;
        return fmt::format("{} is locked by another process", path_);
      }
      return errnoText("flock", path_, err);
    }
    struct stat held {};
    struct stat atPath {};
    if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &atPath) == 0 && held.st_dev == atPath.st_dev &&
        held.st_ino == atPath.st_ino) {
      fd_ = fd;
      return {};
    }
    ::close(fd);
  }
  busy_ = true;
  return fmt::format("{} keeps being replaced by another process", path_);
}

std::string FileLock::unlockAndRemove() {
  if (fd_ < 0) return {};
  // Unlinking first, while the lock is still held, means no one can take the lock on this file
  // and then lose it to a newcomer that creates a fresh file at the path.
  std::string err;
  if (::unlink(path_.c_str()) != 0) err = errnoText("remove", path_, errno);
  ::close(fd_);
  fd_ = -1;
  return err;
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tessor::platform
