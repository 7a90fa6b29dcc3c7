#pragma once
// A scriptable HTTP(S) stand-in on 127.0.0.1 with a port the system picks. Routes are set on
// raw() (cpp-httplib); every request that was answered is recorded.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/task.h"
#include "testing/pki.h"

namespace tessor::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;   // query and form fields
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
  int status = 0;
  int remotePort = 0;  // the client's end of the connection it came over

  std::string header(const std::string& name) const;
};

class HttpServer {
 public:
  // Plain HTTP, or HTTPS presenting `tls` (a leaf and its chain) when given.
  explicit HttpServer(std::optional<Leaf> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& raw() { return *server_; }
  // Binds 127.0.0.1:0 and serves on a thread of its own; returns once it accepts connections.
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  std::string url() const;
  // host:port
  std::string address() const;

  std::vector<RecordedRequest> requests() const;
  // Waits (bounded) until at least n requests were answered.
  bool waitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  Task thread_;
  std::atomic<bool> listening_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tessor::testing
