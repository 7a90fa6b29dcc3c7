#include "lib/settings.h"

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

namespace tessor::settings {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// JSON text of exactly `size` bytes: an object padded with blanks.
std::string objectOfSize(size_t size) {
  std::string text = R"({"api_address":"127.0.0.1:1"})";
  text.resize(size, ' ');
  return text;
}

TEST(SettingsFile, AnObjectInARegularFileOfAtMostTheLimitIsRead) {
  TempDir tmp;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small", R"({"api_address":"127.0.0.1:1","extra":[1,2]})"},
      {"exactly the limit", objectOfSize(kMaxFileSize)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    writeText(tmp / "settings.json", text);
    auto read = readFile(tmp / "settings.json");
    ASSERT_OK(read);
    EXPECT_EQ((*read)["api_address"], "127.0.0.1:1");
    EXPECT_EQ(merged(*read)["api_address"], "127.0.0.1:1");
  }
}

// None of these may wait or read without end: a FIFO without a writer would block an ordinary
// open, and a device such as /dev/zero never ends.
TEST(SettingsFile, WhatIsNoRegularFileTooLargeOrNoObjectIsAnErrorAtOnce) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::function<std::string()> make;  // gives the path
    std::string message;                // after "settings file <path> " or the full text
    int code;
  };
  const std::vector<Case> cases = {
      {"FIFO",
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
      {"one byte over the limit",
       [&] {
         writeText(tmp / "over", objectOfSize(kMaxFileSize + 1));
         return tmp / "over";
       },
       "is larger than 1048576 bytes", EFBIG},
      {"sparse file of 1 GiB",
       [&] {
         writeText(tmp / "sparse", "{}");
         fs::resize_file(tmp / "sparse", size_t{1} << 30);
         return tmp / "sparse";
       },
       "is larger than 1048576 bytes", EFBIG},
      {"not JSON",
       [&] {
         writeText(tmp / "text", "api_address = 127.0.0.1:1");
         return tmp / "text";
       },
       "is not a JSON object", EINVAL},
      {"JSON that is no object",
       [&] {
         writeText(tmp / "array", R"(["api_address"])");
         return tmp / "array";
       },
       "is not a JSON object", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.make();
    auto read = readFile(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "settings file " + path + " " + c.message);
    EXPECT_TRUE(read.error().is(ErrorDomain::Errno, c.code)) << read.error().message();
  }

  auto missing = readFile(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "could not read settings file " + tmp / "missing" + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT));
}

}  // namespace
}  // namespace tessor::settings
