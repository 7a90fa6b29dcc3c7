// The token endpoint's reply, with the status and content type the first byte picks and the rest as
// its body: no reply may crash the reader; a refused one is an HTTP error carrying the status; a
// token read from a good one has its access token, an expiry no further than a century ahead, and
// gives an account record (its extras filled in) that reads back from its JSON form unchanged.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/account/account.h"
#include "cloud/account/oauth.h"
#include "lib/json.h"

namespace {

using namespace tessor;
using namespace tessor::account;

constexpr long kStatuses[] = {200, 201, 299, 199, 300, 400, 401, 500};
const char* const kContentTypes[] = {
    "application/json",
    "application/json; charset=utf-8",
    "application/x-www-form-urlencoded",
    " Application/X-WWW-Form-Urlencoded ;charset=UTF-8",
    "text/plain",
    "text/plain;charset=utf-8",
    "",
    "text/html",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long status = kStatuses[data[0] & 7];
  const std::string contentType = kContentTypes[(data[0] >> 3) & 7];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  // A time with a fraction, so the record's expiry has one to keep.
  const TimePoint now{std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(123'456'789)};

  auto token = oauth::parseTokenReply(status, std::to_string(status) + " Status", contentType, body, now);
  if (!token.ok()) {
    if (token.error().message().empty()) std::abort();
    if ((status < 200 || status > 299) && !token.error().is(tessor::ErrorDomain::Http, static_cast<int>(status)))
      std::abort();
    return 0;
  }
  if (status < 200 || status > 299) std::abort();
  if (!token->HasAccessToken() || !token->Raw.is_object()) std::abort();
  auto access = token->Raw.find("access_token");
  if (access == token->Raw.end() || !access->is_string() || *access != token->AccessToken) std::abort();
  if (token->Expiry) {
    if (*token->Expiry <= now || *token->Expiry > now + std::chrono::hours(24 * 365 * 100)) std::abort();
  }
  (void)token->Valid(now);

  Info record = parseExtra(*token);
  if (record.Token.AccessToken != token->AccessToken) std::abort();
  const Json stored = record.ToJson();
  (void)dumpJson(stored);
  auto back = Info::FromJson(stored);
  if (!back.ok() || !(*back == record)) std::abort();
  return 0;
}
