/*
 * Drives report::Client and the process-wide report functions against a ReportServer. The tests
 * cover events arriving with their levels, user, release and environment; drops counted for
 * refused, wrongly keyed and untrusted deliveries; a flush and a queue that stay bounded against a
 * peer that never answers; and the process-wide reporter trusting the roots named by
 * SSL_CERT_FILE.
 */
#include "testing/report_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "lib/report/client.h"
#include "lib/report/report.h"
#include "testing/assert.h"

namespace tessor::testing {
namespace {

using report::Client;
using namespace std::chrono_literals;

// Client options for release 0.3.0 in production, trusting `root`; by default the shared test
// root, which issued the server's leaf.
Client::Options trusting(std::string root = sharedPki().root().certPem) {
  Client::Options o;
  o.release = "0.3.0";
  o.environment = "production";
  o.caPem = std::move(root);
  return o;
}

// The EXPECT records a failure with the text but does not end the test.
report::Dsn dsnOf(const std::string& text) {
  auto d = report::parseDsn(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.value();
}

// A TCP port that completes connections into its backlog and never answers on them.
class SilentPort {
 public:
  // Binding port 0 lets the kernel pick a free port, read back with getsockname; listening without
  // ever accepting lets the kernel finish TCP handshakes while the TLS handshake gets no answer.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "could not listen";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ReportClient, EventsReachTheServiceWithTheirKindsAndUser) {
  ReportServer server;
  server.start();
  Client client(dsnOf(server.dsn()), trusting());

  client.captureError(Error::wrap("could not close data file", Error("disk full")));
  // The user goes only on events captured while it is set: the first event comes before it and
  // clearUser removes it before the panic.
  client.setUser({"5f1", "ann@example.test", "203.0.113.7", "Ann Bee"});
  client.captureMessage("hello", report::Level::Warning);
  client.clearUser();
  client.capturePanic("vector::_M_range_check");
  ASSERT_TRUE(client.flush(10s));
  // Flush returned only after the service answered every event.
  auto events = server.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(client.dropped(), 0u);

  EXPECT_EQ(events[0]["level"], "error");
  // The wrapped error's message is the last exception value, joined as "outer: inner".
  EXPECT_EQ(events[0]["exception"]["values"].back()["value"], "could not close data file: disk full");
  EXPECT_FALSE(events[0].contains("user"));
  EXPECT_EQ(events[0]["release"], "0.3.0");
  EXPECT_EQ(events[0]["environment"], "production");
  EXPECT_EQ(events[0]["platform"], "native");

  EXPECT_EQ(events[1]["level"], "warning");
  EXPECT_EQ(events[1]["message"]["formatted"], "hello");
  EXPECT_EQ(events[1]["user"]["email"], "ann@example.test");
  EXPECT_EQ(events[1]["user"]["ip_address"], "203.0.113.7");

  EXPECT_EQ(events[2]["level"], "fatal");
  EXPECT_EQ(events[2]["exception"]["values"][0]["type"], "panic");
  EXPECT_EQ(events[2]["exception"]["values"][0]["value"], "vector::_M_range_check");
  EXPECT_FALSE(events[2].contains("user"));

  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path, "/api/2/store/");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "tessoruploader.report/0.3.0");
    EXPECT_EQ(r.header("Expect"), "");
    // The key travels in the header only, never in the address.
    EXPECT_EQ(r.path.find(server.key()), std::string::npos);
  }
}

TEST(ReportClient, RefusedAndUntrustedEventsAreDroppedNotRetried) {
  ReportServer server;
  server.start();
  {
    Client client(dsnOf(server.dsn()), trusting());
    // The server refuses from here on, at request time; dropped() accumulates over the client's
    // life, so it is still 1 after the accepted event below.
    server.refuseWith(500);
    client.captureMessage("refused");
    ASSERT_TRUE(client.flush(10s));
    EXPECT_EQ(client.dropped(), 1u);
    server.refuseWith(0);
    client.captureMessage("accepted");
    ASSERT_TRUE(client.flush(10s));
    EXPECT_EQ(client.dropped(), 1u);
  }
  {
    // A DSN with another key is refused by the service.
    std::string other = server.dsn();
    // Swapping the 32-character key for another of the same length keeps the DSN well formed, so
    // the 401 comes from the server and not from parsing.
    other.replace(other.find(server.key()), server.key().size(), "ffffffffffffffffffffffffffffffff");
    Client client(dsnOf(other), trusting());
    client.captureMessage("wrong key");
    ASSERT_TRUE(client.flush(10s));
    EXPECT_EQ(client.dropped(), 1u);
  }
  {
    // This root did not issue the server's leaf, so the TLS handshake fails and no request is
    // recorded.
    Client client(dsnOf(server.dsn()), trusting(sharedPki().rogueRoot().certPem));
    client.captureMessage("untrusted");
    ASSERT_TRUE(client.flush(10s));
    EXPECT_EQ(client.dropped(), 1u);
  }
  auto events = server.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "accepted");
  EXPECT_EQ(server.requests().size(), 3u);  // the untrusted one never got past the handshake
}

TEST(ReportClient, FlushIsBoundedAndTheQueueToo) {
  SilentPort silent;
  auto options = trusting();
  // With a queue of 2 and five messages against a peer that never answers, at least two captures
  // find the queue full and the 100 ms flush runs out.
  options.queueLimit = 2;
  auto client = std::make_unique<Client>(
      dsnOf("https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(silent.port()) + "/2"), options);
  for (int i = 0; i < 5; ++i) client->captureMessage("stuck");
  EXPECT_FALSE(client->flush(100ms));
  // One is on the wire, two wait, the rest found the queue full.
  EXPECT_GE(client->dropped(), 2u);
  client.reset();  // stopping cuts the stuck exchange short instead of waiting for the server
}

TEST(ReportClient, ProcessWideReporterTrustsTheConfiguredRoots) {
  namespace fs = std::filesystem;
  ReportServer server;
  server.start();
  std::string dir = (fs::temp_directory_path() / ("tessor-report-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  // The root is written to a per-process temp directory and named through SSL_CERT_FILE before
  // Init, because Init here takes no CA option.
  std::string root = TestPki::writeFile(dir, "root.pem", sharedPki().root().certPem);
  ::setenv("SSL_CERT_FILE", root.c_str(), 1);

  ASSERT_OK(report::Init(server.dsn(), "0.3.0", "production"));
  EXPECT_TRUE(report::Enabled());
  report::SetUser({"u1", "", "", ""});
  report::CaptureError(Error("something failed"));
  EXPECT_TRUE(report::Flush(10s));
  report::Shutdown();
  ::unsetenv("SSL_CERT_FILE");
  fs::remove_all(dir);

  auto events = server.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["user"]["id"], "u1");
  EXPECT_EQ(events[0]["exception"]["values"][0]["value"], "something failed");
}

}  // namespace
}  // namespace tessor::testing
