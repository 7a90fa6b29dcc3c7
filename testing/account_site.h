#pragma once
// A stand-in of the account site's OAuth 2.0 server over TLS (the shared test PKI):
// - POST /oauth/authorize with the authorization address's query and a JSON body
//   {"email","password"} (what the sign-in page sends): 401 for wrong credentials, else
//   {"redirectUri": redirect_uri?code=...&state=...};
// - GET /oauth/authorize: a 302 to redirect_uri with a code for the browser's signed-in user
//   (setBrowserUser), or to "/login" when there is none;
// - POST /oauth/token: the authorization-code grant, checking the client credentials (basic
//   header or form), that the code is unused, the redirect_uri of the authorization and the PKCE
//   verifier (S256); the reply carries the user's extras ("userId", "email", ..., "fileCloud");
// - GET /account/wsc-info?access_token=T: for a token the site issued, {"url","token"} of the
//   subscription channel (setSubscription) for its user; 401 otherwise.
// The sign-in page posts to the authorization address from its own origin on the program's file
// server: preflights from origins "http://127.0.0.1:<port>" are allowed, and every answer to
// such an origin carries Access-Control-Allow-Origin; other origins get neither.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/json.h"
#include "testing/http_server.h"
#include "testing/subscription_ws.h"

namespace tessor::testing {

class AccountSite {
 public:
  AccountSite(std::string clientId, std::string clientSecret);
  ~AccountSite();

  void start() { server_.start(); }
  // "https://127.0.0.1:PORT"
  std::string url() const { return server_.url(); }
  HttpServer& server() { return server_; }

  // `extras` are the token reply's members beside the token's own.
  void addUser(const std::string& email, const std::string& password, Json extras);
  void setBrowserUser(const std::string& email);
  // Lifetime of issued tokens in seconds; 0 gives no "expires_in".
  void setExpiresIn(long seconds);
  // The next `times` token replies are this one instead (status, body, content type); a client
  // that falls back from the basic-authentication header to form parameters asks twice.
  void overrideToken(int status, std::string body, std::string contentType = "application/json", int times = 2);
  // Client credentials in the basic-authentication header are refused (401 invalid_client).
  void refuseBasicAuth(bool refuse);
  // Token requests wait until release() (bounded at 30 s), to test the exchange's time-out.
  void holdTokenReplies();
  void release();

  // Token requests received, and how many were answered with a token.
  int tokenRequests() const;
  int tokensIssued() const;

  // The channel that /account/wsc-info hands out; none: 404.
  void setSubscription(SubscriptionServer* subscription);
  // An access token for the user, as the token endpoint issues them.
  std::string issueAccessToken(const std::string& email);

  // The code the page would get for this user and authorization address (as the POST does).
  std::optional<std::string> authorize(const std::string& email, const std::string& password,
                                       const std::multimap<std::string, std::string>& query);

 private:
  struct Grant {
    std::string email;
    std::string redirectUri;
    std::string challenge;
    std::string method;
    bool used = false;
  };
  std::string issueCode(const std::string& email, const std::multimap<std::string, std::string>& query);
  void token(const httplib::Request& req, httplib::Response& res);
  // With mu_ held.
  std::string newAccessToken(const std::string& email);

  std::string clientId_;
  std::string clientSecret_;
  HttpServer server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<std::string, Json>> users_;
  std::map<std::string, Grant> grants_;
  std::map<std::string, std::string> accessTokens_;  // token → e-mail
  SubscriptionServer* subscription_ = nullptr;
  std::string browserUser_;
  long expiresIn_ = 3600;
  std::optional<std::tuple<int, std::string, std::string>> override_;
  int overrideLeft_ = 0;
  bool refuseBasic_ = false;
  bool hold_ = false;
  int tokenRequests_ = 0;
  int tokensIssued_ = 0;
  int counter_ = 0;
};

}  // namespace tessor::testing
