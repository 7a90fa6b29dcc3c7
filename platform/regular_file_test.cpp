/*
 * Tests readRegularFile, readRegularFileWithin and resolveWithin on files made in a fresh TempDir.
 * Each test runs a table of cases in a loop, each under SCOPED_TRACE so that a failure names its
 * case. Every case checks either the exact content read or the error's errno, and most also check
 * its message. The tests of folders build a music folder with two subfolders and a private folder
 * beside it, then add symlinks case by case.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/assert.h"
#include "testing/files.h"

namespace tessor::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The temporary stream truncates the file and is closed at the end of the statement, so the file
// holds exactly `text` before the read that follows.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(RegularFile, AFileOfAtMostTheBoundIsReadWhole) {
  TempDir tmp;
  // A bound equal to the size must still succeed: after "exactly" fills 7 of 7, the loop asks for
  // room + 1 = 1 byte, gets 0 and stops. The 40000-byte file takes three reads of 16384, 16384 and
  // 7232 bytes.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {"", 8},
      {"exactly", 7},
      {"short", 100},
      {std::string(40000, 'x'), 40000},  // more than one read's buffer
  };
  for (const auto& [text, bound] : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, bound {}", text.size(), bound));
    // Every case reuses the same path; the truncating write replaces the previous case's content.
    writeText(tmp / "f", text);
    auto read = readRegularFile(tmp / "f", bound);
    ASSERT_OK(read);
    EXPECT_EQ(*read, text);
  }
}

// None of these may wait or read without end: a FIFO without a writer would block an ordinary
// open, and a device such as /dev/zero never ends.
TEST(RegularFile, WhatIsNoRegularFileOrLargerThanTheBoundIsAnErrorAtOnce) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<std::string()> make;  // gives the path
    std::string message;                // after "sheet <path> "
    int code;
  };
  // Each `make` runs inside the loop, so a case's FIFO or file only exists once that case comes.
  const std::vector<Case> cases = {
      {"FIFO without a writer",
       [&] {
         EXPECT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
         return tmp / "fifo";
       },
       "is not a regular file", EINVAL},
      {"endless device", [] { return std::string("/dev/zero"); }, "is not a regular file", EINVAL},
      {"directory",
       [&] {
         fs::create_directories(tmp / "dir");
         return tmp / "dir";
       },
       "is not a regular file", EINVAL},
      {"one byte over the bound",
       [&] {
         // With a bound of 1024, the first read asks for 1025 bytes and gets them all, so the loop
         // ends at 1025 > 1024 and gives EFBIG.
         writeText(tmp / "over", std::string(1025, 'x'));
         return tmp / "over";
       },
       "is larger than 1024 bytes", EFBIG},
      {"sparse file of 1 GiB",
       [&] {
         writeText(tmp / "sparse", "x");
         // The file holds 1 GiB of holes, yet only 1025 bytes are read before the bound ends the
         // read.
         fs::resize_file(tmp / "sparse", size_t{1} << 30);
         return tmp / "sparse";
       },
       "is larger than 1024 bytes", EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    auto read = readRegularFile(path, 1024, "sheet");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "sheet " + path + " " + c.message);
    EXPECT_TRUE(read.error().is(ErrorDomain::Errno, c.code)) << read.error().message();
  }

  // A missing file fails already at the stat, so the "could not read" form is used, with
  // strerror's text after the colon.
  auto missing = readRegularFile(tmp / "missing", 1024);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not read file " + tmp / "missing" + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT));
}

// A music folder and, beside it, a private folder that links inside the music folder may not reach.
TEST(RegularFile, WithinFoldersALinkIsFollowedOnlyWhereItsTargetStaysInside) {
  TempDir tmp;
  const std::string music = tmp / "music", album = music + "/album", other = music + "/other";
  const std::string secret = tmp / "private/key";
  fs::create_directories(album);
  fs::create_directories(other);
  fs::create_directories(tmp / "private");
  writeText(secret, "secret");
  writeText(album + "/cover.jpg", "picture");
  writeText(other + "/shared.jpg", "shared");
  fs::create_symlink(music, tmp / "music-link");
  const std::string viaLink = tmp / "music-link/album";

  struct Case {
    std::string name;
    std::string entry;  // made in album as a link to `target` unless empty
    std::string target;
    std::vector<std::string> folders;
    std::string content;  // what is read; empty: refused with `code`
    int code;
  };
  // The cases depend on their order: "link to a link out" points at d.jpg, made by the case before
  // it, and b.jpg is reused, which is why an existing link is not made again. A dangling link
  // fails to resolve (ENOENT), while a folder that does not resolve holds nothing (EXDEV).
  const std::vector<Case> cases = {
      {"plain file", "cover.jpg", "", {album}, "picture", 0},
      {"link beside it", "a.jpg", "cover.jpg", {album}, "picture", 0},
      {"link into a sibling folder of the library", "b.jpg", "../other/shared.jpg", {album, music}, "shared", 0},
      {"the same link confined to its own folder", "b.jpg", "../other/shared.jpg", {album}, "", EXDEV},
      {"relative link out", "c.jpg", "../../private/key", {album, music}, "", EXDEV},
      {"absolute link out", "d.jpg", secret, {album, music}, "", EXDEV},
      {"link to a link out", "e.jpg", "d.jpg", {album, music}, "", EXDEV},
      {"link to the folder above", "f.jpg", "..", {album}, "", EXDEV},
      {"dangling link", "g.jpg", "missing.jpg", {album}, "", ENOENT},
      {"folder given through a link", "cover.jpg", "", {viaLink}, "picture", 0},
      {"folder that does not exist", "cover.jpg", "", {tmp / "nowhere"}, "", EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = album + "/" + c.entry;
    if (!c.target.empty() && !fs::is_symlink(path)) fs::create_symlink(c.target, path);
    auto read = readRegularFileWithin(path, c.folders, 1024, "picture");
    if (c.content.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().is(ErrorDomain::Errno, c.code)) << read.error().message();
      // EXDEV errors begin with "<what> <path> leads out of"; resolve failures use the "could not
      // read" form with the path as given.
      EXPECT_TRUE(read.error().message().starts_with(c.code == EXDEV ? "picture " + path + " leads out of "
                                                                     : "could not read picture " + path))
          << read.error().message();
    } else {
      ASSERT_OK(read);
      EXPECT_EQ(*read, c.content);
    }
  }

  // A name with ".." leaves the folder as a link does; the resolved path is what is handed back.
  auto up = resolveWithin(album + "/../../private/key", {album, music});
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error().is(ErrorDomain::Errno, EXDEV));
  // realpath follows music-link before applying "..", so the name lands in music/other. The
  // expected path is canonical, since the result is fully resolved.
  auto inside = resolveWithin(viaLink + "/../other/shared.jpg", {music});
  ASSERT_OK(inside);
  EXPECT_EQ(*inside, fs::canonical(other + "/shared.jpg").string());
}

// Inside the folder the rules of readRegularFile hold.
TEST(RegularFile, WithinFoldersOnlyARegularFileOfAtMostTheBoundIsRead) {
  TempDir tmp;
  // The link resolves within tmp, so for both names the regular-file check, made before any open,
  // refuses the FIFO with EINVAL instead of blocking.
  ASSERT_EQ(::mkfifo((tmp / "fifo.jpg").c_str(), 0600), 0);
  fs::create_symlink(tmp / "fifo.jpg", tmp / "fifo-link.jpg");
  writeText(tmp / "big.jpg", std::string(1025, 'x'));
  const std::vector<std::pair<std::string, int>> cases = {
      {"fifo.jpg", EINVAL},
      {"fifo-link.jpg", EINVAL},
      {"big.jpg", EFBIG},
  };
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    auto read = readRegularFileWithin(tmp / name, {tmp.path()}, 1024);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is(ErrorDomain::Errno, code)) << read.error().message();
  }
}

}  // namespace
}  // namespace tessor::platform
