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

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(RegularFile, AFileOfAtMostTheBoundIsReadWhole) {
  TempDir tmp;
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", 0},
      {"", 8},
      {"exactly", 7},
      {"short", 100},
      {std::string(40000, 'x'), 40000},  // more than one read's buffer
  };
  for (const auto& [text, bound] : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, bound {}", text.size(), bound));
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
         writeText(tmp / "over", std::string(1025, 'x'));
         return tmp / "over";
       },
       "is larger than 1024 bytes", EFBIG},
      {"sparse file of 1 GiB",
       [&] {
         writeText(tmp / "sparse", "x");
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

  auto missing = readRegularFile(tmp / "missing", 1024);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not read file " + tmp / "missing" + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT));
}

}  // namespace
}  // namespace tessor::platform
