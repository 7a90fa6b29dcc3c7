// The HTTP client against stand-in servers on 127.0.0.1, plain and over TLS with the test PKI:
// which connection each request takes, and streamed bodies arriving whole when a connection is
// reused or opened again.
#include "lib/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "lib/task.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/http_server.h"
#include "testing/latch.h"
#include "testing/pki.h"
#include "testing/silent_peer.h"

namespace tessor::http {
namespace {

// Connections the requests came over, in order: a new one whenever the client's port changes.
int connectionsOf(const std::vector<testing::RecordedRequest>& requests) {
  int n = 0;
  int last = -1;
  for (const auto& r : requests) {
    if (r.remotePort != last) ++n;
    last = r.remotePort;
  }
  return n;
}

// A body of `size` bytes pulled from `data` in pieces, which can start over.
struct Streamed {
  std::string data;
  size_t at = 0;
  int rewinds = 0;
  void attach(Request& req) {
    req.bodySize = static_cast<int64_t>(data.size());
    req.bodyReader = [this](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, data.size() - at);
      std::memcpy(buf, data.data() + at, k);
      at += k;
      return k;
    };
    req.bodyRewind = [this] {
      at = 0;
      ++rewinds;
      return true;
    };
  }
};

struct Server {
  std::optional<testing::Leaf> leaf;
  testing::HttpServer server;
  explicit Server(bool tls) : leaf(tls ? std::optional(testing::sharedPki().issueLeaf()) : std::nullopt), server(leaf) {
    server.raw().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()) + ":" + std::to_string(std::hash<std::string>{}(req.body)),
                      "text/plain");
    });
  }
  Request post(std::string body = "") const {
    Request req;
    req.method = "POST";
    req.url = server.url() + "/echo";
    req.body = std::move(body);
    if (leaf) req.caPem = testing::sharedPki().root().certPem;
    return req;
  }
};

std::string echoOf(const std::string& body) {
  return std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body));
}

TEST(HttpConnection, ConsecutiveRequestsShareOneConnectionAndDoOpensOneEach) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Server s(tls);
    s.server.raw().set_keep_alive_max_count(100);
    s.server.raw().set_keep_alive_timeout(60);
    s.server.start();

    Connection conn;
    for (int i = 0; i < 4; ++i) {
      Streamed body{std::string(300 * 1024 + i, static_cast<char>('a' + i))};
      Request req = s.post();
      body.attach(req);
      auto r = conn.Do(req);
      ASSERT_OK(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, echoOf(body.data));
    }
    ASSERT_TRUE(s.server.waitForRequests(4));
    EXPECT_EQ(connectionsOf(s.server.requests()), 1);

    for (int i = 0; i < 3; ++i) ASSERT_OK(Do(s.post("x")));
    ASSERT_TRUE(s.server.waitForRequests(7));
    auto all = s.server.requests();
    EXPECT_EQ(connectionsOf({all.begin() + 4, all.end()}), 3);
  }
}

// An HTTP/1.1 stand-in of its own sockets (OpenSSL over them for TLS), for what a library server
// will not do on cue: end a connection silently after a reply, without telling, or cut it with a
// reset once a request's head has come, at the moment the client's side says. It takes one
// connection at a time, answers each request with its body's echo, and waits for a new
// connection's first request however long it takes to come.
class ScriptedServer {
 public:
  struct Script {
    // The first connection serves this many requests and is reset at the next one, after its
    // head (and the start of an answer, with answerBeforeCut) went; -1: none is.
    int cutAfter = -1;
    bool answerBeforeCut = false;
    // Every connection ends after its first reply, which still offers to keep it.
    bool closeAfterReply = false;
  };

  struct Seen {
    int connection;  // 0 for the first the server took
    std::string body;
    bool operator==(const Seen&) const = default;
  };

  ScriptedServer(bool tls, Script script) : script_(script) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      EXPECT_TRUE(testing::useLeaf(*ctx_, testing::sharedPki().issueLeaf()));
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = Task("scripted-server", [this] { run(); });
  }
  ~ScriptedServer() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    answer.set();
    cut.set();
    thread_.join();
    ::close(listen_);
    ::close(stop_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return fmt::format("{}://127.0.0.1:{}/echo", ctx_ ? "https" : "http", port_); }
  int connections() const { return connections_.load(); }
  // The requests that arrived whole, in order.
  std::vector<Seen> whole() const {
    MutexLock lock(mu_);
    return whole_;
  }

  // Set by the client's side: send the start of an answer to the head just read (with
  // answerBeforeCut), then reset the connection.
  testing::Latch answer;
  testing::Latch cut;
  // Set once the start of the answer went out.
  testing::Latch answered;

 private:
  struct Link {
    ScriptedServer& server;
    int fd;
    SSL* ssl;
    std::string in;

    bool fill() {
      if (!(ssl && SSL_pending(ssl) > 0) && !server.readable(fd)) return false;
      char buf[16384];
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
    bool write(std::string_view data) {
      if (ssl) return SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
      return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // The next request's head in lower case, or nothing once the connection ended.
    std::optional<std::string> head() {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      std::string h = in.substr(0, end);
      in.erase(0, end + 4);
      std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
      return h;
    }
    std::optional<std::string> body(const std::string& head) {
      size_t at = head.find("\r\ncontent-length:");
      size_t n = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
      while (in.size() < n) {
        if (!fill()) return std::nullopt;
      }
      std::string b = in.substr(0, n);
      in.erase(0, n);
      return b;
    }
  };

  // Waits for `fd` to be readable; false once the server stops.
  bool readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && !fds[1].revents;
  }

  void run() {
    while (readable(listen_)) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int index = connections_++;
      Link link{*this, fd, nullptr, {}};
      if (ctx_) {
        link.ssl = SSL_new(ctx_);
        SSL_set_fd(link.ssl, fd);
        if (SSL_accept(link.ssl) != 1) link.fd = -1;
      }
      if (link.fd >= 0) serve(link, index);
      if (link.ssl) SSL_free(link.ssl);
      ::close(fd);
    }
  }

  void serve(Link& link, int index) {
    for (int served = 0;; ++served) {
      auto head = link.head();
      if (!head) return;
      if (index == 0 && served == script_.cutAfter) {
        if (script_.answerBeforeCut) {
          answer.waitFor(std::chrono::seconds(10));
          link.write("HTTP/1.1 200 OK\r\n");
          answered.set();
        }
        cut.waitFor(std::chrono::seconds(10));
        // Closing with unread bytes resets; a zero linger makes sure of it.
        linger hard{1, 0};
        ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      auto body = link.body(*head);
      if (!body) return;
      {
        MutexLock lock(mu_);
        whole_.push_back({index, *body});
      }
      std::string echo = echoOf(*body);
      if (!link.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                                  echo.size(), echo)))
        return;
      if (script_.closeAfterReply) return;
    }
  }

  const Script script_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable Mutex mu_;
  std::vector<Seen> whole_ GUARDED_BY(mu_);
  Task thread_;
};

// The server ends each connection after its reply, saying so or silently: every request still
// arrives whole, over a connection opened again. The silent close may reach the client before it
// sends the next request, while it sends it, or when it waits for the answer.
TEST(HttpConnection, AConnectionTheServerClosedIsOpenedAgain) {
  struct Case {
    const char* name;
    bool tls;
    bool silently;
  } cases[] = {
      {"plain, closed with the last reply", false, false},
      {"plain, closed silently", false, true},
      {"TLS, closed with the last reply", true, false},
      {"TLS, closed silently", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that ends idle connections at once by a time bound would also end a new one whose
    // first request is slow to come, so the silent close is scripted.
    std::optional<Server> telling;
    std::optional<ScriptedServer> silent;
    std::string url;
    if (c.silently) {
      silent.emplace(c.tls, ScriptedServer::Script{.closeAfterReply = true});
      url = silent->url();
    } else {
      telling.emplace(c.tls);
      telling->server.raw().set_keep_alive_max_count(1);
      telling->server.raw().set_keep_alive_timeout(60);
      telling->server.start();
      url = telling->server.url() + "/echo";
    }
    auto post = [&](std::string body) {
      Request req;
      req.method = "POST";
      req.url = url;
      req.body = std::move(body);
      if (c.tls) req.caPem = testing::sharedPki().root().certPem;
      return req;
    };
    Connection conn;
    for (int i = 0; i < 5; ++i) {
      Streamed body{std::string(200 * 1024, static_cast<char>('0' + i))};
      Request req = post("");
      body.attach(req);
      auto r = conn.Do(req);
      ASSERT_OK(r);
      EXPECT_EQ(r->body, echoOf(body.data));
      auto plain = conn.Do(post("in memory " + std::to_string(i)));
      ASSERT_OK(plain);
      EXPECT_EQ(plain->body, echoOf("in memory " + std::to_string(i)));
    }
    if (silent) {
      EXPECT_EQ(silent->whole().size(), 10u);
      EXPECT_EQ(silent->connections(), 10);
    } else {
      ASSERT_TRUE(telling->server.waitForRequests(10));
      EXPECT_EQ(connectionsOf(telling->server.requests()), 10);
      for (const auto& r : telling->server.requests()) EXPECT_EQ(r.status, 200);
    }
  }
}

// This process's end of its connection to `port` (the client's socket), or -1.
int socketTo(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// Waits until `fd` has `events`, or the reset when none (poll always reports an error).
bool socketHas(int fd, short events) {
  if (fd < 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(testing::bound(std::chrono::seconds(10)).count())) == 1 &&
         (p.revents & (events ? events : POLLERR));
}

// A streamed body whose first sending the test steers from the reader, which curl calls after
// it waited for the socket and before it writes to it: before the piece the cut comes at, the
// server resets the connection and the reader waits until the reset is on the client's socket,
// so the write that follows is the one that fails (were the reset already there when curl
// waited, curl would meet it reading, where it opens the connection again itself).
struct SteeredBody {
  enum class Rewind { Yes, Refused, Absent };
  std::string data;
  Rewind rewind = Rewind::Yes;
  int answerAt = -1;  // the piece before which the server starts its answer
  int cutAt = 0;
  std::stop_source* stopAfterCut = nullptr;

  size_t at = 0;
  int pieces = 0;
  bool firstSending = true;
  int rewinds = 0;
  bool steeredAsMeant = true;

  void attach(Request& req, ScriptedServer& server) {
    req.bodySize = static_cast<int64_t>(data.size());
    req.bodyReader = [this, &server](char* buf, size_t n) -> Result<size_t> {
      if (firstSending) {
        if (pieces == answerAt) {
          server.answer.set();
          steeredAsMeant &=
              server.answered.waitFor(std::chrono::seconds(10)) && socketHas(socketTo(server.port()), POLLIN);
        }
        if (pieces == cutAt) {
          int fd = socketTo(server.port());
          server.cut.set();
          steeredAsMeant &= fd >= 0 && socketHas(fd, 0);
          if (stopAfterCut) stopAfterCut->request_stop();
        }
        ++pieces;
      }
      // Pieces smaller than the body, so that it takes several writes.
      size_t k = std::min({n, data.size() - at, size_t{64 * 1024}});
      std::memcpy(buf, data.data() + at, k);
      at += k;
      return k;
    };
    if (rewind == Rewind::Absent) return;
    req.bodyRewind = [this] {
      ++rewinds;
      if (rewind == Rewind::Refused) return false;
      at = 0;
      firstSending = false;
      return true;
    };
  }
};

// The server resets a connection while a streamed body is still going out on it, so the client's
// write fails before any answer. Only a request on a connection kept from an earlier one, which
// the server never read whole, is sent once more, on a new connection, and only when its body can
// start over; otherwise the failure is the caller's and the server sees a single attempt.
TEST(HttpConnection, ARequestCutWhileSentOnAKeptConnectionGoesOnceMoreOnANewOne) {
  using Rewind = SteeredBody::Rewind;
  struct Case {
    const char* name;
    bool tls;
    bool kept = true;  // the request goes on the connection of an earlier one
    Rewind rewind = Rewind::Yes;
    bool answerFirst = false;
    bool stop = false;
    bool sentAgain = false;
  } cases[] = {
      {"plain, kept connection", false, true, Rewind::Yes, false, false, true},
      {"TLS, kept connection", true, true, Rewind::Yes, false, false, true},
      {"the body refuses to start over", false, true, Rewind::Refused},
      {"the body cannot start over", false, true, Rewind::Absent},
      {"TLS, the body cannot start over", true, true, Rewind::Absent},
      {"a new connection", false, false},
      {"TLS, a new connection", true, false},
      {"the answer had begun", false, true, Rewind::Yes, true},
      {"the caller asked to stop", false, true, Rewind::Yes, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.tls, {.cutAfter = c.kept ? 1 : 0, .answerBeforeCut = c.answerFirst});
    auto post = [&](std::string body) {
      Request req;
      req.method = "POST";
      req.url = server.url();
      req.body = std::move(body);
      if (c.tls) req.caPem = testing::sharedPki().root().certPem;
      return req;
    };
    std::vector<ScriptedServer::Seen> expected;
    Connection conn;
    if (c.kept) {
      auto first = conn.Do(post("the one before"));
      ASSERT_OK(first);
      EXPECT_EQ(first->body, echoOf("the one before"));
      expected.push_back({0, "the one before"});
    }

    std::string data(512 * 1024, 'b');
    for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
    std::stop_source stop;
    SteeredBody body{.data = data,
                     .rewind = c.rewind,
                     .answerAt = c.answerFirst ? 0 : -1,
                     .cutAt = c.answerFirst ? 1 : 0,
                     .stopAfterCut = c.stop ? &stop : nullptr};
    Request req = post("");
    req.stop = stop.get_token();
    body.attach(req, server);
    auto r = conn.Do(req);
    EXPECT_TRUE(body.steeredAsMeant);

    if (c.sentAgain) {
      ASSERT_OK(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, echoOf(body.data));
      expected.push_back({1, body.data});
      EXPECT_EQ(server.connections(), 2);
      EXPECT_EQ(body.rewinds, 1);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.stop) {
        EXPECT_EQ(r.error().message(), "request canceled");
      } else {
        EXPECT_TRUE(r.error().is(ErrorDomain::Curl, CURLE_SEND_ERROR)) << r.error().message();
      }
      EXPECT_EQ(server.connections(), 1);
      EXPECT_EQ(body.rewinds, c.rewind == Rewind::Refused ? 1 : 0);
    }
    EXPECT_TRUE(server.whole() == expected) << server.whole().size() << " requests arrived whole";
  }
}

// What one request set (its body, its headers, its method) does not carry over to the next.
TEST(HttpConnection, EachRequestIsSentAsItsOwn) {
  Server s(false);
  s.server.raw().Get("/get",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("g", "text/plain"); });
  s.server.start();
  Connection conn;
  Request first = s.post("first body");
  first.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
  ASSERT_OK(conn.Do(first));
  Request get;
  get.url = s.server.url() + "/get";
  auto g = conn.Do(get);
  ASSERT_OK(g);
  EXPECT_EQ(g->body, "g");
  ASSERT_TRUE(s.server.waitForRequests(2));
  auto reqs = s.server.requests();
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("X-One"), "");
  EXPECT_EQ(reqs[1].header("Content-Type"), "");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

// Addresses come from peers, so a scheme of libcurl's other than http and https must never be
// spoken: neither asked for directly nor reached by a redirect. The peer listens where those
// requests would go, and must see no connection.
TEST(HttpSchemes, OnlyHttpAndHttpsAreFetchedOrFollowed) {
  using namespace std::chrono_literals;
  testing::SilentPeer peer;
  Server s(false);
  s.server.raw().Get(
      "/to", [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.get_param_value("u")); });
  s.server.raw().Get("/here",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("reached", "text/plain"); });
  s.server.start();
  auto redirectTo = [&](const std::string& target) { return s.server.url() + "/to?u=" + urlEncode(target); };

  struct Case {
    const char* name;
    std::string url;
    bool follow = false;
  };
  const Case cases[] = {
      {"gopher with chosen bytes", "gopher://" + peer.address() + "/_HELLO%0D%0AQUIT%0D%0A"},
      {"gopher in capitals", "GOPHER://" + peer.address() + "/_x"},
      {"dict", "dict://" + peer.address() + "/d:word"},
      {"ftp", "ftp://" + peer.address() + "/file"},
      {"telnet", "telnet://" + peer.address()},
      {"smtp", "smtp://" + peer.address()},
      {"file", "file:///etc/passwd"},
      {"redirect to file", redirectTo("file:///etc/passwd"), true},
      {"redirect to gopher", redirectTo("gopher://" + peer.address() + "/_x"), true},
      {"redirect to dict", redirectTo("dict://" + peer.address() + "/d:word"), true},
      // libcurl's own default would follow this one.
      {"redirect to ftp", redirectTo("ftp://" + peer.address() + "/file"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = c.url;
    req.followRedirects = c.follow;
    // A safety net only: a refused request ends at once, one that went out would wait on the peer.
    req.timeout = 20s;
    auto r = Do(req);
    ASSERT_FALSE(r.ok()) << r->body.substr(0, 80);
    EXPECT_TRUE(r.error().is(ErrorDomain::Curl, CURLE_UNSUPPORTED_PROTOCOL)) << r.error().message();
    EXPECT_NE(r.error().message().find("only http,https addresses are fetched"), std::string::npos)
        << r.error().message();
    // A connection libcurl made would be waiting in the peer's queue by the time Do returned.
    EXPECT_FALSE(peer.acceptWithin(0ms)) << "the peer was reached";
  }

  // Redirects to http are still followed.
  Request ok;
  ok.url = redirectTo(s.server.url() + "/here");
  ok.followRedirects = true;
  auto r = Do(ok);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "reached");
}

}  // namespace
}  // namespace tessor::http
