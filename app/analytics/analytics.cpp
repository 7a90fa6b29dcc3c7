/*
 * Turns bus events into analytics sends: sign-in and sign-out become product-analytics tracks, and
 * finished or failed uploads become event hits to the web-analytics collector. The constructor
 * fills each empty option from settings, build constants or default callbacks, then starts the
 * handler task and subscribes, so the handlers never call an unset callback. EventHandler
 * dispatches on the event type to track or hit; each sends once and, on failure, writes one line
 * and returns. fileSHA1 streams a file through OpenSSL's SHA-1 to give the custom dimension of a
 * failure hit.
 */
#include "app/analytics/analytics.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "lib/log.h"
#include "lib/report/report.h"
#include "lib/settings.h"
#include "library/uploader/file.h"

namespace tessor::analytics {

namespace {

constexpr ebus::Priority kPriority = 1;

// An empty string counts as unset, so an option cannot be set to empty on purpose; it falls back
// to the setting.
std::string orSetting(const std::string& given, const char* key) { return given.empty() ? settings::str(key) : given; }

std::string orText(const std::string& given, std::string_view fallback) {
  return given.empty() ? std::string(fallback) : given;
}

// From the last dot of the last path element on, in the path's own case; empty without a dot.
std::string extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: for "a.b/c", dot is 1 and slash is 3, so the
  // result is empty. For "/x/Song.MP3" the result is ".MP3", and "a." gives ".".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

}  // namespace

std::string fileSHA1(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from passing into a child process started while the file is
  // open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // ok stays true only while every OpenSSL step succeeds. A failed context allocation skips the
  // loop, and the !ok test below returns empty before the final call can touch a null context.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
  std::vector<char> buf(64 * 1024);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried. Any other error clears ok, and end of file (0)
    // ends the loop with ok still set.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  // EVP_MAX_MD_SIZE bounds any digest. For SHA-1, len comes back as 20, which gives 40 hex
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xa9 gives "a" and then "9".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The later initialisers read o_, which works because o_ is declared first in the class;
// reordering the fields would read o_ before it is built. Only the token and URLs can be filled in
// here; the other fallbacks are applied to o_ in the body.
Client::Client(Options options)
    : o_(std::move(options)),
      bus_(o_.bus ? o_.bus : &ebus::Default()),
      mp_(orSetting(o_.mixpanelToken, "mixpanel_token"), orSetting(o_.mixpanelUrl, "mixpanel_url"),
          ProductAnalytics::Options{o_.connectTimeout, o_.lowSpeedTime}),
      ga_(orSetting(o_.uaUrl, "ua_url"), UAClient::Options{o_.connectTimeout, o_.lowSpeedTime}) {
  o_.trackingId = orSetting(o_.trackingId, "ua_tracking_id");
  o_.version = orText(o_.version, settings::kVersion);
  o_.platform = orText(o_.platform, settings::kPlatform);
  o_.arch = orText(o_.arch, settings::kArch);
  if (!o_.accountInfo) o_.accountInfo = [] { return account::Info{}; };
  if (!o_.report) o_.report = [](const Error& e) { report::CaptureError(e); };
  if (!o_.stderrLine) o_.stderrLine = [](std::string_view line) { log::stderrLine(line); };
  // The task is started before subscribing, and the destructor unsubscribes before stopping, so
  // the subscription exists only while the task runs.
  start();
  bus_->Subscribe(this, kPriority, {ebus::LoggedIn, ebus::LoggedOut, ebus::FileUploaded, ebus::FileUploadFailed});
}

Client::~Client() {
  bus_->Unsubscribe(this);
  stop();
}

void Client::EventHandler(const ebus::Event& event) {
  switch (event.Type) {
    case ebus::LoggedIn:
    case ebus::LoggedOut: {
      // The record the event carries: the holder's own may have changed since (after a sign-out it
      // is empty). A sign-in published without one falls back to the holder's.
      const auto* carried = std::any_cast<account::Info>(&event.Data);
      // An event carrying a record uses that record's email for either type. Without a record,
      // LoggedIn asks the holder and LoggedOut sends an empty email.
      bool in = event.Type == ebus::LoggedIn;
      std::string email = carried ? carried->Email : (in ? o_.accountInfo().Email : std::string());
      track(in ? "logged_in" : "logged_out", email);
      break;
    }
    case ebus::FileUploaded:
    case ebus::FileUploadFailed:
      hit(event);
      break;
    default:
      break;
  }
}

void Client::track(const char* name, const std::string& email) {
  Json properties = {{"platform", o_.platform}, {"arch", o_.arch}, {"appVersion", o_.version}};
  Status sent = mp_.Track(email, name, properties);
  if (sent.ok()) return;
  // The message holds the event name and email, then the cause. The same Error goes both to report
  // and to standard error.
  Error e = Error::wrap(fmt::format("could not send {} event, email: {}", name, email), sent.error());
  o_.report(e);
  o_.stderrLine(e.message());
}

void Client::hit(const ebus::Event& event) {
  // The event must carry a shared_ptr to a File. Any other payload, or a null pointer, drops the
  // event without writing a line.
  const auto* file = std::any_cast<std::shared_ptr<uploader::File>>(&event.Data);
  if (!file || !*file) return;
  const uploader::File& f = **file;
  // Read again for each hit, so a sign-out between events leaves UserID empty for the later hits.
  account::Info info = o_.accountInfo();

  Event e;
  e.common.TrackerID = o_.trackingId;
  e.user.UserID = info.UserID;
  // The client id is the user id, so with nobody signed in both are empty.
  e.user.ClientID = info.UserID;
  e.app.Name = std::string(settings::kWindowTitle);
  e.app.ID = std::string(settings::kAppName);
  e.app.Version = o_.version;
  e.app.InstallerID = o_.platform;
  e.Category = "upload";
  e.Value = f.Size();
  std::vector<std::string> dimensions;
  // Success sends only the extension as its label. Failure sends the full path, the error message
  // and one dimension holding the content digest.
  if (event.Type == ebus::FileUploaded) {
    e.Action = "file_uploaded";
    e.Label = extension(f.Path());
  } else {
    e.Action = "file_upload_error";
    e.Label = f.Path();
    e.Exception = f.LastError().message();
    // A file that can no longer be read sends an empty digest.
    dimensions.push_back(fileSHA1(f.Path()));
  }
  auto sent = ga_.SendEvent(e, dimensions);
  // Unlike track, a failed hit is not reported; it only writes a line.
  if (!sent.ok()) o_.stderrLine(fmt::format("could not send GA event: {}", sent.error().message()));
}

}  // namespace tessor::analytics
