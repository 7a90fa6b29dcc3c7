#pragma once
// The asset table: files built into the program gzip-compressed (cmake/Embed.cmake), read whole
// by name and written out on demand. Names use "/"; a back-slash in a name given here counts
// as "/". The table is read-only and may be read from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tessor::app {

// One entry as the build lays it out.
struct EmbeddedAsset {
  const char* name;
  const unsigned char* begin;  // the gzip stream
  const unsigned char* end;
  uint64_t size;  // inflated
  uint32_t mode;
};

namespace embedded {
// The program's own table (generated).
std::span<const EmbeddedAsset> assets();
}  // namespace embedded

// Every entry carries this modification time: 2020-07-10 11:54:02 UTC.
inline constexpr std::chrono::system_clock::time_point kAssetModTime{std::chrono::seconds(1594382042)};

struct AssetFileInfo {
  std::string name;  // the full asset name
  int64_t size = 0;
  uint32_t mode = 0;
  std::chrono::system_clock::time_point modTime;
  bool isDir() const { return false; }
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedAsset> entries);

  // The inflated bytes, a fresh buffer each call.
  Result<std::string> Asset(const std::string& name) const;
  Result<AssetFileInfo> AssetInfo(const std::string& name) const;
  // The names of a folder's children ("" is the root), sorted.
  Result<std::vector<std::string>> AssetDir(const std::string& name) const;
  // Writes one asset under `dir` (its folders 0755, the file with the asset's mode and time).
  Status RestoreAsset(const std::string& dir, const std::string& name) const;
  // Writes an asset, or every asset under a folder, under `dir`; stops at the first failure.
  Status RestoreAssets(const std::string& dir, const std::string& name) const;

 private:
  struct Node {
    const EmbeddedAsset* asset = nullptr;
    std::map<std::string, Node> children;
  };
  const EmbeddedAsset* find(const std::string& canonical) const;

  std::map<std::string, const EmbeddedAsset*> byName_;
  Node root_;
};

// The program's table.
const AssetTable& assetTable();

// The program's table, in the free-function form the shell and the provisioner are handed.
Result<std::string> Asset(const std::string& name);
Result<AssetFileInfo> AssetInfo(const std::string& name);
Result<std::vector<std::string>> AssetDir(const std::string& name);
Status RestoreAsset(const std::string& dir, const std::string& name);
Status RestoreAssets(const std::string& dir, const std::string& name);

}  // namespace tessor::app
