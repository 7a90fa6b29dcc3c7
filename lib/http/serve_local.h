#pragma once
// The front of the program's small HTTP servers on 127.0.0.1 (the web UI's file server, the
// sign-in callback): cpp-httplib parses, routes and writes the answers, but the connections are
// our own.
//
// Connections that have nothing to read wait in one poller and take no worker, so a crowd of
// idle or stalled connections cannot keep a real request from being answered. A connection may
// stay idle for `idle` at most; a request must arrive in full within `request` of its first
// byte; a worker takes a connection only once a whole request is there.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tessor::http {

class LocalServer {
 public:
  struct Limits {
    std::chrono::milliseconds idle{5000};
    std::chrono::milliseconds request{10000};
    size_t requestsPerConnection = 5;
    size_t workers = 4;
  };
  struct Options {
    Limits limits;
    // Thread names (at most 15 bytes) and the server's name in log lines.
    std::string pollerName;
    std::string workerName;
    std::string what;
    // Called once, on the poller, when serving ends by a failure rather than by stop(); without
    // it the failure is logged.
    std::function<void(const Error&)> failed;
  };

  // Binds 127.0.0.1 on a port the system picks. Nothing is served before start().
  static Result<std::unique_ptr<LocalServer>> bind(Options options);
  // Stops and joins.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const;
  // Where the routes and the pre-routing check are set, before start(). The keep-alive limits
  // it writes into answers are set from the limits.
  httplib::Server& router();
  void start();
  // Stops accepting (the port is closed), ends every connection and joins the threads once
  // requests in flight end at their next read or write. Idempotent.
  void stop();

  // From a handler or the pre-routing check: the connection ends after this answer (for one
  // whose body was never read, say).
  static void closeAfterAnswer();

  struct Impl;

 private:
  explicit LocalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "scheme://host[:port]" of an absolute address, lower-cased, the way a browser writes the
// Origin header for a page there; empty when the address has no scheme and host.
std::string originOf(const std::string& url);

}  // namespace tessor::http
