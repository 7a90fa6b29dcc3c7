/*
 * Tests the asset table against the program's own embedded table and against small hand-made
 * tables. The first tests compare embedded icons and archives with their source files and check
 * names, modes, sizes and the shared modification time. AssetDir is checked for sorted children
 * and for each not-found case. MissingAndDamagedEntries uses a local gzip helper to reach each
 * failure in inflateEntry. The restore tests write into temporary folders and compare what lands
 * on disk, with modes reduced by the process umask.
 */
#include "app/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lib/archive.h"
#include "testing/files.h"

namespace tessor::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The source files the table was built from, located through the TESSOR_SOURCE_DIR definition.
const std::string kResources = std::string(TESSOR_SOURCE_DIR) + "/app/resources";

struct Expected {
  std::string name;
  uint32_t mode;
};
// Two tray images are recorded as 0666, so the expected mode is given per entry.
const std::vector<Expected> kIcons = {
    {"resources/.DS_Store", 0644}, {"resources/icon.icns", 0644},        {"resources/icon.ico", 0644},
    {"resources/icon.png", 0644},  {"resources/trayTemplate.png", 0666}, {"resources/trayTemplate@2x.png", 0666},
};

// umask can only be read by setting it, so the old mask is restored at once. 022 is in force only
// between the two calls.
mode_t currentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  // 16 + MAX_WBITS writes a gzip wrapper, the format inflateEntry expects.
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus 32 spare bytes leaves room for the whole output in the single Z_FINISH call;
  // the string is then trimmed to total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(AssetsTest, TheTableHoldsTheIconsAsBuiltFromTheirFiles) {
  for (const Expected& e : kIcons) {
    SCOPED_TRACE(e.name);
    const std::string source = testing::readFile(kResources + "/" + fs::path(e.name).filename().string());
    ASSERT_FALSE(source.empty());
    auto bytes = Asset(e.name);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(*bytes, source);
    auto info = AssetInfo(e.name);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->name, e.name);
    EXPECT_EQ(info->size, static_cast<int64_t>(source.size()));
    EXPECT_EQ(info->mode, e.mode);
    // The same seconds count as kAssetModTime, built here independently of it.
    EXPECT_EQ(info->modTime, std::chrono::system_clock::from_time_t(1594382042));
    EXPECT_FALSE(info->isDir());
  }
}

// The provisioner finds the script under its versioned folder and an executable launcher.
TEST(AssetsTest, TheTableHoldsBothBridgeArchives) {
  auto script = Asset("vendor_ostrel_bundler/ostrel.zip");
  auto runtime = Asset("vendor_ostrel_bundler/electron.zip");
  ASSERT_TRUE(script.ok() && runtime.ok());
  EXPECT_EQ(AssetInfo("vendor_ostrel_bundler/ostrel.zip")->size, static_cast<int64_t>(script->size()));
  auto scriptZip = archive::Reader::openMemory(*script, "script");
  auto runtimeZip = archive::Reader::openMemory(*runtime, "runtime");
  ASSERT_TRUE(scriptZip.ok() && runtimeZip.ok());
  EXPECT_NE((*scriptZip)->find("ostrel-0.40.0/main.js"), nullptr);
  const archive::Entry* launcher = (*runtimeZip)->find("electron");
  ASSERT_NE(launcher, nullptr);
  // 0100 is the owner execute bit of the launcher entry's mode.
  EXPECT_EQ(launcher->mode & 0100, 0100);
}

TEST(AssetsTest, NamesWithBackSlashesAreFound) {
  auto slash = Asset("resources/icon.ico");
  auto back = Asset("resources\\icon.ico");
  ASSERT_TRUE(slash.ok() && back.ok());
  EXPECT_EQ(*back, *slash);
  EXPECT_EQ(AssetInfo("resources\\icon.ico")->size, static_cast<int64_t>(slash->size()));
  EXPECT_EQ(AssetDir("vendor_ostrel_bundler")->size(), 2u);
}

TEST(AssetsTest, AssetDirWalksTheTree) {
  EXPECT_THAT(*AssetDir(""), ElementsAre("resources", "vendor_ostrel_bundler"));
  EXPECT_THAT(*AssetDir("resources"),
              ElementsAre(".DS_Store", "icon.icns", "icon.ico", "icon.png", "trayTemplate.png", "trayTemplate@2x.png"));
  EXPECT_THAT(*AssetDir("vendor_ostrel_bundler"), ElementsAre("electron.zip", "ostrel.zip"));
  // A leaf, a missing top-level name, a missing child and a path through a leaf all yield the same
  // message.
  for (const std::string name : {"resources/icon.ico", "missing", "resources/missing", "resources/icon.ico/x"}) {
    auto r = AssetDir(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), "Asset " + name + " not found");
  }
}

TEST(AssetsTest, MissingAndDamagedEntries) {
  const std::string good = gzip("hello");
  const std::string bad = "not gzip at all";
  // Dropping the last 6 bytes cuts into the 8-byte gzip trailer, so inflation runs out of input
  // before the stream ends.
  const std::string cut = good.substr(0, good.size() - 6);
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Each damaged entry reaches a different check. "bad" fails inside inflate, "cut" ends early,
  // and "long" inflates whole but records 9 bytes for 5.
  const EmbeddedAsset entries[] = {
      {"good", u(good), u(good) + good.size(), 5, 0644},
      {"bad", u(bad), u(bad) + bad.size(), 5, 0644},
      {"cut", u(cut), u(cut) + cut.size(), 5, 0644},
      {"long", u(good), u(good) + good.size(), 9, 0644},
  };
  AssetTable table(entries);
  EXPECT_EQ(*table.Asset("good"), "hello");
  EXPECT_EQ(table.Asset("nope").error().message(), "Asset nope not found");
  EXPECT_EQ(table.AssetInfo("nope").error().message(), "AssetInfo nope not found");
  for (const std::string name : {"bad", "cut", "long"}) {
    SCOPED_TRACE(name);
    auto bytes = table.Asset(name);
    ASSERT_FALSE(bytes.ok());
    EXPECT_THAT(bytes.error().message(), StartsWith("Asset " + name + " can't read by error: Read \"" + name + "\": "));
    auto info = table.AssetInfo(name);
    ASSERT_FALSE(info.ok());
    EXPECT_THAT(info.error().message(),
                StartsWith("AssetInfo " + name + " can't read by error: Read \"" + name + "\": "));
  }
  testing::TempDir dir;
  // The read fails before any file is opened, so nothing appears at the target path.
  EXPECT_FALSE(table.RestoreAsset(dir.path(), "bad").ok());
  EXPECT_FALSE(fs::exists(dir / "bad"));
}

TEST(AssetsTest, RestoreAssetsWritesTheResourcesFolder) {
  testing::TempDir dir;
  ASSERT_TRUE(RestoreAssets(dir.path(), "resources").ok());
  std::set<std::string> written;
  for (const auto& e : fs::directory_iterator(dir / "resources")) written.insert(e.path().filename().string());
  EXPECT_EQ(written.size(), 6u);
  const mode_t mask = currentUmask();
  for (const Expected& e : kIcons) {
    SCOPED_TRACE(e.name);
    const std::string path = dir / e.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_size), AssetInfo(e.name)->size);
    EXPECT_EQ(st.st_mtime, 1594382042);
    EXPECT_EQ(st.st_atime, 1594382042);
    // Each file keeps its recorded mode less the umask bits.
    EXPECT_EQ(st.st_mode & 0777, e.mode & ~mask);
    EXPECT_EQ(testing::readFile(path), *Asset(e.name));
  }
  // Folders are made 0755, likewise reduced by the umask.
  EXPECT_EQ(testing::modeOf(dir / "resources"), 0755u & ~mask);

  // Each start writes them again over what is there.
  testing::TempDir again;
  fs::create_directories(again / "resources");
  {
    // An existing file far longer than the icon shows the rename replaces it whole instead of
    // writing over its start. The back-slash name below is also restored correctly.
    std::ofstream(again / "resources/icon.png")
        << "a much longer file than the icon could ever be, surely" << std::string(10000, 'x');
  }
  ASSERT_TRUE(RestoreAsset(again.path(), "resources\\icon.png").ok());
  EXPECT_EQ(testing::readFile(again / "resources/icon.png"), *Asset("resources/icon.png"));
}

TEST(AssetsTest, RestoreAssetsOfTheRootWritesEveryAsset) {
  testing::TempDir dir;
  // An empty name starts at the root and recurses through both top folders.
  ASSERT_TRUE(RestoreAssets(dir.path(), "").ok());
  EXPECT_TRUE(fs::exists(dir / "vendor_ostrel_bundler/electron.zip"));
  EXPECT_TRUE(fs::exists(dir / "vendor_ostrel_bundler/ostrel.zip"));
  EXPECT_TRUE(fs::exists(dir / "resources/.DS_Store"));
}

TEST(AssetsTest, RestoreFailuresAreReturned) {
  testing::TempDir dir;
  { std::ofstream(dir / "resources") << "a file where the folder goes"; }
  Status s = RestoreAssets(dir.path(), "resources");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().codeIn(ErrorDomain::Errno), ENOTDIR);
  EXPECT_THAT(s.error().message(), HasSubstr(dir / "resources"));
  // A missing name inside an existing folder is reported by Asset's own not-found message.
  EXPECT_EQ(RestoreAsset(dir.path(), "resources/none.png").error().message(), "Asset resources/none.png not found");
}

}  // namespace
}  // namespace tessor::app
