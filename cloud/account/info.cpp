// The account record and its JSON form.
#include <limits>

#include "cloud/account/account.h"
#include "cloud/timefmt.h"

namespace tessor::account {

namespace {

// Nanosecond time points span roughly 1678 to 2262; times beyond are clamped.
TimePoint toTimePoint(cloud::UnixTime t) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t.seconds > kMaxSeconds) return TimePoint::max();
  if (t.seconds < -kMaxSeconds) return TimePoint::min();
  auto d = std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(d));
}

cloud::UnixTime toUnixTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t n = ns % 1000000000;
  if (n < 0) {
    n += 1000000000;
    --s;
  }
  return cloud::UnixTime{s, static_cast<int32_t>(n)};
}

Status readText(const Json& j, const char* key, std::string& out, const char* where = "") {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (!it->is_string()) return Error(fmt::format("account info: \"{}{}\" is not a text", where, key));
  out = it->get<std::string>();
  return Status::Ok();
}

Status readObject(const Json& j, const char* key, const Json*& out) {
  out = nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::Ok();
  if (!it->is_object()) return Error(fmt::format("account info: \"{}\" is not an object", key));
  out = &*it;
  return Status::Ok();
}

}  // namespace

std::string formatRFC3339(std::optional<TimePoint> t) {
  return cloud::formatRFC3339(t ? toUnixTime(*t) : cloud::UnixTime{});
}

Result<std::optional<TimePoint>> parseRFC3339(std::string_view text) {
  ASSIGN_OR_RETURN(auto r, cloud::parseRFC3339(text));
  if (r.isZero()) return std::optional<TimePoint>();
  return std::optional<TimePoint>(toTimePoint(r));
}

bool OAuthToken::Expired(TimePoint now) const {
  if (!Expiry) return false;
  // Clamped far-past expiries must not wrap around.
  if (*Expiry < TimePoint::min() + kExpiryMargin) return true;
  return *Expiry - kExpiryMargin < now;
}

Json Info::ToJson() const {
  Json j = Json::object();
  j["userId"] = UserID;
  j["email"] = Email;
  j["firstName"] = FirstName;
  j["lastName"] = LastName;
  j["cloudToken"] = CloudToken;
  j["servers"] = Servers;
  j["soundcloud"] = Json{{"clientId", Soundcloud.ClientID}, {"accessToken", Soundcloud.AccessToken}};
  j["dropbox"] = Json{{"accessToken", Dropbox.AccessToken}};
  j["spotify"] = Json{{"username", Spotify.Username}, {"authData", Spotify.AuthData}};
  j["access_token"] = Token.AccessToken;
  if (!Token.TokenType.empty()) j["token_type"] = Token.TokenType;
  if (!Token.RefreshToken.empty()) j["refresh_token"] = Token.RefreshToken;
  j["expiry"] = formatRFC3339(Token.Expiry);
  return j;
}

Result<Info> Info::FromJson(const Json& j) {
  if (!j.is_object()) return Error("account info: not a JSON object");
  Info i;
  TRY(readText(j, "userId", i.UserID));
  TRY(readText(j, "email", i.Email));
  TRY(readText(j, "firstName", i.FirstName));
  TRY(readText(j, "lastName", i.LastName));
  TRY(readText(j, "cloudToken", i.CloudToken));
  if (auto it = j.find("servers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("account info: \"servers\" is not a list");
    for (const auto& s : *it) {
      if (!s.is_string()) return Error("account info: \"servers\" holds a value that is not a text");
      i.Servers.push_back(s.get<std::string>());
    }
  }
  const Json* o = nullptr;
  TRY(readObject(j, "soundcloud", o));
  if (o) {
    TRY(readText(*o, "clientId", i.Soundcloud.ClientID, "soundcloud."));
    TRY(readText(*o, "accessToken", i.Soundcloud.AccessToken, "soundcloud."));
  }
  TRY(readObject(j, "dropbox", o));
  if (o) TRY(readText(*o, "accessToken", i.Dropbox.AccessToken, "dropbox."));
  TRY(readObject(j, "spotify", o));
  if (o) {
    TRY(readText(*o, "username", i.Spotify.Username, "spotify."));
    TRY(readText(*o, "authData", i.Spotify.AuthData, "spotify."));
  }
  TRY(readText(j, "access_token", i.Token.AccessToken));
  TRY(readText(j, "token_type", i.Token.TokenType));
  TRY(readText(j, "refresh_token", i.Token.RefreshToken));
  std::string expiry;
  TRY(readText(j, "expiry", expiry));
  if (!expiry.empty()) {
    auto t = parseRFC3339(expiry);
    if (!t.ok()) return Error::wrap("account info: \"expiry\"", t.error());
    i.Token.Expiry = *t;
  }
  return i;
}

bool Info::operator==(const Info& o) const {
  return UserID == o.UserID && Email == o.Email && FirstName == o.FirstName && LastName == o.LastName &&
         CloudToken == o.CloudToken && Servers == o.Servers && Soundcloud.ClientID == o.Soundcloud.ClientID &&
         Soundcloud.AccessToken == o.Soundcloud.AccessToken && Dropbox.AccessToken == o.Dropbox.AccessToken &&
         Spotify.Username == o.Spotify.Username && Spotify.AuthData == o.Spotify.AuthData &&
         Token.AccessToken == o.Token.AccessToken && Token.TokenType == o.Token.TokenType &&
         Token.RefreshToken == o.Token.RefreshToken && Token.Expiry == o.Token.Expiry;
}

Info parseExtra(const OAuthToken& token) {
  Info i;
  i.Token = token;
  const Json& raw = token.Raw;
  if (!raw.is_object()) return i;
  auto text = [&](const char* key, std::string& out) {
    auto it = raw.find(key);
    if (it != raw.end() && it->is_string()) out = it->get<std::string>();
  };
  text("userId", i.UserID);
  text("email", i.Email);
  text("firstName", i.FirstName);
  text("lastName", i.LastName);
  auto fc = raw.find("fileCloud");
  if (fc != raw.end() && fc->is_object()) {
    auto tok = fc->find("token");
    if (tok != fc->end() && tok->is_string()) i.CloudToken = tok->get<std::string>();
    auto clouds = fc->find("clouds");
    if (clouds != fc->end() && clouds->is_array()) {
      // A list with anything but texts is not a server list: none of it is taken.
      bool allText = true;
      for (const auto& c : *clouds) allText = allText && c.is_string();
      if (allText)
        for (const auto& c : *clouds) i.Servers.push_back(c.get<std::string>());
    }
  }
  return i;
}

}  // namespace tessor::account
