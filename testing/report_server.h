#pragma once
// A stand-in of the error-reporting service: an HTTPS server on 127.0.0.1 that takes events on
// the project's store endpoint, checks their authentication header and keeps the accepted ones.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/json.h"
#include "testing/http_server.h"

namespace tessor::testing {

class ReportServer {
 public:
  // Presents a leaf for 127.0.0.1 issued by sharedPki()'s intermediate.
  explicit ReportServer(std::string project = "2", std::string key = "0123456789abcdef0123456789abcdef");
  // The server's handlers write the events below: it stops before they go.
  ~ReportServer() { http_.stop(); }
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  void start();
  void stop() { http_.stop(); }
  // "https://<key>@127.0.0.1:PORT/<project>"
  std::string dsn() const;
  const std::string& key() const { return key_; }
  // host:port; any TLS client that trusts the test root can also take its chain from here.
  std::string address() const { return http_.address(); }
  // Answers every later event with this status instead of accepting it (0: accept again).
  void refuseWith(int status);

  // Accepted events, in order of arrival.
  std::vector<Json> events() const;
  bool waitForEvents(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Every request answered, accepted or not.
  std::vector<RecordedRequest> requests() const { return http_.requests(); }

 private:
  std::string project_;
  std::string key_;
  HttpServer http_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> events_;
  int refuse_ = 0;
};

// The fields of an X-Sentry-Auth value ("Sentry a=1, b=2"); empty when it does not start "Sentry ".
std::map<std::string, std::string> parseSentryAuth(const std::string& value);

}  // namespace tessor::testing
