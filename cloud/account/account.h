#pragma once
// The signed-in account. One holder per process owns the account record, signs the user in
// through the account site (OAuth 2.0 authorization code with PKCE, delivered to a callback
// listener on 127.0.0.1 that stays up once started) and signs the user out. Everyone else only
// reads a copy of the record (Info()) and follows LoggedIn / LoggedOut on the bus.
//
// The program makes its one holder at start-up (app/entry) from the settings "account_site_url",
// "oauth_client_id" and "oauth_client_secret" and hands its record to whoever needs it; tests
// make holders of their own.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/clock.h"
#include "lib/ebus/ebus.h"
#include "lib/json.h"
#include "lib/report/report.h"
#include "lib/rpc/rpc.h"

namespace tessor::account {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 text of a time in UTC ("2026-12-15T08:26:19.5Z"; fractional seconds only when there
// are any). No time (the zero time) is written as "0001-01-01T00:00:00Z".
std::string formatRFC3339(std::optional<TimePoint> t);
// Reads RFC 3339 text with any offset and optional fraction; "0001-01-01T00:00:00Z" (any
// representation of year 1, January 1, 00:00:00 UTC) reads as no time.
Result<std::optional<TimePoint>> parseRFC3339(std::string_view text);

// A token counts as expired this long before its expiry time.
inline constexpr std::chrono::seconds kExpiryMargin{10};

// The OAuth 2.0 token of the account record.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // None: the token reply gave no lifetime, and the token never expires.
  std::optional<TimePoint> Expiry;
  // The whole decoded token reply, kept for the lookups of its extra members; never written.
  Json Raw = Json::object();

  bool HasAccessToken() const { return !AccessToken.empty(); }
  // Has an expiry time, and that time less kExpiryMargin is before `now`.
  bool Expired(TimePoint now) const;
  // Has an access token and is not expired.
  bool Valid(TimePoint now) const { return HasAccessToken() && !Expired(now); }
};

struct SoundcloudCredentials {
  std::string ClientID;
  std::string AccessToken;
};
struct DropboxCredentials {
  std::string AccessToken;
};
struct SpotifyCredentials {
  std::string Username;
  std::string AuthData;
};

// The account record. Its JSON form (ToJson) has the members, in this order: "userId", "email",
// "firstName", "lastName", "cloudToken", "servers", "soundcloud" {"clientId","accessToken"},
// "dropbox" {"accessToken"}, "spotify" {"username","authData"}, then the token's members at the
// top level: "access_token" (always), "token_type" and "refresh_token" (only when not empty) and
// "expiry" (RFC 3339, always; the zero time when the token has none).
struct Info {
  std::string UserID;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string CloudToken;
  std::vector<std::string> Servers;
  SoundcloudCredentials Soundcloud;  // never filled
  DropboxCredentials Dropbox;        // never filled
  SpotifyCredentials Spotify;        // never filled
  OAuthToken Token;

  bool HasAccessToken() const { return Token.HasAccessToken(); }
  bool TokenValid(TimePoint now) const { return Token.Valid(now); }
  bool TokenValid() const { return Token.Valid(std::chrono::system_clock::now()); }

  Json ToJson() const;
  // Reads the JSON form back; missing members stay empty, a member of the wrong kind is an error.
  static Result<Info> FromJson(const Json& j);

  bool operator==(const Info& other) const;
};

// Fills a record from a token: the record's token is the token itself, and the reply's extra
// members "userId", "email", "firstName", "lastName" (texts) and "fileCloud" {"token", "clouds"}
// fill the rest. Members of another kind leave their fields empty.
Info parseExtra(const OAuthToken& token);

class Account final : public ebus::EventLoop {
 public:
  struct Options {
    // The account site's base address; the endpoints are base + "/oauth/authorize" and
    // base + "/oauth/token".
    std::string siteUrl;
    std::string clientId;
    std::string clientSecret;
    ebus::Bus* bus = nullptr;           // default: ebus::Default()
    rpc::Registry* registry = nullptr;  // default: rpc::Default()
    std::shared_ptr<Clock> clock;       // default: systemClock()
    // The machine's public address for the error-reporting user (empty on failure); default:
    // utils::ExternalIP().
    std::function<std::string()> externalIP;
    // Error-reporting user on sign-in; on sign-out the scope is reset and the user set to the
    // public address alone. Default: report::SetUser / report::ClearUser.
    std::function<void(const report::User&)> setReportUser;
    std::function<void()> clearReportScope;
    // Trust for the token endpoint (PEM); none: the system's roots.
    std::optional<std::string> caPem;
    std::chrono::milliseconds exchangeTimeout{10000};
    // How long an authorization address stays usable, and how many may be outstanding at once
    // (the page may still show an older one).
    std::chrono::seconds stateLifetime{30 * 60};
    size_t maxOutstandingStates = 4;
    // The callback listener's bounds: how long a connection may sit without a request, and how
    // long a request may take to arrive once it has begun.
    std::chrono::milliseconds callbackIdleLimit{5000};
    std::chrono::milliseconds callbackRequestLimit{10000};
    // How long account.logout waits for the record to be dropped before it answers anyway (a
    // holder that never gets to the request answers as one that had no record to drop).
    std::chrono::milliseconds signOutAnswerBound{5000};
  };

  // A holder of its own: registers the four commands and subscribes to the bus at once.
  explicit Account(Options options);
  ~Account() override;

  // A copy of the current record, or an empty one.
  ::tessor::account::Info Info() const;
  // Stores the record; signs the user in when its token is valid, else starts a sign-in.
  void SetInfo(const ::tessor::account::Info& info);
  // Starts a sign-in: publishes LoginStarted with a fresh authorization address.
  void Login();
  // Drops the record and publishes LoggedOut with the previous one.
  void Logout();
  // The current record has an access token (expiry not considered).
  bool IsAuthorized() const;

  // Where the callback sends the browser after a successful exchange (the main window's start
  // address); set by the application shell.
  void SetAfterLoginURL(std::string url);

  // The authorization address of a new sign-in, starting the callback listener on first use.
  Result<std::string> startOAuthServer();
  // "http://127.0.0.1:PORT" once the listener runs, else empty.
  std::string redirectURL() const;

 protected:
  void EventHandler(const ebus::Event& event) override;

 private:
  struct Impl;
  // The registered commands hold it weakly: once the holder is gone they answer as without one.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessor::account
