#include "updater/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/archive.h"
#include "lib/log.h"
#include "lib/settings.h"
#include "platform/fs.h"
#include "updater/integrity.h"
#include "updater/marker.h"

namespace tessor::updater {

namespace fs = std::filesystem;

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Keeps the marker's archive from being tried again at every start: the marker is renamed.
void setAside(const std::string& dataDir) {
  const std::string marker = markerPath(dataDir);
  const std::string failed = updatesDir(dataDir) + "/" + std::string(kFailedMarkerName);
  if (::rename(marker.c_str(), failed.c_str()) != 0)
    log::error("could not set the update aside: {}", platform::errnoError("rename", marker).message());
}

void removeAssets(const std::string& dataDir) {
  for (const char* name : {"resources", "vendor"}) {
    std::error_code ec;
    const std::string path = dataDir + "/" + name;
    fs::remove_all(path, ec);
    if (ec) log::error("could not remove {}: {}", path, ec.message());
  }
}

// The uploader's executable must stay runnable whatever mode the archive gave it: it gets the
// execute bit wherever it has the read bit.
Status makeExecutable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return platform::errnoError("stat", path);
  if (!S_ISREG(st.st_mode)) return Status::Ok();
  const mode_t mode = st.st_mode & 0777;
  const mode_t wanted = mode | ((mode & 0444) >> 2) | S_IXUSR;
  if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) return platform::errnoError("chmod", path);
  return Status::Ok();
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::format("bad flag syntax: {}", arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "version") {
      if (!value) {
        cl.version = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return Error::format("invalid boolean value {:?} for -{}: parse error", *value, name);
      cl.version = *b;
      continue;
    }
    if (name != "data-dir" && name != "binary-path") {
      if (name == "help" || name == "h") return Error("");
      return Error::format("flag provided but not defined: -{}", name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error::format("flag needs an argument: -{}", name);
      value = args[++i];
    }
    (name == "data-dir" ? cl.dataDir : cl.binaryPath) = *value;
  }
  return cl;
}

std::string usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -binary-path string\n"
      "    \tapp binary path\n"
      "  -data-dir string\n"
      "    \tdata directory\n"
      "  -version\n"
      "    \tapp version\n",
      program);
}

std::string versionText() {
  return fmt::format("Date:\t\t{}\nVersion:\t{}\nCommit:\t\t{}\nRepo:\t\t{}\n", kBuildDate, kBuildVersion, kBuildCommit,
                     kBuildRepo);
}

void initLogger(const std::string& dataDir) {
  log::Logger& logger = log::global();
  logger.setSinks({1});
  logger.setLevel(log::Level::Debug);
  const std::string logDir = dataDir.empty() ? std::string("logs") : dataDir + "/logs";
  Status made = platform::makeDirs(logDir, 0750);
  if (!made.ok()) log::info("could not create log dir: {}", made.error().message());
  const std::string path = logDir + "/updater.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::info("could not open log file ({}): {}", path, std::strerror(errno));
    return;
  }
  logger.setSinks({fd, 1}, {fd});
}

Status ApplyUpdate(const std::string& dataDir, const std::string& binaryPath, const std::string& publicKey) {
  const std::string markerFile = markerPath(dataDir);
  auto read = readMarker(markerFile);
  if (!read.ok()) {
    const std::string phrase = fmt::format("could not read from '{}'", markerFile);
    if (read.error().message().rfind(phrase, 0) == 0) return read.error();
    return Error::wrap(phrase, read.error());
  }
  const Marker& marker = *read;
  log::debug("applying update archive {}", marker.archivePath);
  // Nothing is touched before the archive has passed the same check the uploader made.
  if (Status verified = verifyArchive(marker.archivePath, marker.version, marker.sha256, marker.signature, publicKey);
      !verified.ok()) {
    setAside(dataDir);
    return Error::wrap("could not replace bundle", verified.error());
  }
  removeAssets(dataDir);
  std::string target(platform::dirName(binaryPath));
  if (target.empty()) target = ".";
  archive::ExtractOptions options;
  options.onFailure = archive::OnFailure::RemoveCreated;
  if (Status extracted = archive::extractFile(marker.archivePath, target, options); !extracted.ok()) {
    setAside(dataDir);
    return Error::wrap("could not replace bundle", extracted.error());
  }
  if (Status s = makeExecutable(binaryPath); !s.ok()) log::error("{}", s.error().message());
  // The marker's end is what the waiting hand-over takes as the update's end.
  ::unlink(markerFile.c_str());
  log::debug("update applied to {}", target);
  return Status::Ok();
}

int runUpdater(const std::string& program, const std::vector<std::string>& args) {
  auto cl = parseCommandLine(args);
  if (!cl.ok()) {
    std::string text = cl.error().message().empty() ? std::string() : cl.error().message() + "\n";
    writeAll(2, text + usage(program));
    return 2;
  }
  initLogger(cl->dataDir);
  if (cl->version) {
    writeAll(1, versionText());
    return 0;
  }
  if (cl->dataDir.empty()) {
    log::error("data-dir is not set");
    return 1;
  }
  if (cl->binaryPath.empty()) {
    log::error("binary-path is not set");
    return 1;
  }
  Status applied = ApplyUpdate(cl->dataDir, cl->binaryPath, settings::str("update_public_key"));
  if (!applied.ok()) log::info("could not apply update: {}", applied.error().message());
  return 0;
}

}  // namespace tessor::updater
