#include "testing/http_server.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/bounds.h"

namespace tessor::testing {

namespace {

// cpp-httplib reads each request line with a regex that it makes once, on a worker's first
// request, behind a guard whose fast path is inline in the uninstrumented library: under
// ThreadSanitizer another worker's later read of it looks unsynchronised. One request served
// and answered before any stand-in runs makes that first use happen-before every later one.
void warmUpRequestParsing() {
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server warm;
    warm.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    int port = warm.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::atomic<bool> ended{false};
    Task serve("http-warm-up", [&] {
      warm.listen_after_bind();
      ended = true;
    });
    while (!warm.is_running() && !ended) std::this_thread::yield();
    if (!ended) {
      httplib::Client client("127.0.0.1", port);
      (void)client.Get("/");
    }
    warm.stop();
    serve.join();
  });
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

HttpServer::HttpServer(std::optional<Leaf> tls) {
  warmUpRequestParsing();
  if (tls) {
    tls_ = true;
    Leaf leaf = *tls;
    server_ = std::make_unique<httplib::SSLServer>([leaf](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      return useLeaf(ctx, leaf);
    });
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test HTTP server could not be set up");
  server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    r.status = res.status;
    r.remotePort = req.remote_port;
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server could not bind 127.0.0.1");
  listening_ = true;
  thread_ = Task("http-stand-in", [this] {
    server_->listen_after_bind();
    listening_ = false;
  });
  // The socket already listens; connections wait in its backlog until the loop accepts them.
}

void HttpServer::stop() {
  if (thread_.running()) {
    // cpp-httplib ignores stop() until its accept loop runs; a stop right after start() would
    // otherwise leave the loop running and the join waiting for ever.
    while (listening_ && !server_->is_running()) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }
}

std::string HttpServer::url() const { return std::string(tls_ ? "https://" : "http://") + address(); }

std::string HttpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpServer::waitForRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] { return requests_.size() >= n; });
}

}  // namespace tessor::testing
