#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/platform.h"

namespace tessor::platform {

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() { unlock(); }

Status FileLock::tryLock() {
  busy_ = false;
  if (fd_.valid()) return Status::Ok();
  // A holder that releases unlinks the file before it lets go, so a lock taken on a descriptor
  // opened just before that unlink belongs to a file nobody else will ever open again. Such a
  // lock proves nothing: drop it and try the file that is at the path now.
  for (int attempt = 0; attempt < 16; ++attempt) {
    UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return errnoError("open", path_);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err == EWOULDBLOCK) {
        busy_ = true;
        return Error(fmt::format("{} is locked by another process", path_), ErrorDomain::Errno, EWOULDBLOCK);
      }
      return errnoError("flock", path_, err);
    }
    struct stat held {};
    struct stat atPath {};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path_.c_str(), &atPath) == 0 && held.st_dev == atPath.st_dev &&
        held.st_ino == atPath.st_ino) {
      fd_ = std::move(fd);
      return Status::Ok();
    }
  }
  busy_ = true;
  return Error(fmt::format("{} keeps being replaced by another process", path_), ErrorDomain::Errno, EWOULDBLOCK);
}

Status FileLock::unlockAndRemove() {
  if (!fd_.valid()) return Status::Ok();
  // Unlinking first, while the lock is still held, means no one can take the lock on this file
  // and then lose it to a newcomer that creates a fresh file at the path.
  Status removed;
  if (::unlink(path_.c_str()) != 0) removed = errnoError("remove", path_);
  fd_.reset();
  return removed;
}

void FileLock::unlock() { fd_.reset(); }

}  // namespace tessor::platform
