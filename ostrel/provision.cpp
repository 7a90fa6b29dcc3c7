/*
 * Puts each package's zip archive into the vendor folder, unpacks it into that package's folder,
 * and records the versions in a JSON status file. Provision reads the status, runs the script
 * package, and runs Electron only if the script succeeded. provisionPackage compares versions,
 * checks one required file, clears the folder, calls the package's Mover, recreates the folder and
 * calls Unzip. The Movers from NewDisembedderProvisioner call Disembed, which writes an embedded
 * asset through a temporary file and a rename. Whatever the outcome, Provision writes the status
 * back at the end.
 */
#include "ostrel/provision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "lib/archive.h"
#include "lib/json.h"
#include "platform/fs.h"
#include "platform/regular_file.h"

namespace tessor::ostrel {

namespace {

namespace fs = std::filesystem;
using log::Level;

// Disembed writes in 1 MiB pieces so that a cancel is noticed between pieces instead of only after
// the whole asset.
constexpr size_t kCopyChunk = 1 << 20;
// The status is a few dozen bytes; anything far larger is not one.
constexpr size_t kStatusBound = 64 << 10;

template <typename... Args>
void say(log::Logger& l, Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (l.enabled(level)) l.write(level, fmt::format(f, std::forward<Args>(args)...));
}

Error canceled() { return Error("context canceled", ErrorDomain::Own, archive::kStopped); }

// The context's end as an error: a cancel carries the extractor's stop code, so that callers
// tell a stop from a failure the same way wherever it was met.
Error ended(const Context& ctx) { return ctx.stopToken().stop_requested() ? canceled() : ctx.err(); }

// The wrapped error is expected to keep the cause's domain and code, so a stop (kStopped) or a
// damaged archive can still be recognised at the top of a chain of wraps.
Error wrapf(std::string phrase, const Error& cause) { return Error::wrap(phrase, cause); }

// Removes a path with everything under it; a path that is not there is no failure.
Status removeAll(const std::string& path) {
  // The error_code overload keeps remove_all from throwing. An ENOENT it reports counts as done,
  // and any other error is returned as an unlinkat errno error.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return platform::errnoError("unlinkat", path, ec.value());
  return Status::Ok();
}

// A new file beside `dst` under a name of its own, 0666 before the umask.
struct TempFile {
  std::string path;
  platform::UniqueFd fd;
};

// Tries up to 100 names of the form <dst>.tmp-<pid>-<n> beside dst, so the later rename stays in
// one folder. O_EXCL makes open fail on a name that is taken instead of reusing that file. Only
// EEXIST moves on to the next name; any other error returns at once. The atomic counter gives
// concurrent calls distinct numbers.
Result<TempFile> createTemp(const std::string& dst) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}.tmp-{}-{}", dst, ::getpid(), ++counter);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{std::move(path), platform::UniqueFd(fd)};
    if (errno != EEXIST) return platform::errnoError("open", path);
  }
  return platform::errnoError("open", dst, EEXIST);
}

// The status read from disk. A file that is not there is an empty status; one that cannot be
// decoded is logged and deleted, keeping what could be read of it. Only a regular file is read,
// opened without waiting and up to a bound: what else stands at the path (a FIFO, a device)
// cannot be opened as the status.
Result<ProvisionStatus> readStatus(log::Logger& logger, const std::string& path) {
  ProvisionStatus status;
  std::string text;
  std::optional<Error> failure;
  // ENOENT means a fresh start with an empty status. EFBIG, for a file over kStatusBound, is
  // handled like undecodable text: logged and deleted. Any other read error fails the whole
  // Provision before anything on disk changes.
  auto read = platform::readRegularFile(path, kStatusBound, "file");
  if (read.ok()) {
    text = std::move(*read);
  } else if (read.error().is(ErrorDomain::Errno, ENOENT)) {
    return status;
  } else if (read.error().is(ErrorDomain::Errno, EFBIG)) {
    failure = read.error();
  } else {
    return wrapf("retrieving provisioning status failed",
                 wrapf(fmt::format("opening file {} failed", path), read.error()));
  }
  if (!failure) {
    try {
      Json doc = Json::parse(text);
      // Returns nullopt, meaning no record, for a null or wrongly typed package, and a wrong type
      // also sets failure. A missing or null version gives an empty string. For example,
      // {"version":7} sets failure and records nothing, so that package is provisioned again.
      auto versionOf = [&](const Json& package, const std::string& what) -> std::optional<std::string> {
        if (package.is_null()) return std::nullopt;
        if (!package.is_object()) {
          failure = Error(fmt::format("{}: cannot decode {} into a package", what, package.type_name()));
          return std::nullopt;
        }
        auto v = package.find("version");
        if (v == package.end() || v->is_null()) return std::string();
        if (!v->is_string()) {
          failure = Error(fmt::format("{}.version: cannot decode {} into a string", what, v->type_name()));
          return std::nullopt;
        }
        return v->get<std::string>();
      };
      if (!doc.is_object()) {
        failure = Error(fmt::format("cannot decode {} into a provisioning status", doc.type_name()));
      } else {
        if (auto o = doc.find("ostrel"); o != doc.end()) status.ostrel = versionOf(*o, "ostrel");
        if (auto e = doc.find("electron"); e != doc.end() && !e->is_null()) {
          if (!e->is_object()) {
            failure = Error(fmt::format("electron: cannot decode {} into a map", e->type_name()));
          } else {
            // Each system's entry is decoded on its own, so one bad entry is skipped while the
            // other systems' versions are kept.
            for (auto it = e->begin(); it != e->end(); ++it) {
              if (auto v = versionOf(it.value(), "electron." + it.key())) status.electron[it.key()] = *v;
            }
          }
        }
      }
    } catch (const Json::exception& ex) {
      failure = Error(ex.what());
    }
  }
  // What was decoded before the failure stays in status. The bad file is deleted, and writeStatus
  // at the end of Provision replaces it. A failed unlink is only logged.
  if (failure) {
    say(logger, Level::Error, "json decoding from {} failed: {}", path, failure->message());
    say(logger, Level::Debug, "Removing {}", path);
    if (::unlink(path.c_str()) != 0) {
      say(logger, Level::Error, "removing {} failed: {}", path, platform::errnoError("remove", path).message());
    }
  }
  return status;
}

}  // namespace

// Leaves out an absent script version and an empty Electron map, so an empty status encodes as {}
// followed by a line feed. The std::map yields Electron keys in sorted order, for example
// linux-amd64 before windows-amd64.
std::string encodeProvisionStatus(const ProvisionStatus& status) {
  Json doc = Json::object();
  if (status.ostrel) doc["ostrel"] = Json{{"version", *status.ostrel}};
  if (!status.electron.empty()) {
    Json electron = Json::object();
    for (const auto& [key, version] : status.electron) electron[key] = Json{{"version", version}};
    doc["electron"] = std::move(electron);
  }
  return dumpJson(doc) + "\n";
}

namespace {

// Replaces the status file whole; a failure changes nothing on disk and is not reported (the
// next start provisions again what it does not find recorded).
void writeStatus(const std::string& path, const ProvisionStatus& status) {
  // On any failure, including a failing close, the temporary file is unlinked and the old
  // status.json stays as it was.
  auto tmp = createTemp(path);
  if (!tmp.ok()) return;
  Status s = platform::writeAll(tmp->fd.get(), encodeProvisionStatus(status), tmp->path);
  if (s.ok() && ::close(tmp->fd.release()) != 0) s = platform::errnoError("close", tmp->path);
  if (!s.ok() || ::rename(tmp->path.c_str(), path.c_str()) != 0) ::unlink(tmp->path.c_str());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The inputs of one provisioning run. recorded is the version from status.json (empty when none)
// and wanted is the version asked for. src is unpacked into directory, required is the file whose
// absence forces a redo, and finish is an optional step after unpacking. mover is held by
// reference, so the Mover must outlive the call.
struct Package {
  std::string name;
  std::optional<std::string> recorded;
  std::string wanted;
  UnzipSource src;
  std::string directory;
  // Without it the package cannot run: its absence means provisioning again.
  std::string required;
  const Mover& mover;
  std::function<Status()> finish;
};

// Skips only when the recorded version equals the wanted one exactly, letter case included, and
// the required file is there. Otherwise the old folder goes first, so no file of an earlier
// version survives. Then the mover places the archive, and the folder is made again and the
// archive unpacked into it.
Status provisionPackage(const Context& ctx, log::Logger& logger, const Paths& paths, const Package& p) {
  if (p.recorded && *p.recorded == p.wanted) {
    if (exists(p.required)) {
      say(logger, Level::Debug, "{} has already been provisioned to version {}, moving on...", p.name, p.wanted);
      return Status::Ok();
    }
    say(logger, Level::Info, "{} has been provisioned to version {} but {} is missing", p.name, p.wanted, p.required);
  }
  say(logger, Level::Info, "Provisioning {}...", p.name);

  say(logger, Level::Info, "Removing directory {}", p.directory);
  if (auto s = removeAll(p.directory); !s.ok()) return wrapf(fmt::format("removing {} failed", p.directory), s.error());

  if (auto s = p.mover(ctx, paths); !s.ok()) return wrapf(fmt::format("moving {} failed", p.name), s.error());

  say(logger, Level::Info, "Creating directory {}", p.directory);
  if (auto s = platform::makeDirs(p.directory, 0755); !s.ok())
    return wrapf(fmt::format("mkdirall {} failed", p.directory), s.error());

  if (auto s = Unzip(ctx, logger, p.src, p.directory); !s.ok()) {
    // An archive that cannot be unpacked would be found again at every start and never
    // replaced: the next start writes it anew.
    if (!s.error().is(ErrorDomain::Own, archive::kStopped)) {
      say(logger, Level::Info, "Removing {}...", p.src.archive);
      ::unlink(p.src.archive.c_str());
    }
    return wrapf(fmt::format("unzipping {} into {} failed", p.src.display(), p.directory), s.error());
  }

  if (p.finish) {
    if (auto s = p.finish(); !s.ok()) return wrapf("finishing failed", s.error());
  }
  return Status::Ok();
}

}  // namespace

// If reading the status fails, the call returns before anything on disk changes. From there on,
// every path ends in writeStatus.
Status DefaultProvisioner::Provision(const Context& ctx, const std::string& appName, const std::string& os,
                                     const std::string& arch, const std::string& versionOstrel,
                                     const std::string& versionElectron, const Paths& paths) {
  ASSIGN_OR_RETURN(ProvisionStatus status, readStatus(logger_, paths.ProvisionStatus()));

  Status result = provisionPackage(ctx, logger_, paths,
                                   Package{"Ostrel",
                                           status.ostrel,
                                           versionOstrel,
                                           paths.OstrelUnzipSrc(),
                                           paths.OstrelDirectory(),
                                           paths.OstrelApplication(),
                                           moverOstrel_,
                                           {}});
  if (!result.ok()) {
    result = wrapf("provisioning ostrel failed", result.error());
  } else {
    // Recorded before Electron runs, so the script's version reaches the file even if Electron
    // then fails.
    status.ostrel = versionOstrel;
    // Electron versions are kept per system, for example "linux-amd64", so a change for one system
    // leaves the other systems' entries alone.
    const std::string key = os + "-" + arch;
    std::optional<std::string> recorded;
    if (auto it = status.electron.find(key); it != status.electron.end()) recorded = it->second;
    // macOS needs its application bundle renamed and re-labelled; nothing is built for it here.
    auto finish = [this] {
      say(logger_, Level::Debug, "System doesn't require finshing provisioning electron, moving on...");
      return Status::Ok();
    };
    result = provisionPackage(ctx, logger_, paths,
                              Package{"Electron", recorded, versionElectron, paths.ElectronUnzipSrc(),
                                      paths.ElectronDirectory(), paths.AppExecutable(), moverElectron_, finish});
    if (!result.ok()) {
      result = wrapf("provisioning electron failed", result.error());
    } else {
      status.electron[key] = versionElectron;
    }
  }

  // A failed package keeps its previous entry. A status file deleted while reading is written anew
  // here, so the next start finds a decodable one.
  writeStatus(paths.ProvisionStatus(), status);
  return result;
}

Status Disembed(const Context& ctx, log::Logger& logger, const Disembedder& disembedder, const std::string& name,
                const std::string& dst) {
  say(logger, Level::Debug, "Disembedding {} into {}...", name, dst);
  // Only an archive of our own is kept; anything else at its place (a FIFO the unpacking would
  // wait on, a link) is replaced by the rename below.
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      say(logger, Level::Info, "{} already exists, skipping disembed...", dst);
      return Status::Ok();
    }
  } else if (errno != ENOENT) {
    return wrapf(fmt::format("stating {} failed", dst), platform::errnoError("stat", dst));
  }

  const std::string dir = fs::path(dst).parent_path().string();
  say(logger, Level::Info, "Creating {}", dir);
  if (auto s = platform::makeDirs(dir, 0755); !s.ok()) return wrapf(fmt::format("mkdirall {} failed", dir), s.error());

  say(logger, Level::Info, "Creating {}", dst);
  auto tmp = createTemp(dst);
  if (!tmp.ok()) return wrapf(fmt::format("creating {} failed", dst), tmp.error());

  Status result = [&]() -> Status {
    say(logger, Level::Info, "Disembedding {}", name);
    auto data = disembedder(name);
    if (!data.ok()) return wrapf(fmt::format("disembedding {} failed", name), data.error());

    say(logger, Level::Info, "Copying disembedded data to {}", dst);
    const std::string copying = fmt::format("copying disembedded data into {} failed", dst);
    std::string_view rest = *data;
    while (!rest.empty()) {
      // Checked before every piece, so an already canceled context writes nothing. A stop gives
      // the kStopped error from ended(); any other end gives ctx.err().
      if (ctx.done()) return wrapf(copying, ended(ctx));
      std::string_view chunk = rest.substr(0, kCopyChunk);
      if (auto s = platform::writeAll(tmp->fd.get(), chunk, tmp->path); !s.ok()) return wrapf(copying, s.error());
      rest.remove_prefix(chunk.size());
    }
    // release() hands the descriptor to close, leaving the UniqueFd empty, so the reset below
    // cannot close it a second time. The check after close catches a cancel that came during the
    // last write, before dst is replaced.
    if (::close(tmp->fd.release()) != 0) return wrapf(copying, platform::errnoError("close", tmp->path));
    if (ctx.done()) return wrapf(copying, ended(ctx));
    if (::rename(tmp->path.c_str(), dst.c_str()) != 0)
      return wrapf(fmt::format("creating {} failed", dst), platform::errnoError("rename", tmp->path));
    return Status::Ok();
  }();
  // reset() closes the descriptor when the failure came before the close. The temporary file is
  // then unlinked, and dst itself is not touched.
  if (!result.ok()) {
    say(logger, Level::Info, "Removing {}...", dst);
    tmp->fd.reset();
    ::unlink(tmp->path.c_str());
  }
  return result;
}

// The extractor is told to keep what it wrote on failure. The removal below covers a failed
// makeDirs, a failed extraction and a stop alike. innerFolder restricts unpacking to that top
// folder, so its content lands straight in dst.
Status Unzip(const Context& ctx, log::Logger& logger, const UnzipSource& src, const std::string& dst) {
  say(logger, Level::Info, "Unzipping {} into {}", src.display(), dst);
  Status result = platform::makeDirs(dst, 0755);
  if (result.ok()) {
    result = archive::extractFile(
        src.archive, dst,
        {.innerFolder = src.innerFolder, .stop = ctx.stopToken(), .onFailure = archive::OnFailure::Keep});
  }
  // A run that finished while the context ended still fails as stopped, so a canceled call never
  // reports success.
  if (result.ok() && ctx.done()) result = ended(ctx);
  if (!result.ok()) {
    say(logger, Level::Info, "Removing {}...", dst);
    (void)removeAll(dst);
    return wrapf(fmt::format("unzipping {} into {} failed", src.display(), dst), result.error());
  }
  return Status::Ok();
}

// The two Movers differ only in the asset name and in whether the script's or Electron's download
// destination is written. The disembedder is copied into each Mover, but logger is captured by
// reference and must outlive the returned provisioner.
std::unique_ptr<Provisioner> NewDisembedderProvisioner(Disembedder disembedder, std::string ostrelAssetName,
                                                       std::string electronAssetName, log::Logger& logger) {
  auto mover = [&logger, disembedder](std::string asset, bool ostrel) -> Mover {
    return [&logger, disembedder, asset = std::move(asset), ostrel](const Context& ctx, const Paths& paths) {
      const std::string& dst = ostrel ? paths.OstrelDownloadDst() : paths.ElectronDownloadDst();
      Status s = Disembed(ctx, logger, disembedder, asset, dst);
      if (!s.ok()) return Status(wrapf(fmt::format("disembedding {} into {} failed", asset, dst), s.error()));
      return Status::Ok();
    };
  };
  return std::make_unique<DefaultProvisioner>(logger, mover(std::move(ostrelAssetName), true),
                                              mover(std::move(electronAssetName), false));
}

std::unique_ptr<Provisioner> NewProvisioner(Disembedder disembedder, log::Logger& logger) {
  const std::string dir = "vendor_ostrel_bundler";
  return NewDisembedderProvisioner(std::move(disembedder), (fs::path(dir) / "ostrel.zip").string(),
                                   (fs::path(dir) / "electron.zip").string(), logger);
}

}  // namespace tessor::ostrel
