#include "cloud/rarezadozad/client.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <openssl/sha.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "cloud/rarezadozad/jsonread.h"
#include "lib/http/http.h"
#include "lib/settings.h"
#include "lib/strings.h"

namespace tessor::rarezadozad {

namespace jr = jsonread;

namespace {

std::string lowerUnicode(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// Reads the answer as an object of the named record; null reads as an empty record.
Result<Json> answerObject(const std::optional<Json>& answer, std::string_view record) {
  ASSIGN_OR_RETURN(auto a, requireAnswer(answer));
  if (!a.is_object() && !a.is_null()) return jr::mismatch(a, record, record);
  return a.is_null() ? Json::object() : a;
}

Status readAccountDevice(const Json& j, const std::string& where, AccountDevice& d) {
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) return jr::mismatch(j, where, "AccountDevice");
  TRY(jr::getString(j, "deviceID", "AccountDevice", d.DeviceID));
  TRY(jr::getString(j, "name", "AccountDevice", d.Name));
  TRY(jr::getString(j, "t", "AccountDevice", d.T));
  return Status::Ok();
}

Status readDeleteItem(const Json& j, const std::string& where, DeleteResponseResultItem& d) {
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) return jr::mismatch(j, where, "DeleteResponseResultItem");
  TRY(jr::getString(j, "id", "DeleteResponseResultItem", d.ID));
  TRY(jr::getInt(j, "status", "DeleteResponseResultItem", d.Status));
  return Status::Ok();
}

// Names whose values never reach a dump.
bool isSecretKey(std::string_view key) {
  static const std::set<std::string, std::less<>> secret = {
      "password", "crypted", "token",         "sign",          "accessToken", "access_token", "refresh_token",
      "authData", "secret",  "client_secret", "authorization", "cookie",      "set-cookie",   "proxy-authorization"};
  const std::string lower = strings::asciiLower(key);
  return secret.count(key) > 0 || secret.count(lower) > 0;
}

void redactJson(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (isSecretKey(it.key()) && !it->is_object() && !it->is_array())
        *it = "[redacted]";
      else
        redactJson(*it);
    }
  } else if (j.is_array()) {
    for (auto& e : j) redactJson(e);
  }
}

// Header names in canonical form ("content-type" -> "Content-Type").
std::string canonicalHeader(std::string name) {
  bool upper = true;
  for (char& c : name) {
    c = upper ? strings::asciiUpper(c) : strings::asciiLower(c);
    upper = c == '-';
  }
  return name;
}

void dump(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Json Device::ToJson() const { return Json{{"id", Id}, {"name", Name}, {"t", T}}; }

Device NewDevice() {
  Device d;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    // The kernel lists link entries in no fixed order; the first interface is the lowest index.
    int bestIndex = -1;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !(a->ifa_flags & IFF_UP)) continue;
      auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
      bool nonZero = false;
      for (int i = 0; i < ll->sll_halen; ++i) nonZero = nonZero || ll->sll_addr[i] != 0;
      if (!nonZero || (bestIndex >= 0 && ll->sll_ifindex >= bestIndex)) continue;
      bestIndex = ll->sll_ifindex;
      d.Id.clear();
      for (int i = 0; i < ll->sll_halen; ++i) {
        if (i) d.Id += ':';
        d.Id += fmt::format("{:02x}", ll->sll_addr[i]);
      }
    }
    ::freeifaddrs(list);
  }
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) d.Name = host;
  return d;
}

Result<Profile> Profile::FromJson(const Json& j) {
  Profile p;
  TRY(jr::asObject(j, "Profile"));
  if (j.is_null()) return p;
  TRY(jr::getStrings(j, "clouds", "Profile", p.Clouds));
  TRY(jr::getString(j, "cmd", "Profile", p.Cmd));
  TRY(jr::getString(j, "crypted", "Profile", p.Crypted));
  TRY(jr::getUint(j, "deviceID", "Profile", p.DeviceID));
  TRY(jr::getString(j, "expired", "Profile", p.Expired));
  TRY(jr::getString(j, "login", "Profile", p.Login));
  TRY(jr::getString(j, "name", "Profile", p.Name));
  TRY(jr::getUint(j, "status", "Profile", p.Status));
  TRY(jr::getString(j, "token", "Profile", p.Token));
  return p;
}

std::string RequestError::text() const { return Status + ": " + Body; }

::tessor::Error RequestError::toError() const {
  return ::tessor::Error(text(), ErrorDomain::Http, static_cast<int>(Code));
}

std::string statusLine(long code, std::string_view reason) {
  std::string_view phrase = reason.empty() ? http::reasonPhrase(code) : reason;
  return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

std::string signData(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) joined += p;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Result<Json> requireAnswer(const std::optional<Json>& answer) {
  if (!answer) return Error("unexpected end of JSON input");
  return *answer;
}

std::string redactForDump(std::string_view text) {
  Json j = parsePeerJson(text);
  if (!j.is_discarded() && (j.is_object() || j.is_array())) {
    redactJson(j);
    return dumpJson(j);
  }
  const std::string lower = strings::asciiLower(text);
  for (const char* word : {"password", "crypted", "token", "sign", "secret", "authorization", "cookie"})
    if (lower.find(word) != std::string::npos) return fmt::format("[redacted: {} bytes]", text.size());
  return std::string(text);
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  if (config_.UserAgent.empty())
    config_.UserAgent = fmt::format("{}/{}", settings::str("auth_user_agent"), kClientVersion);
  if (config_.Device.Id.empty()) config_.Device = NewDevice();
  if (config_.AuthServiceURL.empty()) config_.AuthServiceURL = settings::str("auth_service_url");
  const char* d = std::getenv("DEBUG");
  debug_ = d != nullptr && std::string_view(d) == "true";
}

Status Client::SetAccountData(rarezadozad::Account account) {
  uint64_t generation;
  {
    WriterLock lock(mu_);
    account_ = std::move(account);
    generation = ++generation_;
  }
  TRY(Devices());
  WriterLock lock(mu_);
  // Data set again meanwhile was not checked by this query.
  if (generation_ == generation) account_.loggedIn = true;
  return Status::Ok();
}

void Client::UnsetAccountData() {
  WriterLock lock(mu_);
  account_ = rarezadozad::Account{};
  ++generation_;
}

Account Client::Account() const {
  ReaderLock lock(mu_);
  return account_;
}

bool Client::IsLoggedIn() const {
  ReaderLock lock(mu_);
  return account_.loggedIn && !account_.Profile.Token.empty();
}

void Client::WithErrorHandler(ErrorHandler handler) {
  WriterLock lock(mu_);
  errorHandler_ = std::move(handler);
}

ErrorHandler Client::errorHandler() const {
  ReaderLock lock(mu_);
  return errorHandler_;
}

std::string Client::authURL() const { return config_.AuthServiceURL + "/json/"; }

Result<Client::Answer> Client::request(const std::string& url, const Json& body) const {
  ASSIGN_OR_RETURN(auto r, exchange(url, body));
  if (r.requestError) return r.requestError->toError();
  return r;
}

Result<Client::Answer> Client::exchange(const std::string& url, const Json& body) const {
  std::string text = dumpJson(body);
  // Two blanks after the colon, as the dump has always been written.
  if (debug_) dump(fmt::format("Request Url:  {}\nRequest Body: {}\n", url, redactForDump(text)));
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(text);
  req.caPem = config_.CaPem;
  ASSIGN_OR_RETURN(auto resp, http::Do(req));
  std::string status = statusLine(resp.status, resp.reason);
  if (debug_) {
    std::map<std::string, Json> headers;
    for (const auto& [k, v] : resp.headers) {
      std::string name = canonicalHeader(k);
      if (!headers.count(name)) headers[name] = Json::array();
      headers[name].push_back(isSecretKey(k) ? "[redacted]" : v);
    }
    Json hj = Json::object();
    for (auto& [k, v] : headers) hj[k] = std::move(v);
    dump(fmt::format("Response Status: {}\nResponse Headers:\n{}\nResponse body:\n{}\n\n", status, dumpJson(hj, 2),
                     redactForDump(resp.body)));
  }
  Answer out;
  Json parsed = parsePeerJson(resp.body);
  if (resp.status < 400) {
    if (parsed.is_discarded()) {
      Error e(resp.body.empty() ? "unexpected end of JSON input" : "invalid character in the reply: not JSON");
      if (debug_) dump(e.message() + "\n");
      return e;
    }
    if (!parsed.is_object()) {
      Error e = jr::mismatch(parsed, "the reply", "object");
      if (debug_) dump(e.message() + "\n");
      return e;
    }
    if (auto it = parsed.find("answer"); it != parsed.end()) out.answer = *it;
    return out;
  }
  RequestError re;
  re.Code = resp.status;
  re.Status = status;
  re.Body = resp.body;
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto it = parsed.find("answer"); it != parsed.end() && it->is_object()) {
      // Each member that has the right kind is taken; the rest stay empty.
      (void)jr::getString(*it, "cmd", "ErrorResponse", re.Response.Cmd);
      (void)jr::getInt(*it, "status", "ErrorResponse", re.Response.Status);
      (void)jr::getString(*it, "error", "ErrorResponse", re.Response.Error);
    }
  } else if (debug_) {
    dump("the error reply is not JSON\n");
  }
  if (auto handler = errorHandler()) handler(re);
  out.requestError = std::move(re);
  return out;
}

Result<Client::Answer> Client::doUCRequest(const Json& body, const std::vector<std::string>& servers) const {
  Result<Answer> last = Answer{};
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
    last = request(fmt::format("https://{}/json/", *it), body);
    if (last.ok() && last->answer) return last;
  }
  return last;
}

Result<Profile> Client::doAuthRequest(const Json& body) {
  ASSIGN_OR_RETURN(auto r, request(authURL(), body));
  ASSIGN_OR_RETURN(auto a, requireAnswer(r.answer));
  return Profile::FromJson(a);
}

Result<Profile> Client::loginWith(const Json& body, const std::string& email) {
  ASSIGN_OR_RETURN(auto p, doAuthRequest(body));
  WriterLock lock(mu_);
  account_ = rarezadozad::Account{email, p, true};
  ++generation_;
  return p;
}

Result<Profile> Client::Login(const std::string& email, const std::string& password) {
  Json login = {{"source", "email"},
                {"login", lowerUnicode(email)},
                {"password", trimSpace(password)},
                {"device", config_.Device.ToJson()}};
  return loginWith(Json{{"login", login}}, email);
}

Result<Profile> Client::LoginCrypted(const std::string& email, const std::string& crypted) {
  Json login = {
      {"source", "email"}, {"login", lowerUnicode(email)}, {"crypted", crypted}, {"device", config_.Device.ToJson()}};
  return loginWith(Json{{"login", login}}, email);
}

Result<Profile> Client::LoginWithFacebook(const std::string& token) {
  Json login = {{"source", "facebook"}, {"token", token}, {"device", config_.Device.ToJson()}};
  return loginWith(Json{{"login", login}}, "");
}

Result<RegisterResult> Client::Register(const std::string& email, const std::string& password) {
  Json reg = {{"source", "email"}, {"login", email}, {"password", password}};
  ASSIGN_OR_RETURN(auto r, request(authURL(), Json{{"register", reg}}));
  ASSIGN_OR_RETURN(auto a, answerObject(r.answer, "registerResponse"));
  std::string cmd;
  int64_t status = 0;
  RegisterResult out;
  TRY(jr::getString(a, "cmd", "registerResponse", cmd));
  TRY(jr::getInt(a, "status", "registerResponse", status));
  TRY(jr::getString(a, "login", "registerResponse", out.Login));
  TRY(jr::getString(a, "crypted", "registerResponse", out.Crypted));
  return out;
}

Result<bool> Client::IsAccountExists(const std::string& email) {
  Json check = {{"email", email}, {"sign", signData({email, config_.Passwords.AccountUpdate})}};
  ASSIGN_OR_RETURN(auto r, exchange(authURL(), Json{{"checkLogin", check}}));
  if (!r.requestError) return true;
  // Status 7 in the error answer: no such account.
  if (r.requestError->Response.Status == 7) return false;
  return r.requestError->toError();
}

Status Client::ActivateAccount() {
  std::string email = Account().Email;
  Json act = {{"email", email}, {"sign", signData({email, config_.Passwords.AccountUpdate})}};
  TRY(request(authURL(), Json{{"activate", act}}));
  return Status::Ok();
}

Result<std::vector<AccountDevice>> Client::Devices() {
  std::string token = Account().Profile.Token;
  ASSIGN_OR_RETURN(auto r, request(authURL(), Json{{"devices", Json{{"token", token}}}}));
  ASSIGN_OR_RETURN(auto a, answerObject(r.answer, "devicesResponse"));
  std::vector<AccountDevice> devices;
  uint64_t status = 0;
  TRY(jr::getList<AccountDevice>(a, "devices", "devicesResponse", devices, readAccountDevice));
  TRY(jr::getUint(a, "status", "devicesResponse", status));
  return devices;
}

Status Client::SendExpirationDate(int64_t seconds, const std::string& email) {
  std::string who = email.empty() ? Account().Email : email;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string expired = fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  Json renew = {
      {"email", who}, {"expired", expired}, {"sign", signData({who, expired, config_.Passwords.ExpDateUpdate})}};
  ASSIGN_OR_RETURN(auto r, request(authURL(), Json{{"renew", renew}}));
  ASSIGN_OR_RETURN(auto a, answerObject(r.answer, "renewResponse"));
  int64_t status = 0;
  std::string confirmed;
  TRY(jr::getInt(a, "status", "renewResponse", status));
  TRY(jr::getString(a, "expired", "renewResponse", confirmed));
  if (confirmed != expired) return Error("Expiration date is not set properly");
  return Status::Ok();
}

Status Client::ChangePassword(const std::string& password) {
  std::string email = Account().Email;
  int64_t changeTime = nowUnix();
  Json passwd = {{"email", email},
                 {"password", password},
                 {"changeTime", changeTime},
                 {"sign", signData({email, password, std::to_string(changeTime), config_.Passwords.AccountUpdate})}};
  TRY(request(authURL(), Json{{"passwd", passwd}}));
  return Status::Ok();
}

Status Client::WipeFiles() {
  TRY(request(authURL(), Json{{"wipe", Json{{"token", Account().Profile.Token}, {"keepuser", true}}}}));
  return Status::Ok();
}

Status Client::WipeAccount() {
  TRY(request(authURL(), Json{{"wipe", Json{{"token", Account().Profile.Token}}}}));
  return Status::Ok();
}

Result<UploadResponse> Client::UploadRequest(const rarezadozad::FileTree& tree) {
  rarezadozad::Account acc = Account();  // token and servers from one and the same account
  ASSIGN_OR_RETURN(auto r, doUCRequest(Json{{"sync", syncCommand(acc.Profile.DeviceID, acc.Profile.Token, tree)}},
                                       acc.Profile.Clouds));
  ASSIGN_OR_RETURN(auto a, requireAnswer(r.answer));
  return UploadResponse::FromJson(a);
}

namespace {

Json syncUpstream(const std::string& token, int64_t maxItems, int64_t depth, int64_t onlyFolders) {
  Json cmd = {{"token", token}, {"lastSync", Timestamp{}.RFC3339()}};
  if (maxItems) cmd["maxItems"] = maxItems;
  if (depth) cmd["depth"] = depth;
  if (onlyFolders) cmd["onlyFolders"] = onlyFolders;
  return Json{{"syncUpstream", cmd}};
}

}  // namespace

Result<SRootFolder> Client::FileTree() {
  rarezadozad::Account acc = Account();
  ASSIGN_OR_RETURN(auto r, doUCRequest(syncUpstream(acc.Profile.Token, 2000, 0, 0), acc.Profile.Clouds));
  ASSIGN_OR_RETURN(auto a, requireAnswer(r.answer));
  ASSIGN_OR_RETURN(auto resp, SyncUpstreamResponse::FromJson(a));
  return resp.Root;
}

Result<int64_t> Client::AccountDataSize() {
  rarezadozad::Account acc = Account();
  ASSIGN_OR_RETURN(auto r, doUCRequest(syncUpstream(acc.Profile.Token, 1, 1, 1), acc.Profile.Clouds));
  ASSIGN_OR_RETURN(auto a, requireAnswer(r.answer));
  ASSIGN_OR_RETURN(auto resp, SyncUpstreamResponse::FromJson(a));
  return resp.Root.Size;
}

Result<std::vector<DeleteResponseResultItem>> Client::DeleteRequest(const std::vector<std::string>& ids) {
  rarezadozad::Account acc = Account();
  Json list = Json::array();
  int64_t now = nowUnix();
  for (const auto& id : ids) list.push_back(Json{{"id", id}, {"t", now}});
  Json del = {{"deviceID", acc.Profile.DeviceID}, {"token", acc.Profile.Token}, {"ids", list}};
  ASSIGN_OR_RETURN(auto r, doUCRequest(Json{{"delete", del}}, acc.Profile.Clouds));
  ASSIGN_OR_RETURN(auto a, answerObject(r.answer, "deleteResponse"));
  std::string cmd;
  std::vector<DeleteResponseResultItem> results;
  TRY(jr::getString(a, "cmd", "deleteResponse", cmd));
  TRY(jr::getList<DeleteResponseResultItem>(a, "results", "deleteResponse", results, readDeleteItem));
  return results;
}

Result<std::string> Client::DownloadURL(const std::string& id) {
  rarezadozad::Account acc = Account();
  ASSIGN_OR_RETURN(auto r,
                   doUCRequest(Json{{"download", Json{{"token", acc.Profile.Token}, {"id", id}}}}, acc.Profile.Clouds));
  ASSIGN_OR_RETURN(auto a, answerObject(r.answer, "downloadResponse"));
  std::string cmd, rid, path, url, dataSHA1, deltaSHA1;
  TRY(jr::getString(a, "cmd", "downloadResponse", cmd));
  TRY(jr::getString(a, "id", "downloadResponse", rid));
  TRY(jr::getString(a, "path", "downloadResponse", path));
  if (const Json* f = jr::member(a, "file")) {
    if (!f->is_object()) return jr::mismatch(*f, "downloadResponse.file", "downloadFile");
    std::string s;
    int64_t n = 0;
    for (const char* key : {"name", "sha1", "t", "id"}) TRY(jr::getString(*f, key, "downloadFile", s));
    for (const char* key : {"modTime", "size", "lastChange"}) TRY(jr::getInt(*f, key, "downloadFile", n));
    TRY(jr::getString(*f, "url", "downloadFile", url));
    TRY(jr::getString(*f, "dataSHA1", "downloadFile", dataSHA1));
    TRY(jr::getString(*f, "deltaSHA1", "downloadFile", deltaSHA1));
  }
  std::string out = fmt::format("http://{}&d{}", url, dataSHA1);
  if (!deltaSHA1.empty()) out += "&b" + deltaSHA1;
  return out;
}

}  // namespace tessor::rarezadozad
