#include "lib/http/http.h"
#include "lib/settings.h"
#include "lib/utils/utils.h"

namespace tessor::utils {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

http::Request probeRequest(const std::string& method, const std::string& url, std::chrono::milliseconds bound) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.timeout = bound;
  req.connectTimeout = bound;
  req.followRedirects = true;
  return req;
}

}  // namespace

std::string FindIPv4(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!isDigit(s[i]) || (i > 0 && isDigit(s[i - 1]))) continue;
    // Four runs of one to three digits joined by dots, the run after the last not continuing.
    size_t p = i;
    bool ok = true;
    for (int part = 0; part < 4 && ok; ++part) {
      if (part > 0) {
        if (p >= s.size() || s[p] != '.') {
          ok = false;
          break;
        }
        ++p;
      }
      size_t start = p;
      int value = 0;
      while (p < s.size() && isDigit(s[p]) && p - start < 4) value = value * 10 + (s[p++] - '0');
      size_t len = p - start;
      ok = len >= 1 && len <= 3 && value <= 255;
    }
    if (ok && (p >= s.size() || !isDigit(s[p]))) return std::string(s.substr(i, p - i));
  }
  return {};
}

std::string ExternalIP(const std::vector<std::string>& urls, std::chrono::milliseconds bound) {
  for (const auto& url : urls) {
    auto resp = http::Do(probeRequest("GET", url, bound));
    if (!resp.ok()) continue;
    // The first service that answers is used, whatever its status and body.
    return FindIPv4(resp->body);
  }
  return {};
}

std::string ExternalIP() {
  std::vector<std::string> urls;
  auto s = settings::current();
  if (auto it = s->find("external_ip_urls"); it != s->end() && it->is_array()) {
    for (const auto& u : *it)
      if (u.is_string()) urls.push_back(u.get<std::string>());
  }
  return ExternalIP(urls);
}

bool CheckInternetConnection(const std::string& url, std::chrono::milliseconds bound) {
  if (url.empty()) return false;
  return http::Do(probeRequest("HEAD", url, bound)).ok();
}

bool CheckInternetConnection() { return CheckInternetConnection(settings::str("internet_probe_url")); }

}  // namespace tessor::utils
