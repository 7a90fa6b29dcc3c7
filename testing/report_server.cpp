/*
 * Runs an HTTPS store endpoint that checks each event's authentication header and body and keeps
 * the accepted ones in events_, where waitForEvents wakes on cv_ as they arrive. refuseWith makes
 * the handler answer with a fixed status before any check.
 */
#include "testing/report_server.h"

#include "lib/strings.h"
#include "testing/bounds.h"

namespace tessor::testing {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// For example, "Sentry sentry_key=abc, sentry_version=7" gives {sentry_key: abc, sentry_version:
// 7}; parts without '=' are skipped, a repeated field keeps its last value and a value keeps any
// later '='.
std::map<std::string, std::string> parseSentryAuth(const std::string& value) {
  std::map<std::string, std::string> out;
  const std::string prefix = "Sentry ";
  if (!strings::startsWith(value, prefix)) return out;
  std::string rest = value.substr(prefix.size());
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string part = trim(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    size_t eq = part.find('=');
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

ReportServer::ReportServer(std::string project, std::string key)
    : project_(std::move(project)), key_(std::move(key)), http_(sharedPki().issueLeaf({"127.0.0.1"})) {
  http_.raw().Post("/api/" + project_ + "/store/", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // Checked before authentication, so a refused request gets the bare status with no body even
      // when its key is wrong.
      if (refuse_ != 0) {
        res.status = refuse_;
        return;
      }
    }
    auto auth = parseSentryAuth(req.get_header_value("X-Sentry-Auth"));
    // operator[] yields an empty string for a missing field, so an absent key or version fails
    // just like a wrong one.
    if (auth["sentry_key"] != key_ || auth["sentry_version"] != "7") {
      res.status = 401;
      res.set_content(R"({"detail":"invalid authentication"})", "application/json");
      return;
    }
    Json event = Json::parse(req.body, nullptr, false);
    // The Content-Type must be exactly application/json, so one with a charset parameter gets 400.
    if (req.get_header_value("Content-Type") != "application/json" || event.is_discarded() || !event.is_object() ||
        !event.contains("event_id")) {
      res.status = 400;
      res.set_content(R"({"detail":"invalid event"})", "application/json");
      return;
    }
    res.set_content(dumpJson(Json{{"id", event["event_id"]}}), "application/json");
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  });
}

void ReportServer::start() { http_.start(); }

std::string ReportServer::dsn() const { return "https://" + key_ + "@" + http_.address() + "/" + project_; }

void ReportServer::refuseWith(int status) {
  std::lock_guard lock(mu_);
  refuse_ = status;
}

std::vector<Json> ReportServer::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool ReportServer::waitForEvents(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] { return events_.size() >= n; });
}

}  // namespace tessor::testing
