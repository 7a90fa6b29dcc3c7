#pragma once
// The updater: applies the archive that the uploader's marker names to the uploader's
// installation, after the uploader has ended. It checks the archive again, removes the folders
// the uploader restores at every start, unpacks the archive over the folder of the uploader's
// executable and removes the marker; an archive that cannot be applied has its marker renamed,
// so that it is not tried at every start.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tessor::updater {

// The build information that -version prints.
inline constexpr std::string_view kBuildDate = "UNKNOWN";
inline constexpr std::string_view kBuildVersion = "1.0.0";
inline constexpr std::string_view kBuildCommit = "UNKNOWN";
inline constexpr std::string_view kBuildRepo = "UNKNOWN";

struct CommandLine {
  bool version = false;
  std::string dataDir;
  std::string binaryPath;
};

// Options in the single-dash form: "-name value" or "-name=value" (two dashes are taken too);
// "-version" alone or "-version=true|false". Parsing stops at the first argument that is not an
// option, or after "--". An unknown option, a missing value or a request for help is an error
// whose message is the line to print above the usage text.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);
// The usage text listing the three options.
std::string usage(const std::string& program);

// The -version text: four lines, tab-separated.
std::string versionText();

// Points the process's logger at `logs/updater.log` in the data directory (appended, 0644, the
// folder 0750) and at standard output, at level debug; standard output alone when the file
// cannot be had. An empty data directory puts `logs` in the working folder.
void initLogger(const std::string& dataDir);

// Applies the update the marker names. `publicKey` checks the archive (see integrity.h).
Status ApplyUpdate(const std::string& dataDir, const std::string& binaryPath, const std::string& publicKey);

// The whole program on its arguments (after the program's name): the exit status.
int runUpdater(const std::string& program, const std::vector<std::string>& args);

}  // namespace tessor::updater
