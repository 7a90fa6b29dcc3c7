/*
 * Runs two HTTP receivers that record what analytics clients post so a test can read and wait for
 * it. Each constructor registers POST handlers on its own HttpServer. Every handler takes the
 * class mutex and either answers with the failWith status without recording, or appends to its
 * list and wakes the condition variable. The readers and waits use the same mutex, so a request is
 * seen either fully recorded or not at all.
 */
#include "testing/analytics_collectors.h"

#include "lib/strings.h"
#include "testing/bounds.h"

namespace tessor::testing {

UACollector::UACollector(std::optional<Leaf> tls) : http_(std::move(tls)) {
  for (const char* path : {"/collect", "/batch"}) {
    http_.raw().Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // A nonzero failure status returns before anything is recorded, so hits() and waitForHits()
      // never count a refused request.
      if (fail_ != 0) {
        res.status = fail_;
        return;
      }
      CollectedHit hit;
      hit.path = path;
      hit.contentType = req.get_header_value("Content-Type");
      hit.body = req.body;
      hits_.push_back(std::move(hit));
      cv_.notify_all();
      // The collector answers a hit with a tiny image whatever it made of it.
      res.set_content("GIF89a", "image/gif");
    });
  }
}

void UACollector::failWith(int status) {
  std::lock_guard lock(mu_);
  fail_ = status;
}

std::vector<CollectedHit> UACollector::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

bool UACollector::waitForHits(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // True as soon as at least n hits are held, false once the bound scaled by the suite factor
  // passes; the predicate runs under mu_, so hits already held count at once.
  return cv_.wait_for(lock, testing::bound(bound), [&] { return hits_.size() >= n; });
}

ProductAnalyticsService::ProductAnalyticsService(std::string token, std::optional<Leaf> tls)
    : token_(std::move(token)), http_(std::move(tls)) {
  http_.raw().Post("/track", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (fail_ != 0) {
      res.status = fail_;
      return;
    }
    // A discarded value fails is_object() below, so a body with no decodable "data" field is
    // answered "0". With several "data" fields the last one that parses wins, since parse runs
    // without exceptions.
    Json event(Json::value_t::discarded);
    for (const auto& [k, v] : strings::parseForm(req.body)) {
      if (k != "data") continue;
      if (auto text = strings::base64Decode(v)) event = Json::parse(*text, nullptr, false);
    }
    // The Content-Type must match exactly, so a header carrying a charset parameter is refused.
    // The token must equal the one given to the constructor.
    bool taken = req.get_header_value("Content-Type") == "application/x-www-form-urlencoded" && event.is_object() &&
                 event.value("event", "") != "" && event.contains("properties") && event["properties"].is_object() &&
                 event["properties"].value("token", "") == token_;
    res.set_content(taken ? "1" : "0", "text/plain");
    if (!taken) return;
    events_.push_back(std::move(event));
    cv_.notify_all();
  });
}

void ProductAnalyticsService::failWith(int status) {
  std::lock_guard lock(mu_);
  fail_ = status;
}

std::vector<Json> ProductAnalyticsService::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool ProductAnalyticsService::waitForEvents(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] { return events_.size() >= n; });
}

}  // namespace tessor::testing
