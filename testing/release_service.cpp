/*
 * Plays the release service on an HttpServer: one handler answers the latest-release query from
 * latest_, another serves entries of archives_ as downloads. publish, answerLatest and onLatest
 * change that state under mu_ on the test's thread while the handlers read it on the server's.
 * publish turns a PublishedRelease into JSON through releaseJson and keeps the release for
 * download, and count tallies the requests the server recorded.
 */
#include "testing/release_service.h"

#include "lib/settings.h"

namespace tessor::testing {

ReleaseService::ReleaseService(std::optional<Leaf> tls) : server_(std::move(tls)) {
  // The channel segment is matched but never compared, so every channel gets the one latest_
  // answer.
  server_.raw().Get(R"(/api/v1/releases/tessoruploader/([^/]+)/latest)",
                    [this](const httplib::Request&, httplib::Response& res) {
                      // The hook and the answer are copied under mu_ and used after it is
                      // released, so a hook may call publish or answerLatest without deadlocking;
                      // such a change reaches only later requests, since this one's answer is
                      // already copied.
                      std::function<void()> hook;
                      std::optional<std::pair<int, std::string>> latest;
                      {
                        std::lock_guard lock(mu_);
                        hook = onLatest_;
                        latest = latest_;
                      }
                      if (hook) hook();
                      if (!latest) {
                        res.status = 404;
                        res.set_content("{\"error\":\"no release\"}", "application/json");
                        return;
                      }
                      res.status = latest->first;
                      res.set_content(latest->second, "application/json");
                    });
  server_.raw().Get(R"(/dl/tessoruploader/([^/]+)/([^/]+)/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                                                    httplib::Response& res) {
    std::lock_guard lock(mu_);
    // A release is served only when channel, version, platform and arch all match its own and this
    // build's; publish keeps at most one entry per channel and version, so the first match is the
    // only one.
    for (const PublishedRelease& r : archives_) {
      if (req.matches[1] != r.channel || req.matches[2] != r.version ||
          req.matches[3] != std::string(settings::kPlatform) || req.matches[4] != std::string(settings::kArch))
        continue;
      // archiveStatus goes out with the archive body, so a non-200 answer still carries the bytes.
      res.status = r.archiveStatus;
      res.set_header("Content-Disposition",
                     r.contentDisposition.value_or("attachment; filename=\"" + r.fileName + "\""));
      res.set_content(r.archive, "application/zip");
      return;
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain");
  });
}

void ReleaseService::start() { server_.start(); }

std::string ReleaseService::latestReleaseUrl(const std::string& channel) const {
  return url() + "/api/v1/releases/tessoruploader/" + channel + "/latest";
}

Json ReleaseService::releaseJson(const PublishedRelease& r) const {
  UpdateSignature sig = r.signature ? *r.signature : signUpdate(r.archive, r.version);
  return Json{{"channel", r.channel},           {"app_id", "tessoruploader"},
              {"app_name", "Tessor Uploader"},  {"app_version", r.version},
              {"date", "2026-12-01T10:00:00Z"}, {"url", url() + "/dl/tessoruploader/" + r.channel + "/" + r.version},
              {"notes", "test release"},        {"published", true},
              {"sha256", sig.sha256},           {"signature", sig.signature}};
}

void ReleaseService::publish(const PublishedRelease& release) {
  std::string body = releaseJson(release).dump();
  std::lock_guard lock(mu_);
  // Whatever channel the release names, the last publish decides the latest answer and replaces
  // any answer set by answerLatest.
  latest_ = std::make_pair(200, std::move(body));
  // A release published again replaces its earlier archive.
  std::erase_if(archives_, [&](const PublishedRelease& r) {
    return r.channel == release.channel && r.version == release.version;
  });
  archives_.push_back(release);
}

void ReleaseService::answerLatest(int status, std::string body) {
  std::lock_guard lock(mu_);
  latest_ = std::make_pair(status, std::move(body));
}

void ReleaseService::onLatest(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  onLatest_ = std::move(hook);
}

size_t ReleaseService::count(const std::string& part) const {
  size_t n = 0;
  for (const RecordedRequest& r : server_.requests())
    if (r.path.find(part) != std::string::npos) ++n;
  return n;
}

}  // namespace tessor::testing
