#pragma once
// A stand-in of the release service on 127.0.0.1: the latest release of the uploader's channel as
// JSON at /api/v1/releases/tessoruploader/<channel>/latest, and each published release's archive at
// /dl/tessoruploader/<channel>/<version>/<platform>/<arch> with the file name in its
// Content-Disposition. Releases are signed with the test key unless a test says otherwise.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "testing/http_server.h"
#include "testing/update_signing.h"

namespace tessor::testing {

struct PublishedRelease {
  std::string version = "0.3.1";
  std::string archive;  // the archive's bytes
  std::string fileName = "tessoruploader-update.zip";
  // Sent as it is when set; otherwise `attachment; filename="<fileName>"`.
  std::optional<std::string> contentDisposition;
  // The digest and signature the release JSON carries; when unset, signed with the test key as
  // this version for this build's platform.
  std::optional<UpdateSignature> signature;
  int archiveStatus = 200;
  std::string channel = "beta";
};

class ReleaseService {
 public:
  // Plain HTTP, or HTTPS presenting `tls`.
  explicit ReleaseService(std::optional<Leaf> tls = std::nullopt);
  void start();
  void stop() { server_.stop(); }

  // The release service's address (the build setting release_url).
  std::string url() const { return server_.url(); }
  std::string latestReleaseUrl(const std::string& channel = "beta") const;

  // Makes `release` the channel's latest.
  void publish(const PublishedRelease& release);
  // Answers the latest-release request with this status and body instead.
  void answerLatest(int status, std::string body);
  // Runs during each latest-release request, before it is answered (on the server's thread).
  void onLatest(std::function<void()> hook);

  // The release JSON that publish() serves.
  Json releaseJson(const PublishedRelease& release) const;

  size_t latestRequests() const { return count("/latest"); }
  size_t downloadRequests() const { return count("/dl/"); }
  HttpServer& http() { return server_; }

 private:
  size_t count(const std::string& part) const;

  HttpServer server_;
  mutable std::mutex mu_;
  std::optional<std::pair<int, std::string>> latest_;
  std::vector<PublishedRelease> archives_;
  std::function<void()> onLatest_;
};

}  // namespace tessor::testing
