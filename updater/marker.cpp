/*
 * Reads and writes the marker file that hands an archive from the uploader to the updater. Both
 * sides share one layout: the archive path on the first line, then the digest, the signature and
 * the version. readMarker reads a bounded amount from a regular file and splits it with takeLine,
 * so missing trailing lines come back empty. writeMarker writes the same lines to a temporary
 * file, syncs it and renames it over the marker, so a reader sees the old marker or the new one.
 */
#include "updater/marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace tessor::updater {

namespace {

// The lines after the first are short (a digest, a signature, a version); anything past this is
// not ours.
constexpr size_t kMaxMarkerBytes = kMaxMarkerLine + 1024;

// Cuts the first line off `rest` and moves `rest` past its newline. With no newline the whole
// remainder is the line and `rest` becomes empty, so later calls return empty lines. A trailing CR
// is dropped: "a\r\nb" gives "a", then "b".
std::string_view takeLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string updatesDir(const std::string& dataDir) { return dataDir + "/" + std::string(kUpdatesDir); }

std::string markerPath(const std::string& dataDir) { return updatesDir(dataDir) + "/" + std::string(kMarkerName); }

Result<Marker> readMarker(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO placed at the marker's path.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return platform::errnoError("open", path);
  const std::string phrase = fmt::format("could not read from '{}'", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::wrap(phrase, platform::errnoError("read", path));
  // A directory or other non-regular file fails here with EISDIR, under the same "could not read
  // from" phrase as a read error.
  if (!S_ISREG(st.st_mode)) return Error::wrap(phrase, platform::errnoError("read", path, EISDIR));
  // At most this many bytes are read, and anything past them is ignored, so an oversized file
  // cannot grow the buffer.
  std::string text(kMaxMarkerBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::wrap(phrase, platform::errnoError("read", path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  if (text.empty()) return Error::wrap(phrase, Error("EOF"));
  std::string_view rest = text;
  Marker m;
  std::string_view first = takeLine(rest);
  // An overlong first line is cut, not refused: 5000 'x' before the newline give a path of 4096
  // 'x'.
  m.archivePath = std::string(first.substr(0, kMaxMarkerLine));
  // An empty first line fails as EOF even when digest and signature lines follow, as "\nab\nsig"
  // does.
  if (m.archivePath.empty()) return Error::wrap(phrase, Error("EOF"));
  m.sha256 = std::string(takeLine(rest));
  m.signature = std::string(takeLine(rest));
  m.version = std::string(takeLine(rest));
  return m;
}

Status writeMarker(const std::string& path, const Marker& marker) {
  std::string text = marker.archivePath;
  // A path-only marker is written as that single line with no newline, so it reads back with empty
  // integrity fields.
  if (!marker.sha256.empty() || !marker.signature.empty() || !marker.version.empty())
    text += "\n" + marker.sha256 + "\n" + marker.signature + "\n" + marker.version;
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW refuses a link already sitting at the temporary name. Errors name the marker's
  // path, not the temporary one.
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return platform::errnoError("create", path);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = platform::errnoError("write", path);
      ::unlink(tmp.c_str());
      return e;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // fsync comes before the rename so the renamed file has its bytes on disk. release() hands the
  // descriptor to close, so a failing close is seen and the descriptor is not closed twice.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    Error e = platform::errnoError("write", path);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = platform::errnoError("rename", path);
    ::unlink(tmp.c_str());
    return e;
  }
  return Status::Ok();
}

}  // namespace tessor::updater
