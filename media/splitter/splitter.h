#pragma once
// Separates an audio file into its tag bytes (the meta part) and its audio bytes (the data part),
// computes the SHA-1 digests of the whole file and of both parts (the whole-file digest and the
// two part digests each in one pass over the file, the two passes side by side), and
// builds the "QZD0" delta container that carries the meta part of a metadata-only upload.
//
// The file cloud matches these digests against the files it holds, so the byte ranges and the
// framing hashed with them are fixed, odd offsets included: an MP3 file's first 6 bytes belong to
// its data part and the 6 bytes after its ID3v2 tag to its meta part.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessor::splitter {

// The error of a range or header that runs past the end of the file.
inline constexpr std::string_view kEndOfFile = "unexpected end of file";

struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  std::int64_t Size() const { return end - start; }
  bool operator==(const Range&) const = default;
};

struct FileInfo {
  std::string FullSHA1;  // 20 raw bytes, or empty where the format computes none
  std::string MetaSHA1;
  std::string DataSHA1;
  std::vector<Range> MetaRanges;
  std::vector<Range> DataRanges;
};

// The ID3v2 tag header at the start of an MP3 file.
struct ID3v2Header {
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;
  std::uint8_t Flags = 0;
  std::int64_t Size = 0;  // 28-bit synchsafe size, without the 10-byte header
  // Parses the first 10 bytes of a file. Nothing when they do not form a valid header: all 10
  // bytes present, "ID3", major version 2 to 4, no size byte with its top bit set.
  static std::optional<ID3v2Header> Parse(std::string_view first10);
};

enum class Format { FLAC, MP3, Common };

// What a hashing thread has just done: hashed a block of a pass, left a pass (done with it, or
// handed over to the other thread) or taken one the other thread left. `thread` 0 is the caller
// of NewSplitter; pass 0 takes the meta and data digests, pass 1 the whole-file digest (or pass 0
// all three when one pass takes them); `pos` is how far the pass has come. Tests use it to hold a
// thread back.
enum class HashStep { Hashed, Left, Took };
using HashHook = std::function<void(HashStep step, int thread, int pass, std::int64_t pos)>;

// Lower-case hexadecimal of a digest (empty text for an empty digest); upper-case on request.
std::string hexDigest(std::string_view digest, bool upper = false);

// The container header: "QZD0", 1, 36, the meta section's length plus 4, the meta digest (not for
// the Common format) and the file size, each integer little-endian in its low 32 bits.
std::string containerHeader(Format format, const std::vector<Range>& metaRanges, std::string_view metaSHA1,
                            std::int64_t fileSize);

// A pull reader over the whole delta container: header, meta section, then data section.
class ContainerReader {
 public:
  virtual ~ContainerReader() = default;
  // Up to buf.size() bytes; 0 at the end. An error is returned once and again on every later call.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Splitter {
 public:
  // Opens the file, picks its format by its first bytes (FLAC, else MP3 with "ID3", else Common)
  // and computes its digests. On error nothing is left open.
  static Result<std::unique_ptr<Splitter>> NewSplitter(const std::string& path);
  // The same, calling onStep as the file is hashed.
  static Result<std::unique_ptr<Splitter>> NewSplitter(const std::string& path, const HashHook& onStep);

  ~Splitter();
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  tessor::splitter::FileInfo FileInfo() const { return info_; }
  Format format() const { return format_; }
  // "flac", "mp3" or "Common".
  std::string_view Name() const;
  const std::string& path() const { return path_; }

  // The container header followed by the meta section: the body of a metadata-only upload.
  Result<std::string> PrepareMeta() const;
  // The data section alone.
  Result<std::string> PrepareData() const;
  // The header in memory: 40 bytes, or 20 for the Common format, which has no meta digest.
  Result<std::string> makeQZDHeader() const;
  // Header, meta section and data section as one stream, read from the file as it is consumed;
  // usable while the Splitter is open.
  std::unique_ptr<ContainerReader> Reader() const;
  // The file's size plus the container's header and framing overhead of its format.
  Result<std::int64_t> FullSize() const;

  // Closes the file. "invalid argument" when it is not open.
  Status Close();

  // A piece of a byte stream made from the file: a literal prefix, then the bytes of a range.
  struct Piece {
    std::string prefix;
    Range range;
  };

 private:
  Splitter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Status compute(const HashHook& onStep);
  Result<std::int64_t> fileSize() const;

  std::string path_;
  int fd_ = -1;
  Format format_ = Format::Common;
  tessor::splitter::FileInfo info_;
  std::vector<Piece> metaPieces_;  // the meta section, record by record
  std::vector<Piece> dataPieces_;  // the data section
};

}  // namespace tessor::splitter
