#pragma once
// File-system helpers every layer shares: an owned descriptor, the one form of an errno error,
// and the parts of a slash-separated path.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tessor::platform {

// A file descriptor closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (unless it is `fd` itself) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// "<op> <path>: <strerror>", carrying the errno value.
inline Error errnoError(std::string_view op, std::string_view path, int err = errno) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), ErrorDomain::Errno, err);
}

// The last element of a path ("b.flac" of "/a/b.flac"; the whole text without a slash).
inline std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Everything before the last slash ("/a" of "/a/b", "/" of "/b", "" without a slash).
inline std::string_view dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The last element's extension from its last dot, dot included (".flac"); empty without one.
inline std::string_view extension(std::string_view path) {
  std::string_view base = baseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

// Writes all of `data` to `fd`, going on after short writes and interruptions; a failure names
// `path`.
inline Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

// Makes a directory and its missing parents with `mode` (less the umask), as `mkdir -p` does;
// also fine when the directory exists. A path element that is not a directory fails with ENOTDIR.
Status makeDirs(const std::string& path, unsigned mode);

}  // namespace tessor::platform
