#pragma once
// The web UI's zip archive, opened read-only from the program's image, and the local HTTP file
// server that serves it on 127.0.0.1.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/archive.h"
#include "lib/http/serve_local.h"

namespace tessor::app {

// The updater program's entry in the web-UI archive on this platform (the update client
// extracts it from here).
inline constexpr std::string_view kUpdaterEntry = "updater";

// The web-UI archive's bytes as built into the program.
std::string_view webUiArchive();

// Read-only zip file systems by namespace. "default" is the web-UI archive; it is registered
// before anything can ask for it. `bytes` must stay alive for the program's life.
Status registerZipFs(const std::string& ns, std::string_view bytes);
Result<std::shared_ptr<const archive::Reader>> openZipFs(const std::string& ns);

class FileServer {
 public:
  // Stops serving and joins every thread of the server.
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // "127.0.0.1:<port>"
  std::string address() const;
  int port() const;
  // Stops accepting, ends the connections and joins the server's threads. Idempotent.
  void shutdown();

  struct Impl;

 private:
  explicit FileServer(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<FileServer>> runFileServer(const std::string& ns, http::LocalServer::Limits limits);
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 on a port the system picks and serves the archive registered under `ns`
// on tasks of its own: archive entries only, GET and HEAD, to requests whose Host is this
// server's own address (by 127.0.0.1 or localhost), so that a page of another site reached
// through a rebound name cannot read it. "/" serves index.html and "/index.html" redirects
// there; paths with "..", empty or back-slash segments are refused; anything else not in the
// archive is 404. Idle and unfinished connections wait within `limits` without holding a
// worker. Pages carry pagePolicy() of the settings current at each request.
Result<std::unique_ptr<FileServer>> runFileServer(const std::string& ns = "default",
                                                  http::LocalServer::Limits limits = {});

// The Content-Security-Policy of the web UI's pages, which run with node integration: scripts,
// styles and the rest from the page's own origin only (no inline script, no eval), images also
// from the avatar host, and connections to the page's own origin, the account site (the
// password sign-in), this machine's 127.0.0.1 over http (the sign-in callback, whose port is
// picked when a sign-in starts, after the page has loaded) and WebSockets (the subscription
// channel, whose address the account site names at run time). An address that is not a plain
// http(s) origin is left out.
std::string pagePolicy(const std::string& accountSiteUrl, const std::string& avatarUrl);

// The Content-Type for an entry name, by its extension.
std::string contentTypeFor(std::string_view name);

}  // namespace tessor::app
