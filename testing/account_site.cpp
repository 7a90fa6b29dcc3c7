/*
 * Serves an OAuth authorization-code exchange with PKCE over TLS, plus a lookup of a subscription
 * channel by access token. The constructor registers every handler on server_. Codes made by
 * issueCode go into grants_; token() exchanges each one once for an access token kept in
 * accessTokens_, and /account/wsc-info resolves those tokens to users. All shared state sits under
 * mu_, as handlers may run on server threads while a test calls the setters. hold_ together with
 * cv_ lets a test stall token replies.
 */
#include "testing/account_site.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <tuple>

#include "lib/http/http.h"
#include "lib/strings.h"
#include "testing/bounds.h"

namespace tessor::testing {

namespace {

// A value stored under `key`, or an empty string when there is none, so an absent parameter and an
// empty one are treated alike.
std::string first(const std::multimap<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string withQuery(const std::string& uri, const std::string& code, const std::string& state) {
  std::string q = http::formEncode({{"code", code}, {"state", state}});
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + q;
}

// The page's own origin on the program's file server.
bool pageOrigin(const std::string& origin) {
  const std::string prefix = "http://127.0.0.1:";
  if (origin.rfind(prefix, 0) != 0 || origin.size() == prefix.size() || origin.size() > prefix.size() + 5) return false;
  return origin.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

void json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dumpJson(body), "application/json");
}

}  // namespace

AccountSite::AccountSite(std::string clientId, std::string clientSecret)
    : clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      server_(sharedPki().issueLeaf({"localhost", "127.0.0.1"})) {
  auto& s = server_.raw();
  s.Post("/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::multimap<std::string, std::string> query(req.params.begin(), req.params.end());
    // Parsing without exceptions marks bad JSON as discarded, which answers 400 instead of
    // throwing out of the handler.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return json(res, 400, Json{{"error", "invalid_request"}});
    // Missing members default to "", and wrong credentials, client_id or response_type all give
    // the same 401.
    auto code = authorize(body.value("email", ""), body.value("password", ""), query);
    if (!code) return json(res, 401, Json{{"error", "invalid credentials"}});
    json(res, 200, Json{{"redirectUri", withQuery(first(query, "redirect_uri"), *code, first(query, "state"))}});
  });
  s.Get("/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    std::multimap<std::string, std::string> query(req.params.begin(), req.params.end());
    std::string user;
    {
      // The lock is dropped before issueCode, which takes mu_ itself; std::mutex is not recursive.
      std::lock_guard lock(mu_);
      user = browserUser_;
    }
    // Unlike the POST, this path checks no response_type.
    if (user.empty() || first(query, "client_id") != clientId_) return res.set_redirect("/login", 302);
    res.set_redirect(withQuery(first(query, "redirect_uri"), issueCode(user, query), first(query, "state")), 302);
  });
  s.Get("/login",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("<h1>Sign in</h1>", "text/html"); });
  s.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
  s.Get("/account/wsc-info", [this](const httplib::Request& req, httplib::Response& res) {
    std::string email;
    // The pointer is used after the lock is dropped, so the channel must stay alive for as long as
    // it is set.
    SubscriptionServer* channel;
    {
      std::lock_guard lock(mu_);
      auto it = accessTokens_.find(req.get_param_value("access_token"));
      if (it != accessTokens_.end()) email = it->second;
      channel = subscription_;
    }
    if (email.empty()) return json(res, 401, Json{{"error", "invalid token"}});
    if (!channel) return json(res, 404, Json{{"error", "no subscription channel"}});
    json(res, 200, Json{{"url", channel->url()}, {"token", channel->issueToken(email)}});
  });
  // Answers the preflight for any path. It gives 403 to other origins, and the browser may cache
  // an allowed preflight for 600 s.
  s.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (!pageOrigin(req.get_header_value("Origin"))) {
      res.status = 403;
      return;
    }
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
  });
  // Echoes the page origin on every answer, with Vary so that a cache keeps a copy per origin;
  // other origins get no header.
  s.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    if (!pageOrigin(origin)) return;
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  });
}

void AccountSite::setSubscription(SubscriptionServer* subscription) {
  std::lock_guard lock(mu_);
  subscription_ = subscription;
}

std::string AccountSite::issueAccessToken(const std::string& email) {
  std::lock_guard lock(mu_);
  return newAccessToken(email);
}

std::string AccountSite::newAccessToken(const std::string& email) {
  // Tokens run "at-1", "at-2", …; token() reuses counter_ for the matching refresh token.
  std::string token = "at-" + std::to_string(++counter_);
  accessTokens_[token] = email;
  return token;
}

AccountSite::~AccountSite() {
  // Held token requests are woken before the server stops, so none sits out its wait.
  release();
  server_.stop();
}

void AccountSite::addUser(const std::string& email, const std::string& password, Json extras) {
  std::lock_guard lock(mu_);
  // A second call for the same e-mail replaces the password and extras.
  users_[email] = {password, std::move(extras)};
}

void AccountSite::setBrowserUser(const std::string& email) {
  std::lock_guard lock(mu_);
  browserUser_ = email;
}

void AccountSite::setExpiresIn(long seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}

void AccountSite::overrideToken(int status, std::string body, std::string contentType, int times) {
  std::lock_guard lock(mu_);
  override_ = std::make_tuple(status, std::move(body), std::move(contentType));
  overrideLeft_ = times;
}

void AccountSite::refuseBasicAuth(bool refuse) {
  std::lock_guard lock(mu_);
  refuseBasic_ = refuse;
}

void AccountSite::holdTokenReplies() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void AccountSite::release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

int AccountSite::tokenRequests() const {
  std::lock_guard lock(mu_);
  return tokenRequests_;
}

int AccountSite::tokensIssued() const {
  std::lock_guard lock(mu_);
  return tokensIssued_;
}

std::optional<std::string> AccountSite::authorize(const std::string& email, const std::string& password,
                                                  const std::multimap<std::string, std::string>& query) {
  {
    // The scope ends before issueCode, which locks mu_ again.
    std::lock_guard lock(mu_);
    auto it = users_.find(email);
    if (it == users_.end() || it->second.first != password) return std::nullopt;
    if (first(query, "client_id") != clientId_ || first(query, "response_type") != "code") return std::nullopt;
  }
  return issueCode(email, query);
}

std::string AccountSite::issueCode(const std::string& email, const std::multimap<std::string, std::string>& query) {
  // 18 random bytes give 24 base64url characters with no padding, as 18 is a multiple of 3. They
  // are drawn before the lock is taken.
  unsigned char raw[18];
  RAND_bytes(raw, sizeof raw);
  std::string code = strings::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  std::lock_guard lock(mu_);
  // The grant keeps the redirect_uri and PKCE values of the authorization, so that the exchange
  // can compare them.
  grants_[code] =
      Grant{email, first(query, "redirect_uri"), first(query, "code_challenge"), first(query, "code_challenge_method")};
  return code;
}

void AccountSite::token(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  // Counted before the wait, so held and overridden requests are included too.
  ++tokenRequests_;
  // Waiting releases mu_, so release() and the other calls still get through. Once hold_ is false
  // or the time runs out, the request is answered as usual.
  cv_.wait_for(lock, bound(std::chrono::seconds(30)), [&] { return !hold_; });
  if (override_) {
    auto [status, body, type] = *override_;
    // With times = 2 the count goes 2→1 and then 1→0, which clears the override. A count of zero
    // or less still serves the override once.
    if (--overrideLeft_ <= 0) override_.reset();
    res.status = status;
    res.set_content(body, type);
    return;
  }
  std::string id, secret;
  std::string auth = req.get_header_value("Authorization");
  // The header carries base64 "id:secret", and each half is URL-decoded. Bad base64 decodes to "",
  // which has no colon and gives 401.
  if (strings::startsWith(auth, "Basic ")) {
    if (refuseBasic_) return json(res, 401, Json{{"error", "invalid_client"}});
    std::string pair = strings::base64Decode(auth.substr(6)).value_or("");
    size_t colon = pair.find(':');
    if (colon == std::string::npos) return json(res, 401, Json{{"error", "invalid_client"}});
    id = httplib::detail::decode_url(pair.substr(0, colon), true);
    secret = httplib::detail::decode_url(pair.substr(colon + 1), true);
  } else {
    id = req.get_param_value("client_id");
    secret = req.get_param_value("client_secret");
  }
  if (id != clientId_ || secret != clientSecret_) return json(res, 401, Json{{"error", "invalid_client"}});
  if (req.get_param_value("grant_type") != "authorization_code")
    return json(res, 400, Json{{"error", "unsupported_grant_type"}});
  auto g = grants_.find(req.get_param_value("code"));
  if (g == grants_.end() || g->second.used) return json(res, 400, Json{{"error", "invalid_grant"}});
  // The code is spent before the redirect and PKCE checks, so after a failed exchange a retry with
  // the same code gets invalid_grant.
  g->second.used = true;
  if (req.get_param_value("redirect_uri") != g->second.redirectUri)
    return json(res, 400, Json{{"error", "invalid_grant"}, {"error_description", "redirect_uri mismatch"}});
  std::string verifier = req.get_param_value("code_verifier");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Only S256 is accepted: base64url(SHA-256(verifier)) must equal the stored challenge, and an
  // empty verifier is refused.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  if (g->second.method != "S256" || verifier.empty() ||
      strings::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) !=
          g->second.challenge)
    return json(res, 400, Json{{"error", "invalid_grant"}, {"error_description", "PKCE verification failed"}});
  // The list is evaluated in order, so newAccessToken has already raised counter_ and "at-3" pairs
  // with "rt-3".
  Json reply = {{"access_token", newAccessToken(g->second.email)},
                {"token_type", "Bearer"},
                {"refresh_token", "rt-" + std::to_string(counter_)}};
  if (expiresIn_ != 0) reply["expires_in"] = expiresIn_;
  // The user's extras are copied in last, so a member of the same name replaces the reply's own
  // value.
  for (auto& [k, v] : users_[g->second.email].second.items()) reply[k] = v;
  ++tokensIssued_;
  json(res, 200, reply);
}

}  // namespace tessor::testing
