#pragma once
// The error-reporting client behind report.h: events in the Sentry event format, posted to the
// project's store endpoint from a background task. Exposed for tests; the program uses the
// process-wide functions of report.h.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "lib/json.h"
#include "lib/report/report.h"
#include "lib/task.h"

namespace tessor::report {

// "https://<public key>[:<secret key>]@<host>[/<path>]/<project>"
struct Dsn {
  std::string scheme;
  std::string publicKey;
  std::string secretKey;
  std::string host;  // with the port, when one is given
  std::string path;  // between the host and the project, without the trailing slash
  std::string project;

  // "<scheme>://<host><path>/api/<project>/store/"
  std::string storeUrl() const;
};

// Never echoes the DSN in its errors: it carries the project's key.
Result<Dsn> parseDsn(std::string_view dsn);

// The X-Sentry-Auth header's value.
std::string authHeader(const Dsn& dsn, std::chrono::system_clock::time_point now);

enum class Level { Fatal, Error, Warning, Info };
std::string_view levelName(Level level);

struct EventOptions {
  std::string release;
  std::string environment;
};

// 32 lower-case hex digits of a random version-4 UUID.
std::string newEventId();

// The common part of every event: id, time, platform, level, release, environment, user.
Json eventFrame(const EventOptions& options, Level level, const std::optional<User>& user,
                std::chrono::system_clock::time_point now);
// The exception interface of an error: one value per link of its chain, innermost first.
Json exceptionOf(const Error& error);

class Client {
 public:
  struct Options {
    std::string release;
    std::string environment;
    // Trusted roots for the endpoint (PEM); when empty, those of the HTTP client (SSL_CERT_FILE, else
    // the system's).
    std::optional<std::string> caPem;
    // Events waiting beyond this many are dropped.
    size_t queueLimit = 100;
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds sendTimeout{30000};
  };

  Client(Dsn dsn, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void captureError(const Error& error, Level level = Level::Error) EXCLUDES(mu_);
  void captureMessage(std::string_view message, Level level = Level::Info) EXCLUDES(mu_);
  void capturePanic(std::string_view value) EXCLUDES(mu_);
  void setUser(const User& user) EXCLUDES(mu_);
  void clearUser() EXCLUDES(mu_);
  bool flush(std::chrono::milliseconds bound) EXCLUDES(mu_);
  // Events that could not be delivered (queue full, transport failure, refused by the service).
  size_t dropped() const EXCLUDES(mu_);

 private:
  void enqueue(Json event) EXCLUDES(mu_);
  void run(std::stop_token stop) EXCLUDES(mu_);
  void send(const Json& event, std::stop_token stop) EXCLUDES(mu_);

  const Dsn dsn_;
  const Options options_;
  mutable Mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;
  std::deque<Json> queue_ GUARDED_BY(mu_);
  bool sending_ GUARDED_BY(mu_) = false;
  size_t dropped_ GUARDED_BY(mu_) = 0;
  std::optional<User> user_ GUARDED_BY(mu_);
  Task sender_;  // last: it goes first, before what it reads
};

}  // namespace tessor::report
