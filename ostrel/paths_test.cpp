/*
 * Checks the paths Paths::New builds from its options, os, arch and the two versions, reading each
 * one back through an accessor and comparing it with a literal. The cases cover a full Linux
 * layout, the executable and download URL for each system, and what the base and data folders fall
 * back to when they are left out or given as relative paths.
 */
#include "ostrel/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tessor::ostrel {
namespace {

TEST(PathsTest, EveryPathOfTheUploaderOnThisMachine) {
  // The data folder is expected to lose its trailing slash. The relative Darwin icon is expected
  // to be joined onto the base folder, while the absolute default icon stays as given.
  auto p = Paths::New({.appName = "tessoruploader",
                       .baseDirectoryPath = "/home/u/.tessoruploader",
                       .dataDirectoryPath = "/home/u/.tessoruploader/",
                       .appIconDarwinPath = "resources/icon.icns",
                       .appIconDefaultPath = "/abs/icon.ico"},
                      "linux", "amd64", "0.40.0", "7.1.10");
  ASSERT_TRUE(p.ok()) << p.error().message();
  const std::string v = "/home/u/.tessoruploader/vendor";
  EXPECT_EQ(p->BaseDirectory(), "/home/u/.tessoruploader");
  EXPECT_EQ(p->DataDirectory(), "/home/u/.tessoruploader");
  EXPECT_EQ(p->AppIconDarwinSrc(), "/home/u/.tessoruploader/resources/icon.icns");
  EXPECT_EQ(p->AppIconDefaultSrc(), "/abs/icon.ico");
  EXPECT_EQ(p->VendorDirectory(), v);
  EXPECT_EQ(p->ProvisionStatus(), v + "/status.json");
  EXPECT_EQ(p->OstrelDirectory(), v + "/ostrel");
  EXPECT_EQ(p->OstrelApplication(), v + "/ostrel/main.js");
  // No download bases are set in these options, so both download sources come back empty.
  EXPECT_EQ(p->OstrelDownloadSrc(), "");
  EXPECT_EQ(p->OstrelDownloadDst(), v + "/ostrel-v0.40.0.zip");
  // Only the inner folder ostrel-0.40.0 is unpacked, while Electron's source below has no inner
  // folder. display() joins archive and inner folder into one name for messages only; that path is
  // not on disk.
  EXPECT_EQ(p->OstrelUnzipSrc(), (UnzipSource{v + "/ostrel-v0.40.0.zip", "ostrel-0.40.0"}));
  EXPECT_EQ(p->OstrelUnzipSrc().display(), v + "/ostrel-v0.40.0.zip/ostrel-0.40.0");
  EXPECT_EQ(p->ElectronDirectory(), v + "/electron-linux-amd64");
  EXPECT_EQ(p->ElectronDownloadSrc(), "");
  EXPECT_EQ(p->ElectronDownloadDst(), v + "/electron-linux-amd64-v7.1.10.zip");
  EXPECT_EQ(p->ElectronUnzipSrc(), (UnzipSource{v + "/electron-linux-amd64-v7.1.10.zip", ""}));
  EXPECT_EQ(p->AppExecutable(), v + "/electron-linux-amd64/electron");
}

TEST(PathsTest, ExecutableAndDownloadSourcesPerSystem) {
  struct Case {
    std::string os, arch, appName, executable, download;
  };
  // The expected mappings are windows to win32 with .exe, amd64 to x64, 386 to ia32, arm to
  // armv7l, and ARM64 to arm64 in the file name while the folder keeps ARM64. Darwin fetches the
  // x64 build for arm64 too. On darwin the executable lies in a bundle named after appName, or
  // Electron.app when appName is empty.
  const std::vector<Case> cases = {
      {"windows", "amd64", "", "/d/vendor/electron-windows-amd64/electron.exe",
       "https://r.example/electron/electron/releases/download/v7.1.10/electron-v7.1.10-win32-x64.zip"},
      {"darwin", "arm64", "Tessor", "/d/vendor/electron-darwin-arm64/Tessor.app/Contents/MacOS/Tessor",
       "https://r.example/electron/electron/releases/download/v7.1.10/electron-v7.1.10-darwin-x64.zip"},
      {"darwin", "amd64", "", "/d/vendor/electron-darwin-amd64/Electron.app/Contents/MacOS/Electron",
       "https://r.example/electron/electron/releases/download/v7.1.10/electron-v7.1.10-darwin-x64.zip"},
      {"linux", "arm", "", "/d/vendor/electron-linux-arm/electron",
       "https://r.example/electron/electron/releases/download/v7.1.10/electron-v7.1.10-linux-armv7l.zip"},
      {"linux", "ARM64", "", "/d/vendor/electron-linux-ARM64/electron",
       "https://r.example/electron/electron/releases/download/v7.1.10/electron-v7.1.10-linux-arm64.zip"},
      {"windows", "386", "", "/d/vendor/electron-windows-386/electron.exe",
       "https://r.example/electron/electron/releases/download/v7.1.10/electron-v7.1.10-win32-ia32.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os + "/" + c.arch);
    auto p = Paths::New({.appName = c.appName,
                         .baseDirectoryPath = "/b",
                         .dataDirectoryPath = "/d",
                         .ostrelDownloadBase = "https://code.example/owner/ostrel",
                         .electronDownloadBase = "https://r.example"},
                        c.os, c.arch, "0.40.0", "7.1.10");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->AppExecutable(), c.executable);
    EXPECT_EQ(p->ElectronDownloadSrc(), c.download);
    // The script's download source is the same for every system.
    EXPECT_EQ(p->OstrelDownloadSrc(), "https://code.example/owner/ostrel/archive/v0.40.0.zip");
  }
}

TEST(PathsTest, DirectoriesWhenNotGiven) {
  // Paths::New is expected to read APPDATA here, so its value is saved and put back below.
  const char* saved = std::getenv("APPDATA");
  const std::string savedValue = saved ? saved : "";
  const std::string cwd = std::filesystem::current_path().string();

  ::unsetenv("APPDATA");
  // With no folders given and no APPDATA, both folders are expected to be the running executable's
  // folder.
  auto fromExe = Paths::New({.appName = "app"}, "linux", "amd64", "1", "2");
  ASSERT_TRUE(fromExe.ok());
  EXPECT_EQ(fromExe->BaseDirectory(), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_EQ(fromExe->DataDirectory(), fromExe->BaseDirectory());

  // Relative folders are expected to resolve against the current folder, with the ./ segment
  // removed.
  auto relative = Paths::New({.appName = "app", .baseDirectoryPath = "rel/base", .dataDirectoryPath = "rel/./data"},
                             "linux", "amd64", "1", "2");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative->BaseDirectory(), cwd + "/rel/base");
  EXPECT_EQ(relative->DataDirectory(), cwd + "/rel/data");

  ::setenv("APPDATA", "/roaming", 1);
  // A set APPDATA gives APPDATA/appName as the data folder. An empty APPDATA counts as unset, so
  // the data folder falls back to the base.
  auto appData = Paths::New({.appName = "app", .baseDirectoryPath = "/b"}, "linux", "amd64", "1", "2");
  ::setenv("APPDATA", "", 1);
  auto emptyAppData = Paths::New({.appName = "app", .baseDirectoryPath = "/b"}, "linux", "amd64", "1", "2");
  // The environment is restored before any ASSERT, since a failing ASSERT leaves the test at once.
  if (saved) {
    ::setenv("APPDATA", savedValue.c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }
  ASSERT_TRUE(appData.ok() && emptyAppData.ok());
  EXPECT_EQ(appData->DataDirectory(), "/roaming/app");
  EXPECT_EQ(emptyAppData->DataDirectory(), "/b");
}

}  // namespace
}  // namespace tessor::ostrel
