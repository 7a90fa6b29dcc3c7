#pragma once
// An in-process gRPC server stand-in over HTTP/2 (libnghttp2) and TLS (OpenSSL, ALPN h2) on
// 127.0.0.1 with a port the system picks. Every method path is scripted by the test; requests are
// decoded (5-byte frames, "s2" or identity) and recorded. Handlers run on threads of their own,
// so a slow or blocked handler never holds up other streams of the same connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/task.h"
#include "testing/pki.h"

namespace tessor::testing {

struct GrpcRequest {
  std::string path;
  // Header names in lower case, pseudo-headers included (":method", ":path", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                   // the DATA bytes as received
  std::vector<std::string> messages;  // the decoded messages
  bool compressed = false;            // the first frame carried the compressed flag
  std::string decodeError;            // why the body could not be decoded, if it could not
  int connection = 0;                 // 1 for the first accepted connection, and so on

  // The first value of a header, or empty text.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The first message, or empty bytes.
  std::string message() const { return messages.empty() ? std::string() : messages.front(); }
};

struct GrpcReply {
  enum class Compression { Auto, Identity, S2 };

  int status = 0;             // grpc-status
  std::string statusMessage;  // grpc-message, percent-encoded by the peer
  std::string message;        // the reply message (not sent when sendMessage is false)
  bool sendMessage = true;
  // Auto compresses with s2 when the request accepts it.
  Compression compression = Compression::Auto;
  // Only a HEADERS frame with the status in it, ending the stream.
  bool trailersOnly = false;
  int httpStatus = 200;
  std::string contentType = "application/grpc";
  std::vector<std::pair<std::string, std::string>> headers;   // extra response headers
  std::vector<std::pair<std::string, std::string>> trailers;  // extra trailers
  bool omitStatus = false;                                    // trailers without grpc-status
  bool omitTrailers = false;                                  // the body ends the stream, with no trailers at all
  // Sent as the body instead of the framed message (malformed frames and the like).
  std::optional<std::string> rawBody;
  // Waits this long before answering; cut short when the peer stops.
  std::chrono::milliseconds delay{0};
  // Resets the stream with this HTTP/2 error code instead of answering.
  std::optional<uint32_t> resetCode;

  static GrpcReply ok(std::string message) {
    GrpcReply r;
    r.message = std::move(message);
    return r;
  }
  static GrpcReply error(int status, std::string statusMessage) {
    GrpcReply r;
    r.status = status;
    r.statusMessage = std::move(statusMessage);
    r.sendMessage = false;
    r.trailersOnly = true;
    return r;
  }
};

using GrpcHandler = std::function<GrpcReply(const GrpcRequest&)>;

struct GrpcPeerOptions {
  // 0: the system picks one. A fixed port lets a test bring a server back where it was.
  int port = 0;
  uint32_t maxConcurrentStreams = 100;
  // Runs handlers on the connection's own thread: for quick handlers only (benchmarks), since a
  // handler that waits holds up every stream of its connection.
  bool inlineHandlers = false;
  // Request messages larger than this are refused with ResourceExhausted. One whose prefix
  // already says so is answered at once, while the rest of it is still on its way, and its
  // stream is then reset with NO_ERROR, as gRPC servers do.
  size_t maxRequestSize = 64u << 20;
  // Holds requests to their grpc-timeout: one still unanswered then is answered
  // DeadlineExceeded and its stream reset with NO_ERROR, whatever its handler does.
  bool enforceTimeouts = false;
};

class GrpcPeer {
 public:
  explicit GrpcPeer(Leaf tls = sharedPki().issueLeaf(), GrpcPeerOptions options = {});
  ~GrpcPeer();
  GrpcPeer(const GrpcPeer&) = delete;
  GrpcPeer& operator=(const GrpcPeer&) = delete;

  // Scripts a method path ("/settings.v1.Service/List"). Unscripted paths answer Unimplemented.
  void handle(const std::string& path, GrpcHandler handler);
  // Answers `reply` as soon as the request headers of `path` arrive, before the request body, and
  // then resets the stream with NO_ERROR, as gRPC servers do when they refuse a call early (an
  // unknown method, say).
  void refuseEarly(const std::string& path, GrpcReply reply);
  // Binds 127.0.0.1:0 and accepts on a thread of its own.
  void start();
  // Closes every connection and waits for every handler (delays are cut short).
  void stop();
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:PORT"

  std::vector<GrpcRequest> requests() const;
  // Waits (bounded) until at least n complete requests arrived.
  bool waitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // HTTP/2 connections accepted so far.
  int connections() const { return connections_.load(); }
  // Waits (bounded) until at least n TCP connections were accepted, whatever came of them.
  bool waitForAccepted(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // TLS handshakes completed so far, whatever the client spoke afterwards (a certificate fetch
  // counts here and not in connections()).
  int handshakes() const { return handshakes_.load(); }
  // Waits (bounded) until at least n handshakes completed.
  bool waitForHandshakes(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The most streams that were open at once on one connection.
  int maxOpenStreams() const { return maxOpenStreams_.load(); }
  // Streams the client reset (cancelled calls, expired deadlines).
  int resetsReceived() const { return resets_.load(); }
  // Waits (bounded) until at most n connection threads are left unjoined: each is joined as
  // soon as its connection ends.
  bool waitForConnectionThreads(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  friend struct Impl;
  struct Connection {
    Task thread;
    bool finished = false;  // serve() returned; the thread can be joined
  };

  void acceptLoop();
  void serve(int fd, int id);
  // Joins the connection threads that have ended (all of them once stopping).
  void joinConnections(bool all);
  void runHandler(std::function<void()> job);
  GrpcHandler handlerFor(const std::string& path) const;
  std::optional<GrpcReply> earlyReplyFor(const std::string& path) const;
  void record(GrpcRequest request);
  // Waits for `d` unless the peer stops first.
  void pause(std::chrono::milliseconds d);
  void noteOpenStreams(int n);

  GrpcPeerOptions options_;
  std::shared_ptr<void> ssl_ctx_;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_fd_ = -1;   // eventfd, readable once stop() began
  int ended_fd_ = -1;  // eventfd: a connection thread ended and waits to be joined
  int port_ = 0;
  Task acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  int accepted_ = 0;  // under mu_
  std::atomic<int> handshakes_{0};
  std::atomic<int> maxOpenStreams_{0};
  std::atomic<int> resets_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, GrpcHandler> handlers_;
  std::map<std::string, GrpcReply> early_;
  std::vector<GrpcRequest> requests_;
  std::map<int, Connection> connection_threads_;  // by connection id
  size_t unjoined_ = 0;                           // connection threads started and not joined

  // Handler threads: a pool that grows when every worker is busy.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Task> workers_;
  int idle_workers_ = 0;
  bool pool_closed_ = false;
};

}  // namespace tessor::testing
