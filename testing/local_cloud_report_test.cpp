#include "testing/local_cloud_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "testing/files.h"

namespace tessor::testing {
namespace {

FileCloud::Upload upload(std::string id, std::string name, std::string bytes, bool whole) {
  FileCloud::Upload u;
  u.id = std::move(id);
  u.name = std::move(name);
  u.total = static_cast<int64_t>(bytes.size()) + (whole ? 0 : 1);
  u.covered = {{0, static_cast<int64_t>(bytes.size())}};
  u.received = static_cast<int64_t>(bytes.size());
  u.chunks = 1;
  u.bytes = std::move(bytes);
  return u;
}

FileCloud::Upload held(std::string id, std::string name) {
  FileCloud::Upload u;
  u.id = std::move(id);
  u.name = std::move(name);
  u.action = FileCloud::Action::Exists;
  return u;
}

std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A run of thousands of files ends with one line, not one per file, and every received file's
// bytes stay on disk under its entry id.
TEST(LocalCloudReport, SumsUpARunInOneLineAndKeepsTheBytes) {
  TempDir tmp;
  const auto dir = std::filesystem::path(tmp.path()) / "received";
  std::vector<FileCloud::Upload> uploads;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "F" + std::to_string(i);
    const std::string bytes = "bytes of " + id;
    uploads.push_back(upload(id, "/root/A/track" + std::to_string(i) + ".flac", bytes, i != 7));
    expected[id + "-track" + std::to_string(i) + ".flac"] = bytes;
  }
  for (int i = 0; i < 180; ++i) uploads.push_back(held("H" + std::to_string(i), "held.flac"));

  const std::string line = keepReceived(uploads, dir);

  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line, "the file cloud received 2000 files (1999 whole), kept in " +
                      std::filesystem::absolute(dir).string() + "/; 180 more it already held");
  EXPECT_EQ(filesIn(dir), expected);
}

// The folder is there even when nothing arrived: what reads it afterwards needs no special case.
TEST(LocalCloudReport, ARunWithNothingReceivedStillMakesTheFolder) {
  TempDir tmp;
  const auto dir = std::filesystem::path(tmp.path()) / "received";
  EXPECT_EQ(keepReceived({}, dir), "the file cloud received 0 files (0 whole), kept in " +
                                       std::filesystem::absolute(dir).string() + "/; 0 more it already held");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

}  // namespace
}  // namespace tessor::testing
