#include "lib/report/client.h"

#include <ctime>
#include <random>

#include "lib/http/http.h"
#include "lib/settings.h"

namespace tessor::report {

namespace {

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string utcStamp(std::chrono::system_clock::time_point when) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, millis);
}

std::string clientName() { return fmt::format("{}.report/{}", settings::kAppName, settings::kVersion); }

}  // namespace

std::string Dsn::storeUrl() const { return fmt::format("{}://{}{}/api/{}/store/", scheme, host, path, project); }

Result<Dsn> parseDsn(std::string_view text) {
  Dsn d;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Error("invalid DSN: no scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") return Error("invalid DSN: unsupported scheme");
  std::string_view rest = text.substr(sep + 3);
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return Error("invalid DSN: no public key");
  std::string_view keys = rest.substr(0, at);
  rest = rest.substr(at + 1);
  size_t colon = keys.find(':');
  d.publicKey = std::string(keys.substr(0, colon));
  if (colon != std::string_view::npos) d.secretKey = std::string(keys.substr(colon + 1));
  if (d.publicKey.empty()) return Error("invalid DSN: empty public key");
  if (!isHex(d.publicKey) || !isHex(d.secretKey)) return Error("invalid DSN: malformed key");
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Error("invalid DSN: no project");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return Error("invalid DSN: empty host");
  for (char c : d.host) {
    if (c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)))
      return Error("invalid DSN: malformed host");
  }
  std::string_view pathAndProject = rest.substr(slash);  // "/a/b/2"
  while (pathAndProject.size() > 1 && pathAndProject.back() == '/') pathAndProject.remove_suffix(1);
  size_t last = pathAndProject.rfind('/');
  d.project = std::string(pathAndProject.substr(last + 1));
  d.path = std::string(pathAndProject.substr(0, last));
  if (d.project.empty()) return Error("invalid DSN: empty project");
  for (char c : d.project) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Error("invalid DSN: project is not a number");
  }
  return d;
}

std::string authHeader(const Dsn& dsn, std::chrono::system_clock::time_point now) {
  long long stamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_timestamp={}, sentry_key={}",
                              clientName(), stamp, dsn.publicKey);
  if (!dsn.secretKey.empty()) h += ", sentry_secret=" + dsn.secretKey;
  return h;
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
  }
  return "error";
}

std::string newEventId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng();
  uint64_t lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  return fmt::format("{:016x}{:016x}", hi, lo);
}

Json eventFrame(const EventOptions& options, Level level, const std::optional<User>& user,
                std::chrono::system_clock::time_point now) {
  Json e = Json::object();
  e["event_id"] = newEventId();
  e["timestamp"] = utcStamp(now);
  e["platform"] = "native";
  e["level"] = levelName(level);
  e["logger"] = settings::kAppName;
  e["release"] = options.release;
  e["environment"] = options.environment;
  e["sdk"] = {{"name", fmt::format("{}.report", settings::kAppName)}, {"version", settings::kVersion}};
  e["contexts"] = {{"os", {{"name", settings::kPlatform}}}, {"device", {{"arch", settings::kArch}}}};
  if (user) {
    Json u = Json::object();
    if (!user->id.empty()) u["id"] = user->id;
    if (!user->email.empty()) u["email"] = user->email;
    if (!user->ipAddress.empty()) u["ip_address"] = user->ipAddress;
    if (!user->username.empty()) u["username"] = user->username;
    if (!u.empty()) e["user"] = std::move(u);
  }
  return e;
}

Json exceptionOf(const Error& error) {
  std::vector<const Error*> chain;
  for (const Error* e = &error; e != nullptr; e = e->cause()) chain.push_back(e);
  Json values = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    values.push_back({{"type", "Error"}, {"value", (*it)->message()}});
  }
  return {{"values", std::move(values)}};
}

Client::Client(Dsn dsn, Options options) : dsn_(std::move(dsn)), options_(std::move(options)) {
  sender_ = Task("report-sender", [this](std::stop_token stop) { run(stop); });
}

Client::~Client() { sender_.stop(); }

void Client::captureError(const Error& error, Level level) {
  std::optional<User> user;
  {
    MutexLock lock(mu_);
    user = user_;
  }
  Json e = eventFrame({options_.release, options_.environment}, level, user, std::chrono::system_clock::now());
  e["exception"] = exceptionOf(error);
  enqueue(std::move(e));
}

void Client::captureMessage(std::string_view message, Level level) {
  std::optional<User> user;
  {
    MutexLock lock(mu_);
    user = user_;
  }
  Json e = eventFrame({options_.release, options_.environment}, level, user, std::chrono::system_clock::now());
  e["message"] = {{"formatted", std::string(message)}};
  enqueue(std::move(e));
}

void Client::capturePanic(std::string_view value) {
  std::optional<User> user;
  {
    MutexLock lock(mu_);
    user = user_;
  }
  Json e = eventFrame({options_.release, options_.environment}, Level::Fatal, user, std::chrono::system_clock::now());
  e["exception"] = {{"values", Json::array({{{"type", "panic"},
                                             {"value", std::string(value)},
                                             {"mechanism", {{"type", "panic"}, {"handled", false}}}}})}};
  enqueue(std::move(e));
}

void Client::setUser(const User& user) {
  MutexLock lock(mu_);
  user_ = user;
}

void Client::clearUser() {
  MutexLock lock(mu_);
  user_.reset();
}

void Client::enqueue(Json event) {
  MutexLock lock(mu_);
  if (queue_.size() >= options_.queueLimit) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(event));
  wake_.notify_all();
}

bool Client::flush(std::chrono::milliseconds bound) {
  MutexLock lock(mu_);
  return idle_.wait_for(lock.native(), bound, [&]() REQUIRES(mu_) { return queue_.empty() && !sending_; });
}

size_t Client::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

void Client::run(std::stop_token stop) {
  MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    Json event = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    send(event, stop);
    lock.lock();
    sending_ = false;
    idle_.notify_all();
  }
}

void Client::send(const Json& event, std::stop_token stop) {
  http::Request req;
  req.method = "POST";
  req.url = dsn_.storeUrl();
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", clientName()},
                 {"X-Sentry-Auth", authHeader(dsn_, std::chrono::system_clock::now())}};
  req.body = dumpJson(event);
  req.connectTimeout = options_.connectTimeout;
  req.timeout = options_.sendTimeout;
  req.caPem = options_.caPem;
  req.stop = stop;
  auto resp = http::Do(req);
  if (!resp.ok() || resp->status < 200 || resp->status >= 300) {
    MutexLock lock(mu_);
    ++dropped_;
  }
}

}  // namespace tessor::report
