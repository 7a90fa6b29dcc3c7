// The file being uploaded and the in-memory chunk source: their chunk windows, and NewFile's checks.
#include "library/uploader/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>

#include "media/testutil/media_testutil.h"
#include "testing/assert.h"

namespace tessor::uploader {
namespace {

using media_test::TempDir;
using media_test::writeFile;

constexpr int64_t kFiveMiB = 5242880;

std::string flacLike(size_t size) {
  std::string s = "fLaC";
  s.resize(size, '\x11');
  return s;
}

// Reads the current chunk through Read in small pieces, as the HTTP layer does.
std::string readChunk(ChunkReadSeeker& src, size_t piece = 4096) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto r = src.Read(std::span<char>(buf.data(), buf.size()));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok() || *r == 0) break;
    out.append(buf.data(), *r);
  }
  return out;
}

TEST(UploaderFile, ChunkWindowOverATenMillionByteFile) {
  TempDir dir;
  std::string path = dir / "big.flac";
  std::string bytes = flacLike(10'000'000);
  for (size_t i = 4099; i < bytes.size(); i += 4099) bytes[i] = static_cast<char>(i / 4099);
  writeFile(path, bytes);

  auto made = NewFile(path, kFiveMiB);
  ASSERT_TRUE(made.ok()) << made.error().message();
  File& f = **made;
  ASSERT_OK(f.Open());
  EXPECT_EQ(f.Size(), 10'000'000);
  EXPECT_EQ(f.ChunkOffset(), 0);
  EXPECT_EQ(f.ChunkSize(), kFiveMiB);
  EXPECT_EQ(readChunk(f), bytes.substr(0, kFiveMiB));
  EXPECT_FALSE(f.IsEOF());

  // A refused chunk is read again from its first byte.
  f.chunkNotSent();
  EXPECT_EQ(readChunk(f, 1 << 20), bytes.substr(0, kFiveMiB));
  f.chunkSent();
  EXPECT_EQ(f.ChunkOffset(), kFiveMiB);
  EXPECT_EQ(f.ChunkSize(), 4'757'120);
  // The file stays open between chunks.
  EXPECT_OK(f.Close());
  EXPECT_TRUE(f.IsOpen());

  EXPECT_EQ(readChunk(f, 65536), bytes.substr(kFiveMiB));
  f.chunkSent();
  EXPECT_TRUE(f.IsEOF());
  EXPECT_EQ(f.Uploaded(), 2 * kFiveMiB);
  EXPECT_OK(f.Close());
  EXPECT_FALSE(f.IsOpen());
  // Closing what is not open is an invalid argument.
  EXPECT_FALSE(f.Close().ok());
  EXPECT_FALSE(f.ForceClose().ok());
}

TEST(UploaderFile, ForceCloseClosesMidFile) {
  TempDir dir;
  std::string path = dir / "a.flac";
  writeFile(path, flacLike(3000));
  auto made = NewFile(path, 1000);
  ASSERT_OK(made);
  ASSERT_OK((*made)->Open());
  EXPECT_OK((*made)->Close());
  EXPECT_TRUE((*made)->IsOpen());
  EXPECT_OK((*made)->ForceClose());
  EXPECT_FALSE((*made)->IsOpen());
}

TEST(UploaderFile, TruncatedWhileUploadingIsAReadError) {
  TempDir dir;
  std::string path = dir / "a.flac";
  writeFile(path, flacLike(8192));
  auto made = NewFile(path, 8192);
  ASSERT_OK(made);
  ASSERT_OK((*made)->Open());
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  std::string buf(8192, '\0');
  auto first = (*made)->Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_OK(first);
  EXPECT_EQ(*first, 100u);
  auto second = (*made)->Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("shorter"), std::string::npos);
}

TEST(UploaderFile, NewFileSniffsAndChecksExtension) {
  TempDir dir;
  const std::string notAudio(2000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: made
  };
  const Case cases[] = {
      {"short.flac", "fLaC", ""},                              // shorter than 261 bytes: the rest reads as zero
      {"wrong.flac", notAudio, "file type is not supported"},  // extension needs a signature
      {"tune.MOD", notAudio, ""},                              // taken on its extension alone, any case
      {"noext", notAudio, "file type is not supported"},
      {"tracks.mod/noext", notAudio, "file type is not supported"},  // a dot in a folder's name is no extension
      // Too short to be checked by the file cloud at all: said so, rather than blamed on its type.
      {"empty.flac", "", "file is empty"},
      {"one.flac", "x", "file is too short to upload: 1 byte"},
      {"short-wrong.flac", std::string(1023, 'x'), "file is too short to upload: 1023 bytes"},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, c.bytes);
    auto f = NewFile(path, 0);
    EXPECT_EQ(f.ok(), c.error.empty()) << c.name;
    if (f.ok()) {
      EXPECT_EQ((*f)->ConfiguredChunkSize(), kDefaultChunkSize) << c.name;
      EXPECT_EQ((*f)->Size(), static_cast<int64_t>(c.bytes.size()));
      EXPECT_EQ((*f)->Path(), path);
      EXPECT_EQ((*f)->Status(), FileStatus::None);
      EXPECT_FALSE((*f)->IsOpen());
    } else {
      EXPECT_EQ(f.error().message(), c.error) << c.name;
      EXPECT_EQ(f.error().is(ErrorDomain::Own, kUnsupportedFileType), c.error == kUnsupportedFileTypeText) << c.name;
    }
  }
  auto missing = NewFile(dir / "missing.flac", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("open " + dir / "missing.flac" + ": ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT));
}

TEST(UploaderFile, SessionIdsAreVersionFourUUIDs) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UploadBuffer, ChunksAndSeeks) {
  std::string bytes = "0123456789abcdefghij";  // 20 bytes
  UploadBuffer b(bytes, 8);
  EXPECT_EQ(b.Size(), 20);
  EXPECT_EQ(b.ChunkSize(), 8);
  EXPECT_EQ(readChunk(b, 3), "01234567");
  b.chunkNotSent();
  EXPECT_EQ(readChunk(b, 100), "01234567");
  b.chunkSent();
  EXPECT_EQ(readChunk(b), "89abcdef");
  b.chunkSent();
  EXPECT_EQ(b.ChunkSize(), 4);
  EXPECT_FALSE(b.IsEOF());
  EXPECT_EQ(readChunk(b), "ghij");
  EXPECT_TRUE(b.IsEOF());
  b.chunkSent();
  EXPECT_TRUE(b.IsEOF());
  EXPECT_OK(b.Close());

  struct SeekCase {
    int64_t offset;
    int whence;
    int64_t want;  // -1: fails
  };
  const SeekCase seeks[] = {{5, 0, 5}, {2, 1, 7}, {-4, 2, 16}, {0, 3, -1}, {-1, 0, -1}, {-30, 2, -1}};
  UploadBuffer s(bytes, 100);
  for (const auto& c : seeks) {
    auto r = s.Seek(c.offset, c.whence);
    if (c.want < 0) {
      EXPECT_FALSE(r.ok()) << c.offset << "/" << c.whence;
      EXPECT_EQ(readChunk(s, 100), bytes) << "a failed seek starts over";
      (void)s.Seek(5, 0);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(UploadBuffer, ContainerSmallerThanAChunkIsOneRead) {
  UploadBuffer b(std::string(300, 'q'), kFiveMiB);
  EXPECT_EQ(b.ChunkOffset(), 0);
  EXPECT_EQ(b.ChunkSize(), 300);
  EXPECT_EQ(readChunk(b, 1 << 16).size(), 300u);
  b.chunkSent();
  EXPECT_TRUE(b.IsEOF());
}

}  // namespace
}  // namespace tessor::uploader
