#pragma once
// The update client. At start-up, when an earlier run downloaded an archive that still passes its
// check, it writes the updater program out of the web-UI archive into `updates` in the data
// directory, hands over to the updater and lets the process end. Otherwise the updater is written
// out on a task of its own, since only a later start hands over to it, and the client asks the
// release service for the channel's latest release at once and then every 12 hours; a newer
// release's archive is downloaded into `updates`, checked against the release's signature over
// its version, this build's platform and the archive's digest, and recorded in the marker with
// that version, so that the next start applies it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/handover.h"
#include "base/result.h"
#include "lib/clock.h"
#include "lib/semver/semver.h"
#include "lib/task.h"
#include "updater/marker.h"

namespace tessor::app::update {

// The oldest updater that understands the uploader's hand-over.
inline const semver::Version kMinUpdaterVersion = semver::Version::FromUint32(1000);

// The release service's record of a release.
struct Release {
  std::string Channel;
  std::string AppID;
  std::string AppName;
  semver::Version AppVersion;
  std::string Date;  // RFC 3339
  std::string URL;   // the base address of the release's archives
  std::string Notes;
  bool Published = false;
  std::string Sha256;     // the archive's SHA-256, hex
  std::string Signature;  // Ed25519 over updater::releaseText(version, Sha256), base64

  // AppID, Channel, then the packed version in 4 bytes, least significant first.
  std::vector<uint8_t> Key() const;
};

// The release JSON. Keys missing or null leave their field empty; a key of the wrong kind, or a
// text that is not a JSON object, is an error.
Result<Release> parseRelease(std::string_view body);

// The archive's file name from a Content-Disposition header: its "filename" (or "filename*")
// parameter reduced to the last path element. A header that is missing or cannot be parsed, a
// name that reduces to nothing, "." or "..", a name with control bytes, and a name the client
// keeps for itself in `updates` (hidden names, the updater's own) are refused.
Result<std::string> archiveFileName(std::string_view contentDisposition);

// The latest-release address of this build's channel, from the build settings.
std::string latestReleaseUrl();

// Codes (ErrorDomain::Own) of download failures a caller may tell apart.
inline constexpr int kArchiveTooLarge = 1;
inline constexpr int kBadFileName = 2;

struct Config {
  std::string dataDir;
  semver::Version version;
  std::string latestReleaseUrl;
  // The base64 Ed25519 key releases are signed with; without one nothing is downloaded or applied.
  std::string publicKey;
  // The running uploader's executable; found from the process when empty.
  std::string binaryPath;
  std::shared_ptr<Clock> clock;
  Clock::Duration period = std::chrono::hours(12);
  uint64_t maxArchiveBytes = uint64_t{1} << 30;
  // The zip file system that carries the updater program.
  std::string zipFs = "default";
  // Starts the hand-over; startHandOver when empty.
  std::function<Status(const HandOver&)> handOver;
};

class Client {
 public:
  explicit Client(Config config);

  // One release check: true when an archive was stored (and the marker written).
  bool check(std::stop_token stop = {});

  Result<Release> getLatestRelease(std::stop_token stop = {});
  // Downloads into `updates` and returns the archive's path.
  Result<std::string> downloadArch(const std::string& url, std::stop_token stop = {});
  // Whether the marker's archive opens and passes its check.
  Status validate(const updater::Marker& marker);
  Result<updater::Marker> readPathToUpdateArch();
  // Writes the updater program into `updates` unless the one there is the same.
  Status extractUpdater();
  Status runUpdater();

  const Config& config() const { return config_; }
  const std::string& updatesDir() const { return updatesDir_; }
  const std::string& markerPath() const { return markerPath_; }
  const std::string& updaterPath() const { return updaterPath_; }

 private:
  // Settled by the constructor; the checks then run on one task, one after another.
  Config config_;
  std::string updatesDir_;
  std::string markerPath_;
  std::string updaterPath_;
};

// The release-check task: a check at once, then one every period after the last began, or at
// once when a check took longer than the period; checks never overlap. Stopped and joined when it
// goes.
class Checks {
 public:
  Checks(std::function<void(std::stop_token)> check, std::shared_ptr<Clock> clock, Clock::Duration period);
  ~Checks();
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

 private:
  Task task_;
};

struct Outcome {
  // The updater takes over: the process is to end at once with status 0.
  bool handedOver = false;
  // Otherwise the release checks, which run as long as this is kept.
  std::unique_ptr<Checks> checks;
  // And the updater's write-out, which nothing of this run waits for: joined when it goes.
  Task updaterWrite;
};

// The start-up step: a pending archive handed over (the updater written out first), else the
// checks, the updater written out beside the rest of the start.
Outcome Update(Config config);
// The same with this build's settings: the public key, the system clock, this executable.
Outcome Update(const std::string& dataDir, const semver::Version& version, const std::string& latestReleaseUrl);

}  // namespace tessor::app::update
