/*
 * Models an upload source read chunk by chunk, from a file on disk or from bytes in memory.
 * NewFile checks a file's head signature and size, then makes a File with a fresh session id. File
 * and UploadBuffer both keep chunkOffset_, the start of the current chunk, and readPosition_; Read
 * never passes the current chunk's end, and chunkSent or chunkNotSent advance or rewind after each
 * chunk's request. File's last error and upload URL are read and written under a mutex.
 */
#include "library/uploader/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cloud/rarezadozad/sync.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "media/filetype/filetype.h"
#include "platform/fs.h"

namespace tessor::uploader {

namespace {

// The errno-style error given for calls on a closed file and for an unknown whence.
Error invalidArgument() { return Error("invalid argument", ErrorDomain::Errno, EINVAL); }

}  // namespace

std::string newUUID() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success; anything else ends the process.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The generator is seeded from the kernel; failing here means the process cannot make
    // secrets at all, and a colliding session id would mix two uploads.
    log::fatal("could not draw random bytes for a session id");
    std::abort();
  }
  // These bits mark a random (version 4) UUID with the standard variant; the 16 bytes are then
  // printed as 36 characters in 8-4-4-4-12 hex groups.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ---- File ----

File::File(std::string path, int64_t size, int64_t chunkSize, std::string id)
    : chunkSize_(chunkSize == 0 ? kDefaultChunkSize : chunkSize),
      size_(size),
      id_(std::move(id)),
      filePath_(std::move(path)) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Open() {
  // Opening twice keeps the first descriptor; reopening after ForceClose resumes at the current
  // chunk's start, not at byte 0.
  if (fd_ >= 0) return {};
  int fd = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::errnoError("open", filePath_, errno);
  fd_ = fd;
  readPosition_ = chunkOffset_;
  return {};
}

// The last chunk is the remainder: a 10 MiB file with 4 MiB chunks gives 4, 4, then 2 MiB.
int64_t File::ChunkSize() const { return std::min(size_ - chunkOffset_, chunkSize_); }

Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return invalidArgument();
  // Reads stop at the chunk's end: with 4 MiB chunks and chunkOffset_ at 4 MiB, reads end at 8 MiB
  // or at the file size if smaller, then return 0.
  int64_t end = std::min(chunkOffset_ + chunkSize_, size_);
  if (readPosition_ >= end) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - readPosition_));
  ssize_t n;
  // pread reads at readPosition_ without using the descriptor's own offset, so readPosition_ alone
  // decides what is read; calls cut by a signal are retried.
  do {
    n = ::pread(fd_, buf.data(), want, readPosition_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return platform::errnoError("read", filePath_, errno);
  if (n == 0 && want > 0) {
    // Bytes the file had when it was handed in are gone: it was truncated meanwhile.
    return Error(fmt::format("read {}: the file is shorter than when its upload began", filePath_));
  }
  readPosition_ += n;
  return static_cast<size_t>(n);
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return invalidArgument();
  // Only 0, 1 and 2 are mapped, to SEEK_SET, SEEK_CUR and SEEK_END; other values fail before
  // lseek.
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (w < 0) return invalidArgument();
  off_t r = ::lseek(fd_, offset, w);
  if (r < 0) return platform::errnoError("seek", filePath_, errno);
  return static_cast<int64_t>(r);
}

void File::chunkSent() {
  chunkOffset_ += chunkSize_;
  readPosition_ = chunkOffset_;
}

// A refused chunk is sent again whole: readPosition_ returns to the chunk's start.
void File::chunkNotSent() {
  auto r = Seek(chunkOffset_, 0);
  readPosition_ = r.ok() ? *r : chunkOffset_;
}

Status File::Close() {
  if (fd_ < 0) return invalidArgument();
  // The HTTP layer closes a request's body after every chunk; the file stays open for the next.
  if (chunkOffset_ < size_) return {};
  return ForceClose();
}

Status File::ForceClose() {
  if (fd_ < 0) return invalidArgument();
  int rc = ::close(fd_);
  // The descriptor is marked closed even when close fails, so it is never closed twice.
  fd_ = -1;
  if (rc != 0) return platform::errnoError("close", filePath_, errno);
  return {};
}

Error File::LastError() const {
  MutexLock lock(mu_);
  return lastError_;
}

void File::SetLastError(Error e) {
  MutexLock lock(mu_);
  lastError_ = std::move(e);
}

std::string File::UploadURL() const {
  MutexLock lock(mu_);
  return uploadUrl_;
}

void File::SetUploadURL(std::string url) {
  MutexLock lock(mu_);
  uploadUrl_ = std::move(url);
}

Status checkUploadableSize(int64_t size) {
  if (size == 0) return Error("file is empty");
  // Example: size 1 gives "file is too short to upload: 1 byte", size 700 gives "... 700 bytes".
  if (size < static_cast<int64_t>(rarezadozad::kCheckHashWindow))
    return Error(fmt::format("file is too short to upload: {} byte{}", size, size == 1 ? "" : "s"));
  return {};
}

Result<std::shared_ptr<File>> NewFile(const std::string& path, int64_t chunkSize) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::errnoError("open", path, errno);
  std::array<uint8_t, filetype::kHeadSize> head{};
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A file shorter than the head leaves the rest zero, and its signature is judged on those
    // bytes.
    if (n <= 0) break;  // a short file or a read error leaves the rest zero
    got += static_cast<size_t>(n);
  }
  std::string_view dotted = platform::extension(path);
  // ".FLAC" becomes "flac": the dot is dropped and the extension lower-cased.
  const std::string ext = strings::asciiLower(dotted.empty() ? dotted : dotted.substr(1));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::errnoError("stat", path, errno);
  // Checking the size first makes an empty or tiny file report its size instead of an unsupported
  // type; a file passes on an audio signature or on a partially supported extension.
  if (!filetype::IsAudio(std::span<const uint8_t>(head)) && !filetype::IsPartiallySupported(ext)) {
    // An empty or tiny file has no signature to find: its size is what is wrong with it.
    TRY(checkUploadableSize(static_cast<int64_t>(st.st_size)));
    return Error(std::string(kUnsupportedFileTypeText), ErrorDomain::Own, kUnsupportedFileType);
  }
  return std::make_shared<File>(path, static_cast<int64_t>(st.st_size), chunkSize, newUUID());
}

// ---- UploadBuffer ----

UploadBuffer::UploadBuffer(std::string bytes, int64_t chunkSize)
    : bytes_(std::move(bytes)), chunkSize_(chunkSize == 0 ? kDefaultChunkSize : chunkSize) {}

int64_t UploadBuffer::ChunkSize() const { return std::min(Size() - chunkOffset_, chunkSize_); }

Result<size_t> UploadBuffer::Read(std::span<char> buf) {
  // Reads stay inside the current chunk: the request of one chunk never carries the next one's bytes.
  int64_t end = std::min(chunkOffset_ + chunkSize_, Size());
  if (readPosition_ >= end) return size_t{0};
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - readPosition_));
  std::memcpy(buf.data(), bytes_.data() + readPosition_, n);
  readPosition_ += static_cast<int64_t>(n);
  // cursor_ follows reads so that a relative Seek starts from where reading stopped.
  cursor_ = readPosition_;
  return n;
}

Result<int64_t> UploadBuffer::Seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = cursor_;
      break;
    case 2:
      base = Size();
      break;
    // A bad whence or a negative target fails and sets readPosition_ to 0.
    default:
      readPosition_ = 0;
      return Error("UploadBuffer.Seek: invalid whence");
  }
  int64_t pos = base + offset;
  if (pos < 0) {
    readPosition_ = 0;
    return Error("UploadBuffer.Seek: negative position");
  }
  cursor_ = pos;
  readPosition_ = pos;
  return pos;
}

void UploadBuffer::chunkSent() {
  chunkOffset_ += chunkSize_;
  readPosition_ = chunkOffset_;
  cursor_ = readPosition_;
}

void UploadBuffer::chunkNotSent() {
  auto r = Seek(chunkOffset_, 0);
  // A seek to a non-negative chunkOffset_ with whence 0 does not fail, so this only logs.
  if (!r.ok()) log::error("[UploadBuffer.chunkNotSent] seek error: {}", r.error().message());
}

}  // namespace tessor::uploader
