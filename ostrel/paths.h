#pragma once
// Every path the bridge uses, computed once when the bridge is made and kept for its life.

#include <string>

#include "base/result.h"

namespace tessor::ostrel {

struct PathsOptions {
  std::string appName = {};
  // Empty: the directory of the running executable.
  std::string baseDirectoryPath = {};
  // Empty: $APPDATA joined with the application name when that variable is set, else the base
  // directory.
  std::string dataDirectoryPath = {};
  // Relative icon paths are taken from the data directory.
  std::string appIconDarwinPath = {};
  std::string appIconDefaultPath = {};
  // Where a downloading provisioner would fetch the two packages: the source-hosting address of
  // the bridge script's repository ("https://host/owner/repo") and the host of Electron's
  // releases ("https://host"). Empty leaves the download sources empty; the embedded
  // provisioner never reads them.
  std::string ostrelDownloadBase = {};
  std::string electronDownloadBase = {};
};

// A zip archive, and the folder inside it whose content alone is unpacked (empty: the whole
// archive).
struct UnzipSource {
  std::string archive = {};
  std::string innerFolder = {};
  // The archive path, then the folder, as one path.
  std::string display() const { return innerFolder.empty() ? archive : archive + "/" + innerFolder; }
  bool operator==(const UnzipSource&) const = default;
};

// The values are fields (the names the bridge reads) and accessors of the same name with a
// capital letter.
struct Paths {
  // For the operating system and processor in Go's words ("linux", "amd64").
  static Result<Paths> New(const PathsOptions& options, const std::string& os, const std::string& arch,
                           const std::string& versionOstrel, const std::string& versionElectron);

  std::string baseDirectory;
  std::string dataDirectory;
  std::string appIconDarwinSrc;
  std::string appIconDefaultSrc;
  std::string vendorDirectory;
  std::string provisionStatus;
  std::string ostrelDirectory;
  std::string ostrelApplication;
  std::string ostrelDownloadSrc;
  std::string ostrelDownloadDst;
  UnzipSource ostrelUnzipSrc;
  std::string electronDirectory;
  std::string electronDownloadSrc;
  std::string electronDownloadDst;
  UnzipSource electronUnzipSrc;
  std::string appExecutable;

  const std::string& AppExecutable() const { return appExecutable; }
  const std::string& AppIconDarwinSrc() const { return appIconDarwinSrc; }
  const std::string& AppIconDefaultSrc() const { return appIconDefaultSrc; }
  const std::string& BaseDirectory() const { return baseDirectory; }
  const std::string& DataDirectory() const { return dataDirectory; }
  const std::string& ElectronDirectory() const { return electronDirectory; }
  const std::string& ElectronDownloadDst() const { return electronDownloadDst; }
  const std::string& ElectronDownloadSrc() const { return electronDownloadSrc; }
  const UnzipSource& ElectronUnzipSrc() const { return electronUnzipSrc; }
  const std::string& OstrelApplication() const { return ostrelApplication; }
  const std::string& OstrelDirectory() const { return ostrelDirectory; }
  const std::string& OstrelDownloadDst() const { return ostrelDownloadDst; }
  const std::string& OstrelDownloadSrc() const { return ostrelDownloadSrc; }
  const UnzipSource& OstrelUnzipSrc() const { return ostrelUnzipSrc; }
  const std::string& ProvisionStatus() const { return provisionStatus; }
  const std::string& VendorDirectory() const { return vendorDirectory; }
};

// Electron's names in its release archives: "windows" is "win32", the rest stay.
std::string electronOs(const std::string& os);
// "amd64" is "x64" (on "darwin" always "x64"), "arm" on "linux" is "armv7l", "arm64" on "linux"
// stays, everything else is "ia32". Letter case is ignored.
std::string electronArch(const std::string& os, const std::string& arch);

}  // namespace tessor::ostrel
