#pragma once
// The hand-over from the uploader to the updater. The uploader starts a script and ends; the
// script waits for the uploader's end, runs the updater on the installation, waits (bounded) for
// the marker to go and starts the uploader again. Here the script is POSIX sh with the paths
// passed as arguments, never written into its text; the Windows Script Host text that a Windows
// build runs instead is built by windowsScript().

#include <chrono>
#include <string>

#include "base/result.h"

namespace tessor::app::update {

struct HandOver {
  std::string updaterPath;  // the updater program in `updates`
  std::string dataDir;
  std::string binaryPath;  // the running uploader's executable
  // How long the script waits for the uploader to end (then it gives up and changes nothing),
  // and for the marker to go once the updater has run (then it starts the uploader anyway).
  std::chrono::seconds processBound{60};
  std::chrono::seconds markerBound{30};
};

// The sh script's text: $1 the updater, $2 the data directory, $3 the uploader's executable,
// $4 and $5 the two bounds in seconds. It reads its standard input to the end to wait for the
// uploader.
extern const char* const kHandOverScript;

// Starts the script detached, its standard input held open by this process until it ends.
// Returns once it runs; this process is then to end at once.
Status startHandOver(const HandOver& handOver);

// The Windows Script Host script: eight lines, each ended by CR LF. The updater is started
// elevated and hidden with "-data-dir" and "-binary-path" and their paths in quotes, the script
// waits while `<dataDir>\updates\.update` exists, then opens the uploader.
std::string windowsScript(const std::string& updaterPath, const std::string& dataDir, const std::string& binaryPath);

}  // namespace tessor::app::update
