/*
 * Asks a release service for a newer version, downloads its signed archive into the updates
 * directory and records the archive in a marker; a later start validates the marked archive and
 * hands over to the updater. Update() looks at the marker first. A valid one leads to writing the
 * updater out of the zip file system and starting the hand-over; otherwise the updater is written
 * out in the background and, if a public key is set, Checks calls Client::check periodically.
 * check runs these steps in order: getLatestRelease, the version and signature tests,
 * downloadArch, validate, writeMarker. Downloads and the updater are first written to hidden
 * temporary files in the updates directory and then renamed into place.
 */
#include "app/update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/fileserver.h"
#include "lib/archive.h"
#include "lib/http/http.h"
#include "lib/json.h"
#include "lib/log.h"
#include "lib/settings.h"
#include "lib/strings.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "updater/integrity.h"

namespace tessor::app::update {

namespace {

// A release record is a few hundred bytes.
constexpr size_t kMaxReleaseBytes = size_t{1} << 20;
// The updater program is some megabytes.
constexpr uint64_t kMaxUpdaterBytes = uint64_t{256} << 20;

// Errors in the Own domain carry codes such as kBadFileName and kArchiveTooLarge.
Error ownError(int code, std::string message) { return Error(std::move(message), ErrorDomain::Own, code); }

// --- Content-Disposition (RFC 6266 with the RFC 5987 extended form) ---

bool isTokenChar(char c) {
  // A token ends at control characters, space, DEL, any byte above 0x7f, and the separators below.
  // So UTF-8 bytes in an unquoted value end it early.
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Takes the longest token prefix. If the first character cannot start a token, it returns empty
// and consumes nothing, and callers treat that as an error.
std::string takeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string t(s.substr(0, n));
  s.remove_prefix(n);
  return t;
}

// A quoted string at the front of `s` (the opening quote included), its escapes undone.
std::optional<std::string> takeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // A backslash as the last character leaves the string unterminated. Otherwise the next
      // character is taken literally, so an escaped quote yields a quote.
      if (++i == s.size()) return std::nullopt;
      out += s[i];
    } else if (c == '"') {
      // Consumes through the closing quote. For the input "a\"b";x the result is a"b, and s is
      // left at ;x.
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded-value; only UTF-8 and US-ASCII are read.
std::optional<std::string> decodeExtended(std::string_view v) {
  // The language between the two quotes is skipped unread. The charset is compared without regard
  // to case.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = strings::asciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  std::string_view enc = v.substr(q2 + 1);
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      out += enc[i];
      continue;
    }
    // A percent sign needs two more characters that are hex digits. For enc a%4, i is 1 and 1+2 >=
    // 3, so the value is rejected.
    if (i + 2 >= enc.size()) return std::nullopt;
    int hi = hexValue(enc[i + 1]), lo = hexValue(enc[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // hi*16+lo: %2F gives 2*16+15 = 47, a '/', which lastElement later cuts at.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Error badDisposition(std::string_view why) {
  return ownError(kBadFileName, fmt::format("bad Content-Disposition header: {}", why));
}

// The name's last path element; either separator counts, as the archive may come from or go to
// either kind of system.
std::string_view lastElement(std::string_view name) {
  // For a/b\c.zip the cut falls at the backslash and c.zip remains. A name that ends in a
  // separator yields empty, which the caller rejects.
  size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// --- release JSON ---

Status readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // An absent or null key leaves the field at its default. Only a present value that is not a
  // string is an error.
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) return Error::format("json: cannot read the release's {:?}: not a string", key);
  out = it->get<std::string>();
  return Status::Ok();
}

// Runs `fn` when the scope ends unless it was dismissed.
template <typename F>
class Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  ~Cleanup() {
    if (armed_) fn_();
  }
  // After dismiss the destructor does nothing. It is called once a temporary file has been renamed
  // into its final place.
  void dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// A file made under a unique hidden name in `dir`, removed unless it is kept.
struct TempFile {
  std::string path;
  platform::UniqueFd fd;
};

Result<TempFile> makeTemp(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp replaces the six Xs in place, so tmpl becomes the created path. The file is created
  // with mode 0600, which is why callers fchmod it before the rename. O_CLOEXEC keeps a spawned
  // hand-over from inheriting it.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return platform::errnoError("create", dir + "/" + std::string(prefix) + "*");
  return TempFile{tmpl, platform::UniqueFd(fd)};
}

// True only when path is a regular file, executable by its owner, with the same size and bytes as
// bytes. Any failure answers false, so the caller writes the file anew.
bool sameFile(const std::string& path, std::string_view bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != bytes.size() || (st.st_mode & S_IXUSR) == 0) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO that was swapped in after the stat. The fstat
  // repeats the regular-file test on what was actually opened.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string buf(64 * 1024, '\0');
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    // A file that grows past bytes.size(), or a chunk that differs, fails at once. End of file
    // matches only if every byte was seen.
    if (at + static_cast<size_t>(n) > bytes.size() ||
        bytes.compare(at, static_cast<size_t>(n), buf.data(), static_cast<size_t>(n)) != 0)
      return false;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

// Concatenates AppID, Channel and the binary form of the version, with no separators or lengths
// between them.
std::vector<uint8_t> Release::Key() const {
  std::vector<uint8_t> key(AppID.begin(), AppID.end());
  key.insert(key.end(), Channel.begin(), Channel.end());
  std::vector<uint8_t> v = AppVersion.MarshalBinary();
  key.insert(key.end(), v.begin(), v.end());
  return key;
}

Result<Release> parseRelease(std::string_view body) {
  // Malformed input is detected through a discarded value, not by an exception.
  Json j = parsePeerJson(body);
  if (j.is_discarded()) return Error("json: the release is not JSON");
  if (!j.is_object()) return Error("json: the release is not a JSON object");
  Release r;
  TRY(readText(j, "channel", r.Channel));
  TRY(readText(j, "app_id", r.AppID));
  TRY(readText(j, "app_name", r.AppName));
  std::string version;
  TRY(readText(j, "app_version", version));
  r.AppVersion = semver::Version::FromString(version);
  TRY(readText(j, "date", r.Date));
  TRY(readText(j, "url", r.URL));
  TRY(readText(j, "notes", r.Notes));
  // published is optional. When present, only true or false are accepted.
  if (auto it = j.find("published"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error("json: cannot read the release's \"published\": not a bool");
    r.Published = it->get<bool>();
  }
  TRY(readText(j, "sha256", r.Sha256));
  TRY(readText(j, "signature", r.Signature));
  return r;
}

// Reads the type, then the parameters separated by ';', and the decoded filename* wins over
// filename. For attachment; filename="old.zip"; filename*=UTF-8''new%20name.zip the result is "new
// name.zip".
Result<std::string> archiveFileName(std::string_view header) {
  std::string_view s = header;
  skipSpace(s);
  if (s.empty()) return badDisposition("missing");
  if (takeToken(s).empty()) return badDisposition("no disposition type");
  std::optional<std::string> plain, extended;
  for (;;) {
    skipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return badDisposition("expected ';'");
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ';'
    const std::string key = strings::asciiLower(takeToken(s));
    if (key.empty()) return badDisposition("bad parameter name");
    skipSpace(s);
    if (s.empty() || s.front() != '=') return badDisposition("expected '='");
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto q = takeQuoted(s);
      if (!q) return badDisposition("unterminated quoted string");
      value = std::move(*q);
    } else {
      value = takeToken(s);
      if (value.empty()) return badDisposition("empty parameter value");
    }
    std::optional<std::string>* slot = key == "filename" ? &plain : key == "filename*" ? &extended : nullptr;
    // Parameters other than the two names are checked for syntax and then ignored.
    if (!slot) continue;
    // A second filename, or a second readable filename*, is an error. A filename* skipped for its
    // charset leaves its slot empty, so a later filename* can still fill it.
    if (*slot) return badDisposition("duplicate parameter " + key);
    if (key == "filename*") {
      auto decoded = decodeExtended(value);
      if (!decoded) continue;  // a charset we do not read: the plain name, if any, stands
      value = std::move(*decoded);
    }
    *slot = std::move(value);
  }
  const std::optional<std::string>& chosen = extended ? extended : plain;
  if (!chosen) return badDisposition("no file name");
  // Only the last path element is kept: a/../x.zip becomes x.zip, and a name like ../ becomes
  // empty and is rejected.
  const std::string name(lastElement(*chosen));
  if (name.empty() || name == "." || name == "..")
    return ownError(kBadFileName, fmt::format("bad update archive name {:?}", *chosen));
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f)
      return ownError(kBadFileName, fmt::format("bad update archive name {:?}: control character", *chosen));
  }
  // Hidden names are the client's own in `updates` (the marker, downloads in progress), and the
  // updater program must not be replaced by a download.
  if (name.front() == '.' || name == kUpdaterEntry)
    return ownError(kBadFileName, fmt::format("bad update archive name {:?}: reserved", *chosen));
  return name;
}

std::string latestReleaseUrl() {
  // Gives <release_url>/api/v1/releases/<app name>/<channel>/latest, taken from settings and the
  // build's constants.
  return fmt::format("{}/api/v1/releases/{}/{}/latest", settings::str("release_url"), settings::kAppName,
                     settings::kChannel);
}

Client::Client(Config config) : config_(std::move(config)) {
  // A missing clock is filled with the system clock, so the Checks built by Update always has a
  // clock.
  if (!config_.clock) config_.clock = systemClock();
  updatesDir_ = updater::updatesDir(config_.dataDir);
  markerPath_ = updater::markerPath(config_.dataDir);
  // The updater is kept in the same directory as the downloads, so its temporary file and its
  // rename stay on one file system.
  updaterPath_ = updatesDir_ + "/" + std::string(kUpdaterEntry);
}

Result<Release> Client::getLatestRelease(std::stop_token stop) {
  // The release service answers itself: a redirect is an answer like any other status that is
  // not a success (the client cannot bound a chain of them).
  http::Request req;
  req.url = config_.latestReleaseUrl;
  req.stop = stop;
  std::string body;
  bool tooLarge = false;
  // Returning false stops the transfer. The size test runs before the append, so body never
  // exceeds 1 MiB.
  req.onBody = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxReleaseBytes) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = http::Do(req);
  // Tested before the response's own result, so a transfer stopped for size reports the size and
  // not whatever http::Do returned.
  if (tooLarge) return Error::format("GET {}: the release is larger than {} bytes", req.url, kMaxReleaseBytes);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299)
    return Error(fmt::format("GET {}: unexpected status {}", req.url, resp->status), ErrorDomain::Http,
                 static_cast<int>(resp->status));
  return parseRelease(body);
}

Result<std::string> Client::downloadArch(const std::string& url, std::stop_token stop) {
  log::info("start download update from: {}", url);
  // Downloaded beside its final place, so that the move is a rename on one file system.
  ASSIGN_OR_RETURN(TempFile tmp, makeTemp(updatesDir_, ".download-"));
  // From here on, every early return unlinks the partial download. The lambda captures tmp by
  // reference, so it still has the path after the descriptor is released.
  Cleanup removeTemp([&] { ::unlink(tmp.path.c_str()); });

  http::Request req;
  req.url = url;
  req.stop = stop;
  uint64_t received = 0;
  bool tooLarge = false;
  Status written;
  req.onBody = [&](std::string_view chunk) {
    received += chunk.size();
    // Bytes are counted before they are written, so the file never holds more than
    // maxArchiveBytes. A failed write also stops the transfer through written.
    if (received > config_.maxArchiveBytes) {
      tooLarge = true;
      return false;
    }
    written = platform::writeAll(tmp.fd.get(), chunk, tmp.path);
    return written.ok();
  };
  auto resp = http::Do(req);
  if (tooLarge)
    return ownError(kArchiveTooLarge,
                    fmt::format("GET {}: the archive is larger than {} bytes", url, config_.maxArchiveBytes));
  if (!written.ok()) return written.error();
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299)
    return Error(fmt::format("GET {}: unexpected status {}", url, resp->status), ErrorDomain::Http,
                 static_cast<int>(resp->status));
  // The name is taken from the header only after a complete body and a success status, so a bad
  // header still discards the download.
  ASSIGN_OR_RETURN(std::string name, archiveFileName(resp->header("Content-Disposition")));
  // 0644 replaces mkostemp's 0600. fsync comes before close and rename so the archive is on disk
  // before it appears under its final name. close(release()) keeps UniqueFd from closing the
  // descriptor a second time.
  if (::fchmod(tmp.fd.get(), 0644) != 0 || ::fsync(tmp.fd.get()) != 0 || ::close(tmp.fd.release()) != 0)
    return platform::errnoError("write", tmp.path);
  log::info("update downloaded");
  const std::string path = updatesDir_ + "/" + name;
  // rename replaces any file of the same name already in the updates directory.
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return platform::errnoError("rename", path);
  removeTemp.dismiss();
  return path;
}

Status Client::validate(const updater::Marker& marker) {
  // A marker left behind while a newer program was installed by other means would otherwise
  // take the installation back to the older release it names.
  if (!marker.version.empty() && semver::Version::FromString(marker.version).Compare(config_.version) != 1)
    return Error(
        fmt::format("the release {} is not newer than the running {}", marker.version, config_.version.String()));
  // Before the integrity check, the file must at least open as an archive; the reader is closed
  // straight away.
  ASSIGN_OR_RETURN(auto reader, archive::Reader::open(marker.archivePath));
  reader.reset();
  return updater::verifyArchive(marker.archivePath, marker.version, marker.sha256, marker.signature, config_.publicKey);
}

Result<updater::Marker> Client::readPathToUpdateArch() { return updater::readMarker(markerPath_); }

Status Client::extractUpdater() {
  ASSIGN_OR_RETURN(auto fs, openZipFs(config_.zipFs));
  const archive::Entry* entry = fs->find(kUpdaterEntry);
  if (!entry || entry->kind != archive::EntryKind::File)
    return Error(fmt::format("open {}: file does not exist", kUpdaterEntry), ErrorDomain::Errno, ENOENT);
  ASSIGN_OR_RETURN(std::string bytes, fs->read(*entry, kMaxUpdaterBytes));
  // An identical, executable updater already in place is left alone, so repeated starts do not
  // rewrite it.
  if (sameFile(updaterPath_, bytes)) return Status::Ok();
  ASSIGN_OR_RETURN(TempFile tmp, makeTemp(updatesDir_, ".updater-"));
  Cleanup removeTemp([&] { ::unlink(tmp.path.c_str()); });
  TRY(platform::writeAll(tmp.fd.get(), bytes, tmp.path));
  // 0755 makes the updater runnable by the hand-over script; mkostemp created the file 0600.
  if (::fchmod(tmp.fd.get(), 0755) != 0 || ::fsync(tmp.fd.get()) != 0 || ::close(tmp.fd.release()) != 0)
    return platform::errnoError("write", updaterPath_);
  if (::rename(tmp.path.c_str(), updaterPath_.c_str()) != 0) return platform::errnoError("rename", updaterPath_);
  removeTemp.dismiss();
  return Status::Ok();
}

Status Client::runUpdater() {
  // A binaryPath in the config takes precedence. Otherwise the platform is asked for the running
  // executable's path.
  std::string binary = config_.binaryPath;
  if (binary.empty()) {
    auto exe = platform::executablePath();
    if (!exe) return Error("could not run updater: the executable's path is unknown");
    binary = *exe;
  }
  HandOver h;
  h.updaterPath = updaterPath_;
  h.dataDir = config_.dataDir;
  h.binaryPath = binary;
  // A handOver function set in the config replaces startHandOver.
  return config_.handOver ? config_.handOver(h) : startHandOver(h);
}

bool Client::check(std::stop_token stop) {
  auto release = getLatestRelease(stop);
  if (!release.ok()) {
    log::info("could not get latest release: {}", release.error().message());
    return false;
  }
  // Anything other than 1 means not strictly newer, so both an equal and an older version end the
  // check.
  if (release->AppVersion.Compare(config_.version) != 1) {
    log::info("no new version");
    return false;
  }
  log::info("found new version: {}", release->AppVersion.String());
  // An archive that cannot be checked would never be applied: it is not fetched at all.
  if (config_.publicKey.empty()) {
    log::info("could not download update archive: no update public key is set");
    return false;
  }
  if (release->Sha256.empty() || release->Signature.empty()) {
    log::info("could not download update archive: the release carries no signature");
    return false;
  }
  // The archive URL is the release URL followed by the build's platform and architecture, as
  // <URL>/<platform>/<arch>.
  auto path = downloadArch(fmt::format("{}/{}/{}", release->URL, settings::kPlatform, settings::kArch), stop);
  if (!path.ok()) {
    log::info("could not download update archive: {}", path.error().message());
    return false;
  }
  // The version the release was found newer by is the one its signature must name: an older
  // signed archive offered under a newer version fails here.
  updater::Marker marker{*path, strings::asciiLower(release->Sha256), release->Signature, release->AppVersion.String()};
  if (Status valid = validate(marker); !valid.ok()) {
    log::error("update archive is not valid ({}): {}", *path, valid.error().message());
    // A rejected download is removed, so it does not stay in the updates directory.
    if (::unlink(path->c_str()) != 0)
      log::error("could not remove not valid update archive ({}): {}", *path, std::strerror(errno));
    return false;
  }
  if (Status s = updater::writeMarker(markerPath_, marker); !s.ok()) {
    // Errors whose message starts with "create " are logged as a failure to create the marker.
    // Either way, check returns true once a valid archive has been downloaded.
    if (s.error().message().rfind("create ", 0) == 0) {
      log::error("could not create {}: {}", markerPath_, s.error().message());
    } else {
      log::error("could not write {}: {}", markerPath_, s.error().message());
    }
  }
  return true;
}

Checks::Checks(std::function<void(std::stop_token)> check, std::shared_ptr<Clock> clock, Clock::Duration period)
    : task_("update-check", [check = std::move(check), clock = std::move(clock), period](std::stop_token stop) {
        // The first check runs at once, and later ones run one period after the previous planned
        // time. If a check overruns, next is clamped to now, so no missed checks are caught up.
        // With a 1 h period and a check that took 3 h, next becomes now and the sleep is 0.
        Clock::TimePoint next = clock->now();
        for (;;) {
          check(stop);
          if (stop.stop_requested()) return;
          next += period;
          const Clock::TimePoint now = clock->now();
          if (next < now) next = now;
          // sleepFor returning false ends the task; task_.stop() in ~Checks leads there.
          if (!clock->sleepFor(next - now, stop)) return;
        }
      }) {}

// Stopping the task ends the loop through its stop token.
Checks::~Checks() { task_.stop(); }

Outcome Update(Config config) {
  // Shared, so the write-out task and the check loop can outlive this call.
  auto client = std::make_shared<Client>(std::move(config));
  if (Status made = platform::makeDirs(client->updatesDir(), 0755); !made.ok())
    log::warning("could not create updates directory: {}", made.error().message());
  auto writeUpdater = [client] {
    if (Status s = client->extractUpdater(); !s.ok()) log::error("could not extract updater: {}", s.error().message());
  };

  auto marker = client->readPathToUpdateArch();
  // An absent or unreadable marker is removed, and no archive is touched.
  if (!marker.ok()) {
    ::unlink(client->markerPath().c_str());
  } else if (Status valid = client->validate(*marker); !valid.ok()) {
    log::error("update archive is not valid ({}): {}", marker->archivePath, valid.error().message());
    if (::unlink(marker->archivePath.c_str()) != 0) {
      log::error("could not remove not valid update archive ({}): {}", marker->archivePath, std::strerror(errno));
    } else {
      log::info("update archive removed");
    }
  } else {
    // The hand-over runs the updater: it is written out first.
    writeUpdater();
    if (Status ran = client->runUpdater(); !ran.ok()) {
      log::error("{}", ran.error().message());
    } else {
      // The hand-over has started. Per startHandOver, this process is to end now.
      return Outcome{true, nullptr, {}};
    }
  }

  Outcome outcome;
  // Only a later start hands over to the updater, so this one does not wait for it; a write-out
  // done before (a hand-over that could not start) finds the same program there and keeps it.
  outcome.updaterWrite = Task("updater-write", writeUpdater);
  const Config& c = client->config();
  // Without the key no release could ever be applied: the release service is not asked at all.
  if (c.publicKey.empty()) {
    log::info("update checks are off: no update public key is set");
    return outcome;
  }
  // The result of each check is dropped; the loop relies only on the logging done inside check.
  outcome.checks = std::make_unique<Checks>([client](std::stop_token stop) { client->check(stop); }, c.clock, c.period);
  return outcome;
}

Outcome Update(const std::string& dataDir, const semver::Version& version, const std::string& latestReleaseUrl) {
  Config c;
  c.dataDir = dataDir;
  c.version = version;
  c.latestReleaseUrl = latestReleaseUrl;
  // The public key comes from settings. If it is empty, Update turns the checks off.
  c.publicKey = settings::str("update_public_key");
  return Update(std::move(c));
}

}  // namespace tessor::app::update
