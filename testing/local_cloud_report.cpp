#include "testing/local_cloud_report.h"

#include <fmt/format.h>

#include <fstream>

namespace tessor::testing {

std::string keepReceived(const std::vector<FileCloud::Upload>& uploads, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  size_t received = 0;
  size_t whole = 0;
  size_t held = 0;
  for (const auto& u : uploads) {
    // The cloud answered that it holds the file: nothing of it was sent.
    if (u.action == FileCloud::Action::Exists) {
      ++held;
      continue;
    }
    ++received;
    if (u.complete()) ++whole;
    std::ofstream(dir / (u.id + "-" + std::filesystem::path(u.name).filename().string()), std::ios::binary) << u.bytes;
  }
  return fmt::format("the file cloud received {} file{} ({} whole), kept in {}/; {} more it already held", received,
                     received == 1 ? "" : "s", whole, std::filesystem::absolute(dir).string(), held);
}

}  // namespace tessor::testing
