/*
 * Holds the sh hand-over script and starts it through platform::startDetached with each path as
 * its own positional argument after the $0 name, so the shell never parses a path as code.
 * startHandOver then gives up the lifeline descriptor, so the script sees the end of its input
 * only when this process exits. windowsScript only builds text: it formats the paths into a fixed
 * list of statements and joins them.
 */
#include "app/update/handover.h"

#include <fmt/format.h>

#include "platform/detached.h"

namespace tessor::app::update {

// If timeout ends cat, the script exits 1 before touching anything. After the updater has run, the
// loop sleeps at most $5 times one second, so a $5 of 0 starts the uploader at once.
const char* const kHandOverScript = R"sh(updater=$1
data=$2
binary=$3
# Standard input ends when the uploader has ended; one that does not end is not replaced.
timeout "$4" cat >/dev/null || exit 1
"$updater" -data-dir "$data" -binary-path "$binary" </dev/null
n=0
while [ -e "$data/updates/.update" ] && [ "$n" -lt "$5" ]; do
  sleep 1
  n=$((n + 1))
done
exec "$binary" </dev/null
)sh";

Status startHandOver(const HandOver& h) {
  auto started = platform::startDetached(
      "/bin/sh", {"-c", kHandOverScript, "tessoruploader-handover", h.updaterPath, h.dataDir, h.binaryPath,
                  std::to_string(h.processBound.count()), std::to_string(h.markerBound.count())});
  if (!started.ok()) return Error::wrap("could not run updater", started.error());
  // The lifeline stays open for the rest of this process's life: its end is the script's sign.
  (void)started->lifeline.release();
  return Status::Ok();
}

std::string windowsScript(const std::string& updaterPath, const std::string& dataDir, const std::string& binaryPath) {
  // Inside a script string literal a doubled quote stands for one; Windows paths hold none.
  const std::string args = fmt::format(R"(-data-dir ""{}"" -binary-path ""{}"")", dataDir, binaryPath);
  // Each element becomes one line. The updater is started before the loop polls for the marker
  // that the updater removes.
  const std::string lines[] = {
      R"(Set updaterObjShell = CreateObject("Shell.Application"))",
      fmt::format(R"(updaterObjShell.ShellExecute "{}", "{}", "{}", "runas", 0)", updaterPath, args, dataDir),
      R"(Set fso = CreateObject("Scripting.FileSystemObject"))",
      fmt::format(R"(Do While fso.FileExists("{}\updates\.update"))", dataDir),
      "  WScript.Sleep 1000",
      "Loop",
      R"(Set appObjShell = CreateObject("Shell.Application"))",
      fmt::format(R"(appObjShell.ShellExecute "{}", "", "", "open", 1)", binaryPath),
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace tessor::app::update
