// The HTTP client against stand-in servers on 127.0.0.1, plain and over TLS with the test PKI:
// which connection each request takes, and streamed bodies arriving whole when a connection is
// reused or opened again.
#include "lib/http/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "testing/assert.h"
#include "testing/http_server.h"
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

// The server ends each connection after its reply, saying so or silently: every request still
// arrives whole, over a connection opened again.
TEST(HttpConnection, AConnectionTheServerClosedIsOpenedAgain) {
  struct Case {
    const char* name;
    bool tls;
    size_t maxPerConnection;
    time_t idleSeconds;
  } cases[] = {
      {"plain, closed with the last reply", false, 1, 60},
      {"plain, closed silently", false, 100, 0},
      {"TLS, closed with the last reply", true, 1, 60},
      {"TLS, closed silently", true, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.tls);
    s.server.raw().set_keep_alive_max_count(c.maxPerConnection);
    s.server.raw().set_keep_alive_timeout(c.idleSeconds);
    s.server.start();
    Connection conn;
    for (int i = 0; i < 5; ++i) {
      Streamed body{std::string(200 * 1024, static_cast<char>('0' + i))};
      Request req = s.post();
      body.attach(req);
      auto r = conn.Do(req);
      ASSERT_OK(r);
      EXPECT_EQ(r->body, echoOf(body.data));
      auto plain = conn.Do(s.post("in memory " + std::to_string(i)));
      ASSERT_OK(plain);
      EXPECT_EQ(plain->body, echoOf("in memory " + std::to_string(i)));
    }
    ASSERT_TRUE(s.server.waitForRequests(10));
    for (const auto& r : s.server.requests()) EXPECT_EQ(r.status, 200);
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
