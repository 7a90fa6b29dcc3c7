/*
 * Serves the embedded gzip-compressed files by name and writes them to disk. The constructor
 * indexes each entry twice: a flat map by exact name serves Asset and AssetInfo, and a tree split
 * at "/" serves AssetDir. Both hold pointers into the entry span, so the entries must outlive the
 * table. Every read inflates the entry again through inflateEntry, which checks the stream end and
 * the recorded size. RestoreAsset writes one file through a temporary name and a rename, and
 * RestoreAssets recurses through AssetDir down to single assets.
 */
#include "app/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>

#include "platform/fs.h"

namespace tessor::app {

namespace {

// Only back-slashes change, so "a//b" or a leading "/" stays as given and then misses in byName_.
std::string canonical(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Empty parts are kept: "a//b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// Inflates the entry's gzip stream, handing the bytes to `sink` piece by piece; the stream
// must end exactly at the entry's end and give the recorded size.
Status inflateEntry(const EmbeddedAsset& a, const std::function<void(const char*, size_t)>& sink) {
  const std::string what = fmt::format("Read {:?}", a.name);
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::format("{}: cannot start inflating", what);
  zs.next_in = const_cast<Bytef*>(a.begin);
  zs.avail_in = static_cast<uInt>(a.end - a.begin);
  char buf[64 * 1024];
  uint64_t total = 0;
  int rc = Z_OK;
  // The loop runs while inflate returns Z_OK; Z_STREAM_END or any error ends it. Z_BUF_ERROR with
  // no input left means the data ran out before the gzip trailer.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t n = sizeof buf - zs.avail_out;
    total += n;
    if (n) sink(buf, n);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the stream stops short
  }
  // A stream is rejected if it ends early and also if bytes are left after the gzip trailer.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  // zlib's own message, when set, is preferred for the error text.
  std::string why = zs.msg ? zs.msg : (rc == Z_STREAM_END ? "trailing bytes" : "unexpected end of the stream");
  inflateEnd(&zs);
  if (!whole) return Error::format("{}: {}", what, why);
  // The size check runs only on a whole stream. A test entry inflating "hello" to 5 bytes against
  // a recorded 9 fails here.
  if (total != a.size) return Error::format("{}: {} bytes where {} were recorded", what, total, a.size);
  return Status::Ok();
}

AssetFileInfo infoOf(const EmbeddedAsset& a) {
  return AssetFileInfo{a.name, static_cast<int64_t>(a.size), a.mode, kAssetModTime};
}

}  // namespace

AssetTable::AssetTable(std::span<const EmbeddedAsset> entries) {
  for (const EmbeddedAsset& a : entries) {
    // A later entry with the same name replaces the earlier one in both indexes.
    byName_[a.name] = &a;
    Node* node = &root_;
    // operator[] creates each missing folder node on the way down.
    for (const std::string& part : split(a.name)) node = &node->children[part];
    node->asset = &a;
  }
}

const EmbeddedAsset* AssetTable::find(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

Result<std::string> AssetTable::Asset(const std::string& name) const {
  const EmbeddedAsset* a = find(canonical(name));
  if (!a) return Error::format("Asset {} not found", name);
  std::string out;
  out.reserve(a->size);
  Status s = inflateEntry(*a, [&](const char* p, size_t n) { out.append(p, n); });
  if (!s.ok()) return Error::format("Asset {} can't read by error: {}", name, s.error().message());
  return out;
}

Result<AssetFileInfo> AssetTable::AssetInfo(const std::string& name) const {
  const EmbeddedAsset* a = find(canonical(name));
  if (!a) return Error::format("AssetInfo {} not found", name);
  // The bytes are checked as Asset would read them, without keeping them.
  Status s = inflateEntry(*a, [](const char*, size_t) {});
  if (!s.ok()) return Error::format("AssetInfo {} can't read by error: {}", name, s.error().message());
  return infoOf(*a);
}

Result<std::vector<std::string>> AssetTable::AssetDir(const std::string& name) const {
  const Node* node = &root_;
  if (!name.empty()) {
    for (const std::string& part : split(canonical(name))) {
      auto it = node->children.find(part);
      if (it == node->children.end()) return Error::format("Asset {} not found", name);
      node = &it->second;
    }
  }
  // A name that reaches an asset is not a folder, and it gets the same "not found" text as a
  // missing name.
  if (node->asset) return Error::format("Asset {} not found", name);
  std::vector<std::string> children;
  // The children map is ordered, which gives the sorted result.
  for (const auto& [child, _] : node->children) children.push_back(child);
  return children;
}

Status AssetTable::RestoreAsset(const std::string& dir, const std::string& name) const {
  // This inflates the entry twice, once here and once in AssetInfo. The second call supplies the
  // mode and time for the file.
  ASSIGN_OR_RETURN(std::string data, Asset(name));
  ASSIGN_OR_RETURN(AssetFileInfo info, AssetInfo(name));
  std::string path = dir;
  std::string parent = dir;
  const std::vector<std::string> parts = split(canonical(name));
  // Empty parts are skipped, so "a//b" writes dir/a/b. parent ends as the path without its last
  // part, or dir itself for a top-level name.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    path += "/" + parts[i];
    if (i + 1 < parts.size()) parent = path;
  }
  TRY(platform::makeDirs(parent, 0755));
  // Written beside the file and renamed over it: whatever stood at the path (a FIFO that would
  // hold the write, a link that would take it elsewhere) is replaced, not written through.
  static std::atomic<unsigned> counter{0};
  // The process id and a counter shared by all threads keep temporary names apart across processes
  // and concurrent calls. O_EXCL then fails rather than reuse an existing file.
  const std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), ++counter);
  // open reduces this mode by the process umask.
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, info.mode));
  if (!fd) return platform::errnoError("open", tmp);
  Status written = [&]() -> Status {
    TRY(platform::writeAll(fd.get(), data, tmp));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(info.modTime.time_since_epoch()).count();
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    if (::futimens(fd.get(), times) != 0) return platform::errnoError("chtimes", tmp);
    // The descriptor is closed here, before the rename, so a failing close fails the restore.
    if (::close(fd.release()) != 0) return platform::errnoError("close", tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return platform::errnoError("rename", tmp);
    return Status::Ok();
  }();
  // On any failure the temporary file is removed, so the target path is left as it was.
  if (!written.ok()) {
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return written;
}

Status AssetTable::RestoreAssets(const std::string& dir, const std::string& name) const {
  auto children = AssetDir(name);
  // Any AssetDir error, not found included, is treated as a single asset. RestoreAsset then
  // reports a name that is truly missing.
  if (!children.ok()) return RestoreAsset(dir, name);
  for (const std::string& child : *children) {
    TRY(RestoreAssets(dir, name.empty() ? child : name + "/" + child));
  }
  return Status::Ok();
}

const AssetTable& assetTable() {
  // Built once on first use; C++ initialises a function-local static on one thread even when
  // callers race.
  static const AssetTable table(embedded::assets());
  return table;
}

Result<std::string> Asset(const std::string& name) { return assetTable().Asset(name); }
Result<AssetFileInfo> AssetInfo(const std::string& name) { return assetTable().AssetInfo(name); }
Result<std::vector<std::string>> AssetDir(const std::string& name) { return assetTable().AssetDir(name); }
Status RestoreAsset(const std::string& dir, const std::string& name) { return assetTable().RestoreAsset(dir, name); }
Status RestoreAssets(const std::string& dir, const std::string& name) { return assetTable().RestoreAssets(dir, name); }

}  // namespace tessor::app
