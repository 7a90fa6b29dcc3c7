#pragma once
// The client of the two JSON services behind the cloud music service's file storage: the auth
// service (accounts and devices, one fixed address) and the file cloud (servers named per account,
// which decide what happens to each uploaded file). Every operation is a POST of a JSON object
// whose one member names the operation; every reply wraps its result in "answer".
//
// One Client is shared by the upload workers and the pipeline's event task: the account data is
// replaced under a lock and every operation works on a copy taken when it starts, so a request
// never pairs one account's token with another account's servers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "cloud/rarezadozad/sync.h"
#include "lib/json.h"

namespace tessor::rarezadozad {

// Version of the product token that stands in UserAgent by default.
inline constexpr std::string_view kClientVersion = "1.2.0";

// Signing passwords of the account-administration operations, supplied by the embedding program.
struct Passwords {
  std::string Master;         // carried, used by no operation
  std::string AccountUpdate;  // login check, activation, password change
  std::string ExpDateUpdate;  // expiration date
};

struct Device {
  std::string Id;    // "id": hardware address of the first interface that is up
  std::string Name;  // "name": the host name
  int64_t T = 0;     // "t"
  Json ToJson() const;
};

// The hardware address of the first network interface that is up and has one (lower-case hex
// pairs joined by colons), the host name, and 0.
Device NewDevice();

struct ClientConfig {
  rarezadozad::Passwords Passwords;
  std::string UserAgent;       // default: the setting "auth_user_agent" + "/" + kClientVersion
  rarezadozad::Device Device;  // an empty Id: NewDevice()
  // The auth service's base address (its operations post to base + "/json/"); default: the
  // setting "auth_service_url".
  std::string AuthServiceURL;
  // Trust only these PEM certificates instead of the system's (tests and the local demo).
  std::optional<std::string> CaPem;
};

struct Profile {
  std::vector<std::string> Clouds;  // "clouds": file-cloud servers, host[:port]
  std::string Cmd;                  // "cmd"
  std::string Crypted;              // "crypted"
  uint64_t DeviceID = 0;            // "deviceID"
  std::string Expired;              // "expired"
  std::string Login;                // "login"
  std::string Name;                 // "name"
  uint64_t Status = 0;              // "status"
  std::string Token;                // "token": authorises file-cloud operations
  static Result<Profile> FromJson(const Json& j);
};

// The cloud client's own account data.
struct Account {
  std::string Email;
  rarezadozad::Profile Profile;
  bool loggedIn = false;
};

using ErrorResponseStatus = int64_t;

// The "answer" of a failed request.
struct ErrorResponse {
  std::string Cmd;                 // "cmd"
  ErrorResponseStatus Status = 0;  // "status"
  std::string Error;               // "error"
  bool empty() const { return Cmd.empty() && Status == 0 && Error.empty(); }
};

// A reply with an HTTP status of 400 or more.
struct RequestError {
  int64_t Code = 0;        // the HTTP status code
  std::string Status;      // the status line, "404 Not Found"
  ErrorResponse Response;  // empty when the body is not such an answer
  std::string Body;        // the raw body
  // Status + ": " + Body.
  std::string text() const;
  // The error value: its message is text(), its code the HTTP status.
  ::tessor::Error toError() const;
};

using ErrorHandler = std::function<void(const RequestError&)>;

struct AccountDevice {
  std::string DeviceID;  // "deviceID"
  std::string Name;      // "name"
  std::string T;         // "t"
};

struct DeleteResponseResultItem {
  std::string ID;      // "id"
  int64_t Status = 0;  // "status"
};

struct RegisterResult {
  std::string Login;
  std::string Crypted;
};

// The text "{code} {reason}" of a status, the reason from the standard table when the reply gave
// none (HTTP/2 carries no reason phrase).
std::string statusLine(long code, std::string_view reason);
// The lower-case hex SHA-256 of the texts joined with nothing between them.
std::string signData(std::initializer_list<std::string_view> parts);

class Client {
 public:
  explicit Client(ClientConfig config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stores the data (its logged-in flag included) and asks for the account's devices; the flag is
  // set when that succeeds. A failure is returned and the data stays stored.
  Status SetAccountData(rarezadozad::Account account);
  void UnsetAccountData();
  rarezadozad::Account Account() const;
  bool IsLoggedIn() const;
  void WithErrorHandler(ErrorHandler handler);
  const ClientConfig& config() const { return config_; }

  // Auth service.
  Result<Profile> Login(const std::string& email, const std::string& password);
  Result<Profile> LoginCrypted(const std::string& email, const std::string& crypted);
  Result<Profile> LoginWithFacebook(const std::string& token);
  Result<RegisterResult> Register(const std::string& email, const std::string& password);
  // No error: the account exists. An answer with status 7: it does not (false, no error).
  Result<bool> IsAccountExists(const std::string& email);
  Status ActivateAccount();
  Result<std::vector<AccountDevice>> Devices();
  // `seconds`: the new expiration as Unix seconds; an empty e-mail means the account's.
  Status SendExpirationDate(int64_t seconds, const std::string& email);
  Status ChangePassword(const std::string& password);
  Status WipeFiles();
  Status WipeAccount();

  // File cloud.
  Result<UploadResponse> UploadRequest(const rarezadozad::FileTree& tree);
  Result<SRootFolder> FileTree();
  Result<int64_t> AccountDataSize();
  Result<std::vector<DeleteResponseResultItem>> DeleteRequest(const std::vector<std::string>& ids);
  Result<std::string> DownloadURL(const std::string& id);

  // The raw transport: POSTs `body` to `url`. The answer is none when the reply had no "answer";
  // a reply of status 400 or more is a RequestError (reported to the error handler too).
  struct Answer {
    std::optional<Json> answer;
    std::optional<RequestError> requestError;
  };
  Result<Answer> request(const std::string& url, const Json& body) const;
  // As request(), but a reply of status 400 or more comes back as the Answer's requestError.
  Result<Answer> exchange(const std::string& url, const Json& body) const;
  // Tries the servers last to first; the first try with no error and an answer wins, else the last
  // try's outcome. No servers: no answer and no error.
  Result<Answer> doUCRequest(const Json& body, const std::vector<std::string>& servers) const;

  // Debug dumps of every request and reply to standard output, on when DEBUG is exactly "true".
  bool debugging() const { return debug_; }
  void setDebugging(bool on) { debug_ = on; }

 private:
  Result<Profile> doAuthRequest(const Json& body);
  Result<Profile> loginWith(const Json& body, const std::string& email);
  std::string authURL() const;
  ErrorHandler errorHandler() const;

  ClientConfig config_;
  bool debug_ = false;
  mutable SharedMutex mu_;
  rarezadozad::Account account_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  ErrorHandler errorHandler_ GUARDED_BY(mu_);
};

// Reading a reply: the answer read into a record, or the reader's error ("unexpected end of
// JSON input" for no answer).
Result<Json> requireAnswer(const std::optional<Json>& answer);

// Masks secret values (passwords, tokens, signatures, cookies, authorization) in a JSON text for
// the debug dump; a text that is not JSON is masked whole when it mentions one of those names.
std::string redactForDump(std::string_view text);

}  // namespace tessor::rarezadozad
