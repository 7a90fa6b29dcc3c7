#pragma once
// The OAuth 2.0 client side of the sign-in: authorization addresses with PKCE (S256), the
// outstanding states a callback may answer, and the code exchange at the token endpoint.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "cloud/account/account.h"
#include "lib/clock.h"

namespace tessor::account::oauth {

// `bytes` random bytes as URL-safe base64 without padding.
std::string randomURLSafe(size_t bytes);
// The PKCE S256 challenge of a verifier: URL-safe base64 of its SHA-256, without padding.
std::string s256Challenge(std::string_view verifier);
bool constantTimeEquals(std::string_view a, std::string_view b);
std::string htmlEscape(std::string_view text);

struct Config {
  std::string clientId;
  std::string clientSecret;
  std::string authURL;   // base + "/oauth/authorize"
  std::string tokenURL;  // base + "/oauth/token"
  std::optional<std::string> caPem;
};

// The authorization-code request address: the endpoint with response_type, client_id,
// redirect_uri, state, access_type=online and the PKCE challenge, keys in sorted order.
std::string authCodeURL(const Config& config, const std::string& redirectURL, const std::string& state,
                        const std::string& challenge);

// The states of the sign-ins started and not yet answered. A state is good for one callback,
// for a limited time; only the newest few are kept.
class StateStore {
 public:
  struct Pending {
    std::string state;
    std::string verifier;
  };
  StateStore(std::shared_ptr<Clock> clock, std::chrono::seconds lifetime, size_t max);
  Pending issue() EXCLUDES(mu_);
  // The verifier of a matching live state, which is used up; none when nothing matches.
  std::optional<std::string> take(std::string_view state) EXCLUDES(mu_);

 private:
  struct Entry {
    Pending p;
    Clock::TimePoint made;
  };
  void dropExpiredLocked(Clock::TimePoint now) REQUIRES(mu_);
  std::shared_ptr<Clock> clock_;
  std::chrono::seconds lifetime_;
  size_t max_;
  Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
};

// Exchanges codes at the token endpoint. The client authenticates with the basic-authentication
// header first; when the endpoint refuses that, with form parameters, and remembers what worked.
class TokenExchanger {
 public:
  // `timeout` bounds the whole exchange; `now` stamps the expiry.
  Result<OAuthToken> exchange(const Config& config, const std::string& redirectURL, const std::string& code,
                              const std::string& verifier, std::chrono::milliseconds timeout, TimePoint now);

 private:
  enum Style { Unknown = 0, InHeader = 1, InParams = 2 };
  std::atomic<int> style_{Unknown};
};

// Reads a token endpoint reply (JSON, or a form for text/plain and form content types).
Result<OAuthToken> parseTokenReply(long status, const std::string& statusLine, const std::string& contentType,
                                   const std::string& body, TimePoint now);

}  // namespace tessor::account::oauth
