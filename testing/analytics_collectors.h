#pragma once
// Stand-ins of the two analytics services on 127.0.0.1: the web-analytics collector, which keeps
// the hits posted to "/collect" (and "/batch"), and the product-analytics service, which keeps the
// events posted to "/track" for its project token. Either can be told to fail every later request
// with a status of the test's choice.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "testing/http_server.h"

namespace tessor::testing {

// One hit as it arrived, its form body raw.
struct CollectedHit {
  std::string path;  // "/collect" or "/batch"
  std::string contentType;
  std::string body;
};

class UACollector {
 public:
  explicit UACollector(std::optional<Leaf> tls = std::nullopt);
  void start() { http_.start(); }
  void stop() { http_.stop(); }
  std::string url() const { return http_.url(); }
  // Answers every later hit with this status instead of taking it (0: take them again).
  void failWith(int status);

  std::vector<CollectedHit> hits() const;
  bool waitForHits(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  HttpServer http_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CollectedHit> hits_;
  int fail_ = 0;
};

class ProductAnalyticsService {
 public:
  explicit ProductAnalyticsService(std::string token, std::optional<Leaf> tls = std::nullopt);
  void start() { http_.start(); }
  void stop() { http_.stop(); }
  std::string url() const { return http_.url(); }
  const std::string& token() const { return token_; }
  void failWith(int status);

  // Events taken, each {"event", "properties"} as sent; an event for another token is answered
  // "0" and not kept.
  std::vector<Json> events() const;
  bool waitForEvents(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Every request answered, taken or not.
  std::vector<RecordedRequest> requests() const { return http_.requests(); }
  bool waitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return http_.waitForRequests(n, bound);
  }

 private:
  std::string token_;
  HttpServer http_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> events_;
  int fail_ = 0;
};

}  // namespace tessor::testing
