#include "cloud/account/oauth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "lib/http/http.h"
#include "lib/strings.h"

namespace tessor::account::oauth {

namespace {

// expires_in as a number or as a numeric text; 0 when absent or unusable.
int64_t expiresIn(const Json& raw) {
  auto it = raw.find("expires_in");
  if (it == raw.end()) return 0;
  // Lifetimes beyond a century are taken as a century, so the expiry time cannot overflow.
  constexpr int64_t kMax = 100LL * 365 * 86400;
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kMax));
  if (it->is_number_integer()) return std::min<int64_t>(it->get<int64_t>(), kMax);
  if (it->is_number_float()) {
    double d = it->get<double>();
    return d > 0 && d < static_cast<double>(kMax) ? static_cast<int64_t>(d)
                                                  : (d >= static_cast<double>(kMax) ? kMax : 0);
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    return std::min<int64_t>(std::stoll(s), kMax);
  }
  return 0;
}

std::string textMember(const Json& raw, const char* key) {
  auto it = raw.find(key);
  return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string randomURLSafe(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    throw std::runtime_error("no random bytes available");  // the system's generator failing is not recoverable
  return strings::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string s256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return strings::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string authCodeURL(const Config& config, const std::string& redirectURL, const std::string& state,
                        const std::string& challenge) {
  std::vector<std::pair<std::string, std::string>> q = {
      {"access_type", "online"},
      {"client_id", config.clientId},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirectURL},
      {"response_type", "code"},
      {"state", state},
  };
  std::string url = config.authURL;
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + http::formEncode(q);
}

StateStore::StateStore(std::shared_ptr<Clock> clock, std::chrono::seconds lifetime, size_t max)
    : clock_(std::move(clock)), lifetime_(lifetime), max_(std::max<size_t>(1, max)) {}

void StateStore::dropExpiredLocked(Clock::TimePoint now) {
  while (!entries_.empty() && now - entries_.front().made >= lifetime_) entries_.pop_front();
}

StateStore::Pending StateStore::issue() {
  Pending p{randomURLSafe(32), randomURLSafe(32)};
  MutexLock lock(mu_);
  auto now = clock_->now();
  dropExpiredLocked(now);
  entries_.push_back(Entry{p, now});
  while (entries_.size() > max_) entries_.pop_front();
  return p;
}

std::optional<std::string> StateStore::take(std::string_view state) {
  MutexLock lock(mu_);
  dropExpiredLocked(clock_->now());
  if (state.empty()) return std::nullopt;
  // Every live entry is compared, so the time taken does not tell which one (if any) matched.
  std::optional<size_t> found;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (constantTimeEquals(entries_[i].p.state, state) && !found) found = i;
  }
  if (!found) return std::nullopt;
  std::string verifier = entries_[*found].p.verifier;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*found));
  return verifier;
}

Result<OAuthToken> parseTokenReply(long status, const std::string& statusLine, const std::string& contentType,
                                   const std::string& body, TimePoint now) {
  if (status < 200 || status > 299)
    return Error(fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", statusLine, body), ErrorDomain::Http,
                 static_cast<int>(status));
  std::string media = strings::asciiLower(contentType.substr(0, contentType.find(';')));
  media.erase(std::remove_if(media.begin(), media.end(), [](unsigned char c) { return std::isspace(c); }), media.end());
  Json raw;
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    raw = Json::object();
    for (auto& [k, v] : strings::parseForm(body))
      if (!raw.contains(k)) raw[k] = v;
  } else {
    raw = parsePeerJson(body);
    if (raw.is_discarded() || !raw.is_object())
      return Error("oauth2: cannot parse json: the token reply is not a JSON object");
  }
  OAuthToken t;
  t.AccessToken = textMember(raw, "access_token");
  t.TokenType = textMember(raw, "token_type");
  t.RefreshToken = textMember(raw, "refresh_token");
  if (int64_t secs = expiresIn(raw); secs > 0) t.Expiry = now + std::chrono::seconds(secs);
  if (t.AccessToken.empty()) return Error("oauth2: server response missing access_token");
  t.Raw = std::move(raw);
  return t;
}

Result<OAuthToken> TokenExchanger::exchange(const Config& config, const std::string& redirectURL,
                                            const std::string& code, const std::string& verifier,
                                            std::chrono::milliseconds timeout, TimePoint now) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto attempt = [&](Style style) -> Result<OAuthToken> {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return Error("oauth2: context deadline exceeded");
    std::vector<std::pair<std::string, std::string>> form = {{"code", code},
                                                             {"code_verifier", verifier},
                                                             {"grant_type", "authorization_code"},
                                                             {"redirect_uri", redirectURL}};
    http::Request req;
    req.method = "POST";
    req.url = config.tokenURL;
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (style == InHeader) {
      req.headers.emplace_back("Authorization",
                               "Basic " + strings::base64Encode(http::urlEncode(config.clientId) + ":" +
                                                                http::urlEncode(config.clientSecret)));
    } else {
      form.emplace_back("client_id", config.clientId);
      if (!config.clientSecret.empty()) form.emplace_back("client_secret", config.clientSecret);
      std::sort(form.begin(), form.end());
    }
    req.body = http::formEncode(form);
    req.timeout = left;
    req.connectTimeout = std::min(req.connectTimeout, left);
    req.caPem = config.caPem;
    auto resp = http::Do(req);
    if (!resp.ok()) {
      // libcurl's own timer may fire a little before ours reaches the deadline.
      constexpr int kCurlTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT
      if (resp.error().is(ErrorDomain::Curl, kCurlTimedOut) || std::chrono::steady_clock::now() >= deadline)
        return Error("oauth2: context deadline exceeded");
      return Error::wrap("oauth2: cannot fetch token", resp.error());
    }
    std::string reason = resp->reason.empty() ? std::string(http::reasonPhrase(resp->status)) : resp->reason;
    std::string statusLine = reason.empty() ? std::to_string(resp->status) : fmt::format("{} {}", resp->status, reason);
    return parseTokenReply(resp->status, statusLine, resp->header("Content-Type"), resp->body, now);
  };
  int known = style_.load();
  if (known != Unknown) return attempt(static_cast<Style>(known));
  auto r = attempt(InHeader);
  if (r.ok()) {
    style_.store(InHeader);
    return r;
  }
  r = attempt(InParams);
  if (r.ok()) style_.store(InParams);
  return r;
}

}  // namespace tessor::account::oauth
