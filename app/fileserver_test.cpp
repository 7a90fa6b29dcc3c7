#include "app/fileserver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/json.h"
#include "lib/settings.h"
#include "testing/bounds.h"
#include "testing/raw_connection.h"
#include "testing/zip_writer.h"

namespace tessor::app {
namespace {

using tessor::testing::zipDir;
using tessor::testing::zipFile;
using tessor::testing::zipLink;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kIndex = "<!doctype html><title>test</title>\n";
const std::string kUpdater(300000, 'u');

// The test archive, registered once for the whole process as the file system "test".
const std::string& testArchive() {
  static const std::string bytes = tessor::testing::zipBytes({
      zipFile("index.html", kIndex),
      zipFile("app.js", "console.log(1)"),
      zipFile("style.CSS", "body{}"),
      zipDir("static/"),
      zipFile("static/page.html", "<p>page</p>"),
      zipFile("static/index.html", "<p>static index</p>"),
      zipFile("data.bin", "\x01\x02"),
      zipLink("link", "index.html"),
      zipFile(std::string(kUpdaterEntry), kUpdater, 0755),
  });
  static const bool registered = registerZipFs("test", bytes).ok();
  EXPECT_TRUE(registered);
  return bytes;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return {};
    size_t end = head.find("\r\n", at + key.size());
    return head.substr(at + key.size(), end - at - key.size());
  }
};

// One request as raw bytes over a fresh connection, read to the server's close.
Reply rawRequest(int port, const std::string& request) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A bound on a server that never answers, so that the test fails instead of hanging.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    reply.status = -errno;
    return reply;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = all.find("\r\n\r\n");
  reply.head = all.substr(0, end);
  if (end != std::string::npos) reply.body = all.substr(end + 4);
  if (all.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(all.substr(9, 3));
  return reply;
}

Reply get(int port, const std::string& path, const std::string& host = "", const std::string& method = "GET",
          const std::string& extraHeaders = "") {
  const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
  return rawRequest(
      port, method + " " + path + " HTTP/1.1\r\nHost: " + h + "\r\n" + extraHeaders + "Connection: close\r\n\r\n");
}

using tessor::testing::RawConnection;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testArchive();
    auto s = runFileServer("test");
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->port();
  }
  std::unique_ptr<FileServer> server_;
  int port_ = 0;
};

// The page loads over the loopback: compressing what it asks for would only cost the uploader
// time and memory (an encoder's state for each request at once), whatever encodings the browser
// offers. Every answer goes out as it is, its length told.
TEST_F(FileServerTest, AnswersAreSentUncompressedWhateverEncodingTheBrowserAccepts) {
  for (const std::string path : {"/", "/app.js", "/style.CSS", "/settings.json", "/missing.js", "/a/../b"}) {
    SCOPED_TRACE(path);
    Reply plain = get(port_, path);
    Reply offered = rawRequest(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                          "\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(offered.status, plain.status);
    EXPECT_EQ(offered.header("Content-Encoding"), "");
    EXPECT_EQ(offered.body, plain.body);
    EXPECT_EQ(offered.header("Content-Length"), std::to_string(plain.body.size()));
    EXPECT_EQ(offered.header("Content-Type"), plain.header("Content-Type"));
  }
}

TEST_F(FileServerTest, ServesArchiveEntries) {
  EXPECT_EQ(server_->address(), "127.0.0.1:" + std::to_string(port_));
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", kIndex, "text/html; charset=utf-8"},
      {"/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/style.CSS", "body{}", "text/css; charset=utf-8"},
      {"/static/page.html", "<p>page</p>", "text/html; charset=utf-8"},
      {"/static%2Fpage.html", "<p>page</p>", "text/html; charset=utf-8"},
      {"/data.bin", std::string("\x01\x02"), "application/octet-stream"},
      {"/" + std::string(kUpdaterEntry), kUpdater, "application/octet-stream"},
  };
  // Whatever encodings the client takes, as the window's browser asks: the entry goes as it is,
  // since compressing it would cost the page's load far more than the loopback saves.
  for (const std::string accepts : {"", "Accept-Encoding: gzip, deflate, br, zstd\r\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (accepts.empty() ? "" : " accepting compressed answers"));
      Reply r = get(port_, c.path, "", "GET", accepts);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), c.type);
      EXPECT_EQ(r.header("Content-Encoding"), "");
    }
  }
  Reply head = get(port_, "/", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// The page's settings come from the settings as they are at each request, whatever the archive
// holds, and are never cached.
TEST_F(FileServerTest, PageSettingsFollowTheCurrentSettings) {
  Json saved = *settings::current();
  for (const char* site : {"https://accounts.one.test", "https://accounts.two.test"}) {
    SCOPED_TRACE(site);
    settings::replace(settings::merged(
        Json{{"account_site_url", site}, {"support_url", "https://help.test"}, {"avatar_url", "http://faces.test"}}));
    Reply r = get(port_, "/settings.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(
        Json::parse(r.body, nullptr, false),
        (Json{{"accountSiteUrl", site}, {"supportUrl", "https://help.test"}, {"avatarUrl", "http://faces.test"}}));
  }
  settings::replace(saved);
  EXPECT_EQ(Json::parse(get(port_, "/settings.json").body, nullptr, false)["supportUrl"],
            "https://support.tessor.invalid");
  // Only for the server's own address, as every entry.
  EXPECT_EQ(get(port_, "/settings.json", "rebound.test:" + std::to_string(port_)).status, 403);
}

TEST_F(FileServerTest, IndexHtmlRedirectsToTheRoot) {
  Reply r = get(port_, "/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/");
}

TEST_F(FileServerTest, RefusesPathsOutsideTheArchive) {
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/../index.html", 400}, {"/static/../index.html", 400}, {"/%2e%2e/index.html", 400},
      {"/static/..", 400},     {"//index.html", 400},          {"/static//page.html", 400},
      {"/static/", 400},       {"/static\\page.html", 400},    {"/static%5cpage.html", 400},
      {"/%00", 400},           {"/missing.html", 404},         {"/static", 404},
      {"/link", 404},          {"/STATIC/page.html", 404},     {"/./index.html", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get(port_, c.path).status, c.status);
  }
}

// A page of another site, reached through a name that was rebound to 127.0.0.1, sends its own
// host name: it gets nothing.
TEST_F(FileServerTest, AnswersOnlyRequestsForItsOwnAddress) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: LocalHost:" + port + "\r\nConnection: close\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\nConnection: close\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1" + port + "\r\nConnection: close\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
      {"GET /index.html HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Reply r = rawRequest(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("doctype")));
    }
  }
}

// The kernel's table of TCP sockets shows the listener bound to 127.0.0.1 alone.
TEST_F(FileServerTest, ListensOnTheLoopbackAddressOnly) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port_);
  std::vector<std::string> listeners;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex) listeners.push_back(local);
  }
  EXPECT_THAT(listeners, ::testing::ElementsAre(std::string("0100007F:") + portHex));
}

TEST_F(FileServerTest, ConcurrentClientsAllGetTheirFiles) {
  // cpp-httplib makes its request-line regex once, on a worker's first request, behind a guard
  // whose fast path is inline in the uninstrumented library; one request answered first makes
  // that first use happen-before the concurrent ones under ThreadSanitizer.
  ASSERT_EQ(get(port_, "/").status, 200);
  std::vector<std::thread> clients;
  std::vector<int> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) {
        Reply r = get(port_, i % 2 ? "/" : "/" + std::string(kUpdaterEntry));
        if (r.status == 200 && r.body == (i % 2 ? kIndex : kUpdater)) ++ok[i];
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_THAT(ok, ::testing::Each(5));
}

// Silent connections and requests that stop halfway wait without holding a worker: the page's
// requests are answered beside them, not after they are given up.
TEST(FileServerIdleTest, AnswersWhileManyConnectionsSitIdle) {
  testArchive();
  // Limits far beyond the test, so that every connection below is still waiting at the end.
  auto s = runFileServer("test", {.idle = 10min, .request = 10min});
  ASSERT_TRUE(s.ok()) << s.error().message();
  const int port = (*s)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 72; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i >= 64) {
      ASSERT_TRUE(idle.back()->send(i % 2 ? "GET /settings.json HTTP/1.1\r\n" + host : "GET /index.h"));
    }
  }
  // rawRequest's receive bound is the generous limit on each wait.
  Reply settings = get(port, "/settings.json");
  EXPECT_EQ(settings.status, 200);
  EXPECT_TRUE(Json::parse(settings.body, nullptr, false).contains("accountSiteUrl")) << settings.body;
  Reply index = get(port, "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(get(port, "/").body, kIndex);
  int open = 0;
  for (auto& c : idle) open += c->stillOpen();
  EXPECT_EQ(open, 72);
}

TEST(FileServerIdleTest, ClosesConnectionsThatSitIdleOrStall) {
  testArchive();
  auto s = runFileServer("test", {.idle = 200ms, .request = 300ms});
  ASSERT_TRUE(s.ok()) << s.error().message();
  const int port = (*s)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string answered = "GET /app.js HTTP/1.1\r\n" + host + "\r\n";  // kept alive after its answer
  struct Case {
    const char* name;
    std::string sent;
    bool drip;  // one more header byte each time the connection is still open
    int answers;
  } cases[] = {
      {"never sends anything", "", false, 0},
      {"sends an unfinished request", "GET /app.js HTTP/1.1\r\n" + host, false, 0},
      {"keeps a request coming a byte at a time", "GET /app.js HTTP/1.1\r\n" + host + "X-Drip: ", true, 0},
      {"stays after its answer", answered, false, 1},
      {"asks more than a connection may carry", answered + answered + answered + answered + answered + answered, false,
       5},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected()) << c.name;
    ASSERT_TRUE(conn.send(c.sent)) << c.name;
    EXPECT_TRUE(conn.closedWhileDripping(c.drip, 30s)) << c.name;
    EXPECT_EQ(conn.timesReceived("HTTP/1.1 200"), static_cast<size_t>(c.answers)) << c.name << ": " << conn.received();
  }
  // It still serves.
  EXPECT_EQ(get(port, "/").body, kIndex);
}

TEST_F(FileServerTest, ShutdownStopsListeningAndJoins) {
  ASSERT_EQ(get(port_, "/").status, 200);
  server_->shutdown();
  EXPECT_EQ(get(port_, "/").status, -ECONNREFUSED);
  server_->shutdown();  // a second time is nothing
}

TEST(FileServerStartTest, ShutdownRightAfterStart) {
  testArchive();
  auto s = runFileServer("test");
  ASSERT_TRUE(s.ok());
  (*s)->shutdown();
  s->reset();
}

TEST(FileServerStartTest, UnknownNamespacesAndSecondRegistrations) {
  auto s = runFileServer("nobody-registered-this");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "zip file system \"nobody-registered-this\" is not registered");
  testArchive();
  EXPECT_FALSE(registerZipFs("test", "other bytes").ok());
  EXPECT_FALSE(registerZipFs("default", "other bytes").ok());

  static const std::string damaged = "PK\x03\x04 not really";
  static const bool registered = registerZipFs("damaged", damaged).ok();
  ASSERT_TRUE(registered);
  auto d = runFileServer("damaged");
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().message(), HasSubstr("damaged or truncated archive"));
}

// The program's own archive: the web UI's start page, served by the default server.
TEST(FileServerStartTest, TheDefaultArchiveHoldsTheWebUi) {
  auto fs = openZipFs("default");
  ASSERT_TRUE(fs.ok()) << fs.error().message();
  const std::string source = [] {
    std::ifstream in(std::string(TESSOR_SOURCE_DIR) + "/app/webui/index.html", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_NE((*fs)->find("index.html"), nullptr);
  auto server = runFileServer();
  ASSERT_TRUE(server.ok());
  Reply r = get((*server)->port(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, source);
}

// The page's policy names the sources of the settings it is given, and nothing a setting holds
// can add a directive or a source.
TEST(PagePolicyTest, NamesTheGivenOriginsOnly) {
  auto policy = [](const std::string& img, const std::string& connect) {
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'" + img +
           "; font-src 'self'; manifest-src 'self'; connect-src 'self'" + connect +
           " http://127.0.0.1:* ws: wss:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  };
  struct Case {
    std::string site, avatar;
    std::string img, connect;  // the sources added to 'self'
  };
  const std::vector<Case> cases = {
      {"https://accounts.tessor.test", "http://avatar.tessor.test", " http://avatar.tessor.test",
       " https://accounts.tessor.test"},
      {"https://127.0.0.1:41000", "http://127.0.0.1:41001", " http://127.0.0.1:41001", " https://127.0.0.1:41000"},
      {"HTTPS://Accounts.Tessor.Test:443/path/?q=1#f", "http://u:p@faces.test:80/", " http://faces.test",
       " https://accounts.tessor.test"},
      {"https://[::1]:8443", "http://xn--bcher-kva.test:8080", " http://xn--bcher-kva.test:8080",
       " https://[::1]:8443"},
      {"", "", "", ""},
      {"https://a.test; script-src *", "http://b.test 'unsafe-inline'", "", ""},
      {"https://a.test'", "http://b.test,c.test", "", ""},
      {"javascript:alert(1)", "data:image/png", "", ""},
      {"wss://a.test", "ftp://b.test", "", ""},
      {"https://a.test:", "http://b.test:99999999", "", ""},
      {"accounts.tessor.test", "//avatar.tessor.test", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site + " | " + c.avatar);
    EXPECT_EQ(pagePolicy(c.site, c.avatar), policy(c.img, c.connect));
  }
}

// Pages carry the policy of the settings current at their request; other entries do not.
TEST_F(FileServerTest, PagesCarryThePolicyOfTheCurrentSettings) {
  Json saved = *settings::current();
  const std::string policy =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' http://127.0.0.1:41001; "
      "font-src 'self'; manifest-src 'self'; connect-src 'self' https://127.0.0.1:41000 http://127.0.0.1:* ws: wss:; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  settings::replace(settings::merged(
      Json{{"account_site_url", "https://127.0.0.1:41000"}, {"avatar_url", "http://127.0.0.1:41001"}}));
  struct Case {
    std::string path, method;
    bool page;
  };
  const std::vector<Case> cases = {
      {"/", "GET", true},
      {"/", "HEAD", true},
      {"/static/page.html", "GET", true},
      {"/app.js", "GET", false},
      {"/settings.json", "GET", false},
      {"/missing.html", "GET", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = get(port_, c.path, "", c.method);
    EXPECT_EQ(r.header("Content-Security-Policy"), c.page ? policy : "");
  }
  settings::replace(saved);
  EXPECT_EQ(get(port_, "/").header("Content-Security-Policy"),
            pagePolicy(saved.value("account_site_url", ""), saved.value("avatar_url", "")));
}

TEST(ContentTypeTest, ByExtension) {
  EXPECT_EQ(contentTypeFor("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(contentTypeFor("x.js.map"), "application/json");
  EXPECT_EQ(contentTypeFor("dir.png/file"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("updater"), "application/octet-stream");
}

}  // namespace
}  // namespace tessor::app
