#pragma once
// What an upload task sends: the file being uploaded, or a small buffer in memory (the delta
// container of a metadata-only upload), both read one chunk at a time through ChunkReadSeeker.
// A chunk that the file cloud did not take is read again from its first byte.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "library/uploader/status.h"

namespace tessor::uploader {

inline constexpr int64_t kDefaultChunkSize = int64_t{1} << 20;

class ChunkReadSeeker {
 public:
  virtual ~ChunkReadSeeker() = default;
  // Start of the chunk being sent.
  virtual int64_t ChunkOffset() const = 0;
  // Length of the chunk being sent: the configured chunk size, or what is left.
  virtual int64_t ChunkSize() const = 0;
  virtual Status Close() = 0;
  // Every byte has been read.
  virtual bool IsEOF() const = 0;
  // Up to buf.size() bytes of the current chunk; 0 at the chunk's end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual int64_t Size() const = 0;
  // The chunk was refused or not delivered: the next read starts at its first byte again.
  virtual void chunkNotSent() = 0;
  // The chunk was taken: the next chunk starts where it ended.
  virtual void chunkSent() = 0;
};

// One file being uploaded. The upload task opens it; the open handle stays with the File
// until its last chunk is sent or the upload is abandoned.
class File final : public ChunkReadSeeker {
 public:
  File(std::string path, int64_t size, int64_t chunkSize, std::string id);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens the file for reading; the handle belongs to this File from now on.
  ::tessor::Status Open();
  bool IsOpen() const { return fd_ >= 0; }
  // The open handle (for checks on the file while it uploads), or -1.
  int fd() const { return fd_; }

  int64_t ChunkOffset() const override { return chunkOffset_; }
  int64_t ChunkSize() const override;
  // Keeps the file open while chunks remain; closes it after the last one.
  ::tessor::Status Close() override;
  ::tessor::Status ForceClose();
  bool IsEOF() const override { return readPosition_ >= size_; }
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  int64_t Size() const override { return size_; }
  void chunkNotSent() override;
  void chunkSent() override;

  int64_t Uploaded() const { return chunkOffset_; }
  int64_t UploadedPercent() const { return size_ > 0 ? chunkOffset_ * 100 / size_ : 0; }
  FileStatus Status() const { return status_.load(); }
  void SetStatus(FileStatus s) { status_.store(s); }
  Error LastError() const EXCLUDES(mu_);
  void SetLastError(Error e) EXCLUDES(mu_);
  const std::string& Path() const { return filePath_; }
  const std::string& ID() const { return id_; }
  std::string UploadURL() const EXCLUDES(mu_);
  void SetUploadURL(std::string url) EXCLUDES(mu_);
  int64_t ConfiguredChunkSize() const { return chunkSize_; }

  // Copied from the store's record by whoever hands the file in, before the engine has it.
  std::string RootDir;
  bool CueIsPriority = false;
  std::string PlaylistID;

 private:
  std::atomic<FileStatus> status_{FileStatus::None};
  const int64_t chunkSize_;
  const int64_t size_;
  const std::string id_;
  const std::string filePath_;
  // The handle and the read state belong to the one task that uploads the file; whoever reads
  // them afterwards got the File from that task through the engine's done channel.
  int64_t chunkOffset_ = 0;
  int64_t readPosition_ = 0;
  int fd_ = -1;
  // The outcome's texts, which threads other than the task's may read.
  mutable Mutex mu_;
  std::string uploadUrl_ GUARDED_BY(mu_);
  Error lastError_ GUARDED_BY(mu_);
};

// NewFile's refusal of a file that does not look like audio: its code (ErrorDomain::Own) and text.
inline constexpr int kUnsupportedFileType = 1;
inline constexpr std::string_view kUnsupportedFileTypeText = "file type is not supported";

// Why a file of `size` bytes cannot be uploaded at all, in words for the file's row in the window
// (which already names the file): it is empty, or shorter than the part of it the file cloud
// checks before it takes the file.
::tessor::Status checkUploadableSize(int64_t size);

// Opens the file, checks by its first bytes (or, for formats without a signature, by its
// extension) that it is audio, and makes a File with a fresh version-4 UUID as its session id.
// Fails with the open error, the size-reading error, the refusal kUnsupportedFileType, or, for a
// file that fails that check but is too short to upload anyway, checkUploadableSize's error.
Result<std::shared_ptr<File>> NewFile(const std::string& path, int64_t chunkSize);

// A version-4 UUID in its 36-character lower-case text form.
std::string newUUID();

// A chunk source over bytes in memory.
class UploadBuffer final : public ChunkReadSeeker {
 public:
  UploadBuffer(std::string bytes, int64_t chunkSize);

  int64_t ChunkOffset() const override { return chunkOffset_; }
  int64_t ChunkSize() const override;
  Status Close() override { return {}; }
  bool IsEOF() const override { return readPosition_ >= Size(); }
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  void chunkNotSent() override;
  void chunkSent() override;

 private:
  std::string bytes_;
  int64_t cursor_ = 0;
  int64_t chunkSize_;
  int64_t readPosition_ = 0;
  int64_t chunkOffset_ = 0;
};

}  // namespace tessor::uploader
