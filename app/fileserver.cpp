/*
 * Serves a zip archive held in memory over a loopback HTTP server. Archives are registered by
 * namespace as byte views and opened on first request into a shared reader that is cached, so each
 * namespace is parsed once however many servers use it. runFileServer binds the server, opens the
 * archive, installs a Host check that runs before routing and a catch-all GET handler, and only
 * then starts it. Impl::serve answers /settings.json from the current settings, redirects
 * /index.html, maps other paths to entry names, reads the entry under a size cap, and gives HTML
 * the page policy built from the same settings.
 */
#include "app/fileserver.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/thread_annotations.h"
#include "lib/json.h"
#include "lib/log.h"
#include "lib/report/report.h"
#include "lib/settings.h"
#include "lib/strings.h"
#include "lib/task.h"

// Symbols around the archive built into the image; webUiArchive takes the bytes between them.
extern "C" const unsigned char tessor_webui_zip[];
extern "C" const unsigned char tessor_webui_zip_end[];

namespace tessor::app {

namespace {

// No entry of the web UI comes near this; the updater program is some megabytes.
constexpr uint64_t kMaxEntryBytes = uint64_t{256} << 20;

// Start-up registers and opens archives while the file server's workers may open them too.
struct Registry {
  // "default" is present from the registry's first use, so registerZipFs can never replace it.
  Registry() { bytes["default"] = webUiArchive(); }
  Mutex mu;
  std::map<std::string, std::string_view> bytes GUARDED_BY(mu);
  // Readers already opened, keyed like bytes; each caller of openZipFs for a namespace gets the
  // same reader.
  std::map<std::string, std::shared_ptr<const archive::Reader>> opened GUARDED_BY(mu);
};

// A function-local static, built once on first use even when threads race to reach it.
Registry& registry() {
  static Registry r;
  return r;
}

// A request path as the archive's entry name, or nothing when it must be refused: every
// segment named, no "..", no back-slash (a separator elsewhere), no NUL.
std::optional<std::string> entryName(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") return std::string("index.html");
  std::string name = path.substr(1);
  size_t start = 0;
  // Walks the segments one slash at a time: "/static/page.html" gives "static" then "page.html"
  // and returns "static/page.html", while "/static/" ends on an empty segment and "//x" starts
  // with one, so both are refused.
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view seg =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (slash == std::string::npos) return name;
    start = slash + 1;
  }
}

// The origin of an address as a source of the page's policy, or empty when it is not a plain
// http(s) origin: nothing a setting holds may add a directive or a source of its own.
std::string policySource(const std::string& url) {
  const std::string origin = http::originOf(url);
  std::string_view rest = origin;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return {};
  // The last ':' splits host from port unless the origin ends in ']', a bracketed IPv6 literal
  // with no port: "[::1]:8443" splits into "[::1]" and ":8443", and "[::1]" stays whole.
  std::string_view host =
      rest.substr(0, rest.rfind(':') == std::string_view::npos || rest.back() == ']' ? rest.size() : rest.rfind(':'));
  std::string_view port = rest.substr(host.size());
  auto named = [](std::string_view h) {
    return !h.empty() &&
           std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
  };
  auto literalV6 = [](std::string_view h) {
    return h.size() > 2 && h.front() == '[' && h.back() == ']' &&
           std::all_of(h.begin() + 1, h.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  };
  if (!named(host) && !literalV6(host)) return {};
  // port keeps its leading colon, so a size of 2 to 6 allows 1 to 5 digits; a bare ":" or
  // ":99999999" empties the whole result.
  if (!port.empty() && (port.size() < 2 || port.size() > 6 ||
                        !std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return std::isdigit(c); })))
    return {};
  // The origin from originOf is returned as is, not the stripped rest.
  return origin;
}

// A missing or non-string value reads as empty, which pagePolicy then leaves out.
std::string settingText(const Json& current, const char* key) {
  auto it = current.find(key);
  return it != current.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string pagePolicy(const std::string& accountSiteUrl, const std::string& avatarUrl) {
  auto with = [](std::string sources, const std::string& url) {
    if (std::string s = policySource(url); !s.empty()) sources += " " + s;
    return sources;
  };
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src {}; font-src 'self'; manifest-src 'self'; "
      "connect-src {} http://127.0.0.1:* ws: wss:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      with("'self'", avatarUrl), with("'self'", accountSiteUrl));
}

std::string_view webUiArchive() {
  return {reinterpret_cast<const char*>(tessor_webui_zip),
          static_cast<size_t>(tessor_webui_zip_end - tessor_webui_zip)};
}

Status registerZipFs(const std::string& ns, std::string_view bytes) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  // A second registration under a namespace fails; the first bytes stay.
  if (r.bytes.count(ns)) return Error::format("zip file system {:?} is already registered", ns);
  r.bytes[ns] = bytes;
  return Status::Ok();
}

Result<std::shared_ptr<const archive::Reader>> openZipFs(const std::string& ns) {
  Registry& r = registry();
  MutexLock lock(r.mu);
  // The lock is held through the parse below, so concurrent first callers parse the archive once.
  // A failed open is not cached, so a later call tries again.
  if (auto it = r.opened.find(ns); it != r.opened.end()) return it->second;
  auto it = r.bytes.find(ns);
  if (it == r.bytes.end()) return Error::format("zip file system {:?} is not registered", ns);
  ASSIGN_OR_RETURN(std::unique_ptr<archive::Reader> reader,
                   archive::Reader::openMemory(it->second, fmt::format("zip file system {:?}", ns)));
  std::shared_ptr<const archive::Reader> shared = std::move(reader);
  r.opened[ns] = shared;
  return shared;
}

std::string contentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string> types = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The extension comes from the last path segment only and is lowercased: "dir.png/file" has none
  // and gets octet-stream, "x.js.map" gets ".map".
  std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types.find(strings::asciiLower(base.substr(dot)));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

struct FileServer::Impl {
  // Set before the server starts and only read afterwards, by its workers too.
  std::unique_ptr<http::LocalServer> server;
  std::shared_ptr<const archive::Reader> fs;
  int port = 0;
  // One stop at a time, as the owner and the destructor may both ask; it guards no member.
  Mutex shutdownMu;

  bool hostAllowed(const httplib::Request& req) const {
    // A request with no Host header, or with more than one, is refused. The lowercased value must
    // equal a loopback name with this server's own port.
    if (req.get_header_value_count("Host") != 1) return false;
    const std::string host = strings::asciiLower(req.get_header_value("Host"));
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // Checked before entryName, as this path is answered from the settings rather than from the
    // archive.
    if (req.path == "/settings.json") {
      // Read at each request, so that a settings file given at run time reaches the page too.
      auto current = settings::current();
      res.set_header("Cache-Control", "no-store");
      res.set_content(dumpJson(Json{{"accountSiteUrl", settingText(*current, "account_site_url")},
                                    {"supportUrl", settingText(*current, "support_url")},
                                    {"avatarUrl", settingText(*current, "avatar_url")}}),
                      "application/json");
      return;
    }
    // Redirected so the start page has the single address "/", which entryName maps to index.html.
    if (req.path == "/index.html") {
      res.set_redirect("/", 301);
      return;
    }
    auto name = entryName(req.path);
    if (!name) {
      res.status = 400;
      res.set_content("400 bad request\n", "text/plain; charset=utf-8");
      return;
    }
    const archive::Entry* entry = fs->find(*name);
    // Directories and links in the archive answer 404 like absent names.
    if (!entry || entry->kind != archive::EntryKind::File) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    // Entries larger than kMaxEntryBytes fail to read here and are answered with 500.
    auto data = fs->read(*entry, kMaxEntryBytes);
    if (!data.ok()) {
      log::error("file server: {}", data.error().message());
      res.status = 500;
      res.set_content("500 internal server error\n", "text/plain; charset=utf-8");
      return;
    }
    const std::string type = contentTypeFor(*name);
    // Only HTML entries get the policy; scripts, styles and the rest are sent without it.
    if (type.starts_with("text/html")) {
      // From the same settings as /settings.json, so that the page may reach what it is told of.
      auto current = settings::current();
      res.set_header("Content-Security-Policy",
                     pagePolicy(settingText(*current, "account_site_url"), settingText(*current, "avatar_url")));
    }
    res.set_content(std::move(*data), type);
  }
};

FileServer::FileServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileServer::~FileServer() { shutdown(); }

std::string FileServer::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
int FileServer::port() const { return impl_->port; }

void FileServer::shutdown() {
  // The owner's call and the destructor's are run one after the other.
  MutexLock lock(impl_->shutdownMu);
  impl_->server->stop();
}

// A failure at any step returns the error, and the impl is destroyed along with the server it had
// already bound.
Result<std::unique_ptr<FileServer>> runFileServer(const std::string& ns, http::LocalServer::Limits limits) {
  auto impl = std::make_unique<FileServer::Impl>();
  ASSIGN_OR_RETURN(impl->server, http::LocalServer::bind({.limits = limits,
                                                          .pollerName = "file-server",
                                                          .workerName = "file-server",
                                                          .what = "file server",
                                                          .failed = [](const Error& cause) {
                                                            Error e = Error::wrap("file server start error", cause);
                                                            report::CaptureError(e);
                                                            log::error("{}", e.message());
                                                          }}));
  // The port is stored before the server starts, so hostAllowed reads a value that no longer
  // changes.
  impl->port = impl->server->port();
  ASSIGN_OR_RETURN(impl->fs, openZipFs(ns));

  // The handlers hold this raw pointer; it stays valid because FileServer owns the Impl and its
  // destructor stops the server before the Impl is freed.
  FileServer::Impl* s = impl.get();
  httplib::Server& router = s->server->router();
  router.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    if (s->hostAllowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("403 forbidden\n", "text/plain; charset=utf-8");
    // Whatever body came with it was never read.
    http::LocalServer::closeAfterAnswer();
    return httplib::Server::HandlerResponse::Handled;
  });
  router.Get(".*", [s](const httplib::Request& req, httplib::Response& res) { s->serve(req, res); });
  // Started only after both handlers are installed, so no request arrives before they are in
  // place.
  s->server->start();
  return std::unique_ptr<FileServer>(new FileServer(std::move(impl)));
}

}  // namespace tessor::app
