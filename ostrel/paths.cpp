/*
 * Resolves the base and data directories to absolute paths, then derives every vendor, download,
 * unzip and executable path from them and the given OS, architecture and versions. Paths::New is
 * the only public builder: the base directory comes first because the data directory may fall back
 * to it. All later paths hang off the data directory. Failures come only from resolving those two
 * directories and are wrapped with context.
 */
#include "ostrel/paths.h"

#include <cstdlib>
#include <filesystem>

#include "lib/strings.h"
#include "platform/platform.h"

namespace tessor::ostrel {

namespace {

namespace fs = std::filesystem;

std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

Result<std::string> absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Error(ec.message(), ErrorDomain::Errno, ec.value());
  // lexically_normal folds "." and ".." without touching the disk but keeps a trailing separator,
  // so the loop strips it; "/opt/app/" becomes "/opt/app", while "/" stays.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string iconPath(const std::string& path, const std::string& dataDirectory) {
  // An empty path stays empty and an absolute one is kept; "icons/a.png" becomes
  // "<data>/icons/a.png".
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return join(dataDirectory, path);
}

}  // namespace

std::string electronOs(const std::string& os) { return strings::equalsIgnoreCase(os, "windows") ? "win32" : os; }

std::string electronArch(const std::string& os, const std::string& arch) {
  // The darwin test comes first, so every darwin architecture yields "x64" before the linux cases
  // are reached; ("linux", "386") falls through to "ia32".
  if (strings::equalsIgnoreCase(os, "darwin") || strings::equalsIgnoreCase(arch, "amd64")) return "x64";
  if (strings::equalsIgnoreCase(os, "linux") && strings::equalsIgnoreCase(arch, "arm")) return "armv7l";
  if (strings::equalsIgnoreCase(os, "linux") && strings::equalsIgnoreCase(arch, "arm64")) return "arm64";
  return "ia32";
}

Result<Paths> Paths::New(const PathsOptions& o, const std::string& os, const std::string& arch,
                         const std::string& versionOstrel, const std::string& versionElectron) {
  Paths p;

  std::string base = o.baseDirectoryPath;
  // An empty option means the running executable's own directory.
  if (base.empty()) {
    auto exe = platform::executablePath();
    if (!exe) {
      return Error::wrap("initializing base directory failed",
                         Error::wrap("retrieving executable path failed", Error("cannot read /proc/self/exe")));
    }
    base = fs::path(*exe).parent_path().string();
  }
  auto absBase = absolute(base);
  if (!absBase.ok()) {
    return Error::wrap("initializing base directory failed",
                       Error::wrap("computing absolute path failed", absBase.error()));
  }
  p.baseDirectory = *absBase;

  if (!o.dataDirectoryPath.empty()) {
    auto absData = absolute(o.dataDirectoryPath);
    if (!absData.ok()) {
      return Error::wrap(
          "initializing data directory failed",
          Error::wrap(fmt::format("computing absolute path of {} failed", o.dataDirectoryPath), absData.error()));
    }
    p.dataDirectory = *absData;
  } else if (const char* appData = std::getenv("APPDATA"); appData && *appData) {
    p.dataDirectory = join(appData, o.appName);
  } else {
    p.dataDirectory = p.baseDirectory;
  }

  p.appIconDarwinSrc = iconPath(o.appIconDarwinPath, p.dataDirectory);
  p.appIconDefaultSrc = iconPath(o.appIconDefaultPath, p.dataDirectory);
  p.vendorDirectory = join(p.dataDirectory, "vendor");
  p.provisionStatus = join(p.vendorDirectory, "status.json");
  p.ostrelDirectory = join(p.vendorDirectory, "ostrel");
  p.ostrelApplication = join(p.ostrelDirectory, "main.js");
  if (!o.ostrelDownloadBase.empty())
    p.ostrelDownloadSrc = fmt::format("{}/archive/v{}.zip", o.ostrelDownloadBase, versionOstrel);
  p.ostrelDownloadDst = join(p.vendorDirectory, fmt::format("ostrel-v{}.zip", versionOstrel));
  // Only the "ostrel-<version>" folder inside the archive is unpacked, while the Electron archive
  // below is unpacked whole.
  p.ostrelUnzipSrc = {p.ostrelDownloadDst, fmt::format("ostrel-{}", versionOstrel)};
  // The directory and local archive keep the caller's names, while the URL uses Electron's:
  // ("windows", "amd64", "1.2.3") gives "electron-windows-amd64" locally but
  // "electron-v1.2.3-win32-x64.zip" remotely.
  p.electronDirectory = join(p.vendorDirectory, fmt::format("electron-{}-{}", os, arch));
  if (!o.electronDownloadBase.empty()) {
    p.electronDownloadSrc =
        fmt::format("{}/electron/electron/releases/download/v{}/electron-v{}-{}-{}.zip", o.electronDownloadBase,
                    versionElectron, versionElectron, electronOs(os), electronArch(os, arch));
  }
  p.electronDownloadDst = join(p.vendorDirectory, fmt::format("electron-{}-{}-v{}.zip", os, arch, versionElectron));
  p.electronUnzipSrc = {p.electronDownloadDst, ""};

  // On darwin the executable lies inside an app bundle named after the app, or "Electron" when the
  // name is empty.
  if (strings::equalsIgnoreCase(os, "darwin")) {
    const std::string name = o.appName.empty() ? "Electron" : o.appName;
    p.appExecutable = (fs::path(p.electronDirectory) / (name + ".app") / "Contents" / "MacOS" / name).string();
  } else if (strings::equalsIgnoreCase(os, "windows")) {
    p.appExecutable = join(p.electronDirectory, "electron.exe");
  } else {
    p.appExecutable = join(p.electronDirectory, "electron");
  }
  return p;
}

}  // namespace tessor::ostrel
