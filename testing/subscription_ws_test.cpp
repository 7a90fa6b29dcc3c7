// The account site's additions for the page (CORS on the sign-in POST, the subscription
// channel's address) and the channel's WebSocket stand-in, over real sockets.

#include "testing/subscription_ws.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "lib/json.h"
#include "testing/account_site.h"
#include "testing/files.h"
#include "testing/pki.h"

namespace tessor::testing {
namespace {

// A WebSocket client over a blocking socket with a receive bound, so that a missing frame fails
// the test instead of hanging it.
class WsClient {
 public:
  // The constructor does not throw when the connection fails; it only records the outcome in
  // connected_, so a refused connection shows up as an empty handshake answer and a failed prefix
  // check.
  explicit WsClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A 20-second receive timeout makes each recv return -1 instead of blocking, and read() and
    // exchange() treat that as the end of the stream.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Closing the socket ends the connection, so a client's connection lasts exactly as long as its
  // scope in the test.
  ~WsClient() { ::close(fd_); }

  bool sendRaw(const std::string& bytes) {
    // MSG_NOSIGNAL makes a send on a connection the server already closed return an error instead
    // of raising SIGPIPE; a short send also counts as failure, because only a full send compares
    // equal.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The handshake's answer head.
  std::string handshake(const std::string& path = "/subscription",
                        const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    // A minimal upgrade request for version 13. The default key is the RFC example, whose accept
    // value the first test checks.
    return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                    "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
  // Sends a request head and reads the answer's.
  std::string exchange(const std::string& request) {
    // An empty head is returned when the client is not connected or the send failed, and no
    // status-prefix check accepts an empty head.
    if (!connected_ || !sendRaw(request)) return {};
    std::string head;
    // Bytes are read one at a time so that nothing past the blank line ending the head is
    // consumed; any frame the server sends right after its answer stays in the socket for next().
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      // A timeout, an error or a closed stream ends the loop, and the caller gets whatever part of
      // the head had arrived.
      if (::recv(fd_, &c, 1, 0) != 1) break;
      head += c;
    }
    return head;
  }
  // Builds one client frame by hand, so a test can also produce frames that break the rules: an
  // unmasked frame (mask false) or a first fragment without FIN (fin false).
  static std::string frame(uint8_t opcode, const std::string& payload, bool mask = true, bool fin = true) {
    std::string f;
    // The first byte holds FIN in its top bit and the opcode in its low four bits; a final text
    // frame gives 0x80 | 1 = 0x81.
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    // The length takes one of three forms: under 126 fits the seven-bit field, up to 0xffff takes
    // the marker 126 and two big-endian bytes, and anything larger takes 127 and eight bytes. A
    // 300-byte payload gives 126, 0x01, 0x2c.
    if (payload.size() < 126) {
      f += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
      f += static_cast<char>(maskBit | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(maskBit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) f.append(key, 4);
    // When masking, the four key bytes follow the length, and payload byte i is XORed with key[i %
    // 4], so the receiver can undo it with the key it finds in the frame.
    for (size_t i = 0; i < payload.size(); ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
  }
  // Opcode 1 is a text frame; sendText always masks and always sets FIN.
  bool sendText(const std::string& text) { return sendRaw(frame(1, text)); }

  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
    // A close frame's payload starts with a two-byte big-endian status code, so bytes 0x03 0xe8
    // give 1000; a shorter payload gives 0, which matches no expected code.
    uint16_t closeCode() const {
      return payload.size() >= 2
                 ? static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]))
                 : 0;
    }
  };
  // The next frame from the server, which never masks; nothing at the end of the stream.
  std::optional<Frame> next() {
    std::string h;
    if (!read(2, h)) return std::nullopt;
    if (h[1] & 0x80) return std::nullopt;  // a masked server frame is a fault
    // The low seven bits of the second byte are either the length itself or the marker 126 or 127
    // for an extended form.
    uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      std::string ext;
      if (!read(len == 126 ? 2 : 8, ext)) return std::nullopt;
      len = 0;
      // The extended length is big-endian, so each byte shifts the total left by eight; for
      // example, the two bytes 0x00 0xc8 read as 200.
      for (unsigned char b : ext) len = (len << 8) | b;
    }
    Frame f;
    // Only the opcode is kept; the FIN and reserved bits are dropped.
    f.opcode = h[0] & 0x0f;
    // A payload cut short by a close or a timeout yields no frame, the same as the end of the
    // stream, and the tests use this to see that the server closed the connection.
    if (!read(static_cast<size_t>(len), f.payload)) return std::nullopt;
    return f;
  }

 private:
  // recv may return fewer bytes than asked, so it is called in a loop; each call asks for at most
  // 4096 bytes and never more than n, which leaves bytes of the next frame in the socket.
  bool read(size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      // A return of 0 means an orderly close and a negative return means an error or the receive
      // timeout; either ends the read as a failure.
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// Each test starts its own server, so ports, tokens, statuses and received lines never carry over
// from one test to the next.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  // A client past the handshake and signed in as the user.
  std::unique_ptr<WsClient> signedIn(const std::string& email) {
    auto c = std::make_unique<WsClient>(server_.port());
    // The helper uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a
    // function that returns a value; after a failed handshake the test goes on and fails at a
    // later check.
    EXPECT_EQ(c->handshake().rfind("HTTP/1.1 101 ", 0), 0u);
    // The auth line is only sent here; the helper returns before the server has authenticated the
    // connection, which is why tests that push to the user call waitForClient first.
    EXPECT_TRUE(c->sendText("auth token " + server_.issueToken(email)));
    return c;
  }
  SubscriptionServer server_;
};

TEST_F(SubscriptionTest, HandshakeAnswersWithTheAcceptOfTheKey) {
  // The example of RFC 6455 1.3.
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The URL is built from the port the system picked when start() ran.
  EXPECT_EQ(server_.url(), "ws://127.0.0.1:" + std::to_string(server_.port()) + "/subscription");
  WsClient c(server_.port());
  std::string head = c.handshake();
  // rfind(prefix, 0) == 0 checks that the head begins with the prefix.
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;

  // Each refused request gets a fresh client, since a client sends one request per socket; the
  // three cases cover a wrong path (404), a plain GET without upgrade headers (400) and a POST
  // (405).
  WsClient elsewhere(server_.port());
  EXPECT_EQ(elsewhere.handshake("/other").rfind("HTTP/1.1 404 ", 0), 0u);
  WsClient plain(server_.port());
  EXPECT_EQ(plain.exchange("GET /subscription HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  WsClient posted(server_.port());
  EXPECT_EQ(posted.exchange("POST /subscription HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
}

// The first user never had setStatus called and must get "free"; the second user checks that a
// status set before sign-in is the one the answer carries.
TEST_F(SubscriptionTest, TheUsersAccountStatusAfterAuthentication) {
  auto free = signedIn("ann@test");
  // No wait is placed between the auth line and the request: both travel in order on one
  // connection, and the test expects an answer here, not a 1008 close.
  ASSERT_TRUE(free->sendText("get account"));
  auto f = free->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 1);
  EXPECT_EQ(f->payload, R"({"cmd":"account","result":{"subscription":{"status":"free"}}})");

  server_.setStatus("bob@test", "active");
  auto active = signedIn("bob@test");
  ASSERT_TRUE(active->sendText("get account"));
  f = active->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Json::parse(f->payload)["result"]["subscription"]["status"], "active");
}

TEST_F(SubscriptionTest, PushedLinesReachTheUsersConnectionsAndTheirAnswersAreKept) {
  auto ann = signedIn("ann@test");
  // The wait is needed because push reaches only authenticated connections, and signedIn returns
  // before the token has been processed.
  ASSERT_TRUE(server_.waitForClient("ann@test"));
  EXPECT_EQ(server_.push("ann@test", "@system get account"), 1);
  // A user without connections gets nothing, so the count is 0.
  EXPECT_EQ(server_.push("nobody@test", "@system get account"), 0);
  auto f = ann->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "@system get account");
  ASSERT_TRUE(ann->sendText("get account"));
  // This waits until the server has recorded the client's line; the reply that follows is read
  // separately.
  EXPECT_TRUE(server_.waitForReceived("get account"));
  auto reply = ann->next();
  ASSERT_TRUE(reply);
  auto got = server_.received();
  ASSERT_FALSE(got.empty());
  // The recorded line carries the user's e-mail because the connection was already authenticated
  // when the line arrived.
  EXPECT_EQ(got.back().email, "ann@test");
}

TEST_F(SubscriptionTest, LongMessagesAreCarriedInTheLongerLengthForms) {
  auto ann = signedIn("ann@test");
  ASSERT_TRUE(server_.waitForClient("ann@test"));
  // A 200-byte message takes the 16-bit extended length and a 70000-byte one, over 0xffff, takes
  // the 64-bit form, so the server's writing is checked in both.
  for (size_t size : {size_t{200}, size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    EXPECT_EQ(server_.push("ann@test", text), 1);
    auto f = ann->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, text);
  }
  // A 300-byte masked message from the client checks the server's reading of the 16-bit form; it
  // stays under kMaxFrame.
  const std::string sent(300, 'y');
  ASSERT_TRUE(ann->sendText(sent));
  EXPECT_TRUE(server_.waitForReceived(sent));
}

TEST_F(SubscriptionTest, PingsAreAnsweredAndACloseIsReturned) {
  auto c = signedIn("ann@test");
  // Opcode 9 is a ping; the answer must be a pong, opcode 10, echoing the same payload.
  ASSERT_TRUE(c->sendRaw(WsClient::frame(9, "are you there")));
  auto f = c->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 10);
  EXPECT_EQ(f->payload, "are you there");
  // A close frame (opcode 8) with status 1000; the server must answer with its own close carrying
  // 1000 and then end the stream, so the third read finds nothing.
  ASSERT_TRUE(c->sendRaw(WsClient::frame(8, std::string("\x03\xe8", 2))));
  f = c->next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 8);
  EXPECT_EQ(f->closeCode(), 1000);
  EXPECT_FALSE(c->next()) << "the connection stayed open after the close";
}

// Whatever breaks the channel's rules ends the connection with a close frame of its code.
TEST_F(SubscriptionTest, RuleBreakersAreClosedWithTheirCode) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t code;
  };
  // Each case is one frame sent right after the handshake, without signing in. The cases are: a
  // bad token or a request before authentication (1008), an unmasked frame (1002), a payload one
  // byte over kMaxFrame, which also takes the 64-bit length form (1009), a first fragment with FIN
  // clear (1009), a binary frame (1003) and a continuation with nothing to continue (1002).
  const Case cases[] = {
      {"a wrong token", WsClient::frame(1, "auth token guessed"), 1008},
      {"a request before authentication", WsClient::frame(1, "get account"), 1008},
      {"an unmasked frame", WsClient::frame(1, "auth token x", false), 1002},
      {"a frame over the bound", WsClient::frame(1, std::string(SubscriptionServer::kMaxFrame + 1, 'a')), 1009},
      {"a fragmented message", WsClient::frame(1, "auth", true, false), 1009},
      {"a binary frame", WsClient::frame(2, "\x01"), 1003},
      {"a continuation without a start", WsClient::frame(0, "x"), 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh client, because each case ends its connection.
    WsClient client(server_.port());
    ASSERT_EQ(client.handshake().rfind("HTTP/1.1 101 ", 0), 0u);
    ASSERT_TRUE(client.sendRaw(c.bytes));
    auto f = client.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->closeCode(), c.code);
    // The second read must find the end of the stream, which shows the server dropped the socket
    // after sending its close frame.
    EXPECT_FALSE(client.next());
  }
}

TEST_F(SubscriptionTest, StopEndsOpenConnections) {
  auto c = signedIn("ann@test");
  ASSERT_TRUE(server_.waitForClient("ann@test"));
  // stop() is called while an authenticated client is still connected; the client's next read must
  // then find no frame.
  server_.stop();
  EXPECT_FALSE(c->next());
}

class AccountSiteForThePage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The channel is started before the site is pointed at it, so its port, and with it url(), is
    // already fixed when the site hands out the address.
    subscription_.start();
    site_.setSubscription(&subscription_);
    site_.addUser("ann@test", "pw", Json{{"email", "ann@test"}});
    site_.start();
    // The test root certificate is written to a file because the HTTPS client takes the path of a
    // CA file.
    roots_ = TestPki::writeFile(dir_.path(), "roots.pem", sharedPki().root().certPem);
  }
  httplib::Result request(const std::string& method, const std::string& path, const httplib::Headers& headers,
                          const std::string& body = {}) {
    // A new TLS client is made for each request and verifies the site's certificate against the
    // test root; the timeouts keep a stuck server from hanging the test.
    httplib::SSLClient client("127.0.0.1", site_.server().port());
    client.set_ca_cert_path(roots_.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(20));
    // Only OPTIONS and POST are told apart; any other method is sent as a GET.
    if (method == "OPTIONS") return client.Options(path, headers);
    if (method == "POST") return client.Post(path, headers, body, "application/json");
    return client.Get(path, headers);
  }
  TempDir dir_{"tessor-site"};
  std::string roots_;
  SubscriptionServer subscription_;
  AccountSite site_{"client", "secret"};
};

// The page on http://127.0.0.1:<port> may post its JSON sign-in; no other origin is let in.
TEST_F(AccountSiteForThePage, CrossOriginSignInIsAllowedForThePagesOriginOnly) {
  // A complete authorize query whose redirect URI is port 9 on the loopback address; each
  // successful sign-in's redirectUri must begin with that URI followed by ?code=.
  const std::string authorize =
      "/oauth/authorize?client_id=client&response_type=code&redirect_uri=http%3A%2F%2F127."
      "0.0.1%3A9%2F&state=s&code_challenge=c&code_challenge_method=S256";
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {{"http://127.0.0.1:43123", true},
                        {"http://127.0.0.1:1", true},
                        {"http://localhost:43123", false},
                        {"https://127.0.0.1:43123", false},
                        {"http://127.0.0.1:43123.evil.test", false},
                        {"http://127.0.0.1:", false},
                        {"null", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto pre = request("OPTIONS", authorize,
                       {{"Origin", c.origin},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type"}});
    ASSERT_TRUE(pre);
    // An allowed preflight gets 204 with its origin echoed back; a refused one gets 403 and no
    // Allow-Origin header, which get_header_value reports as an empty string.
    EXPECT_EQ(pre->status, c.allowed ? 204 : 403);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    if (c.allowed) {
      EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
      EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
    }
    // The POST succeeds for every origin, because CORS only decides whether a browser may read the
    // answer; what differs between the cases is the Allow-Origin header.
    auto post = request("POST", authorize, {{"Origin", c.origin}}, R"({"email":"ann@test","password":"pw"})");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 200);
    EXPECT_EQ(post->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    EXPECT_EQ(Json::parse(post->body).value("redirectUri", "").rfind("http://127.0.0.1:9/?code=", 0), 0u);
  }
  // A sign-in without a password is refused with 401, yet the allowed origin is still echoed so
  // that the page can read the refusal.
  auto wrong = request("POST", authorize, {{"Origin", "http://127.0.0.1:43123"}}, R"({"email":"ann@test"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:43123");
}

TEST_F(AccountSiteForThePage, TheChannelsAddressIsForIssuedAccessTokensOnly) {
  // Both a missing token and a token the site never issued are refused with 401.
  for (const char* path : {"/account/wsc-info", "/account/wsc-info?access_token=at-999"}) {
    SCOPED_TRACE(path);
    auto r = request("GET", path, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  // A token from issueAccessToken is accepted, and the answer names the channel's URL together
  // with a channel token.
  auto r = request("GET", "/account/wsc-info?access_token=" + site_.issueAccessToken("ann@test"), {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Json info = Json::parse(r->body);
  EXPECT_EQ(info["url"], subscription_.url());
  // The token it hands out is the user's on the channel.
  WsClient c(subscription_.port());
  ASSERT_EQ(c.handshake().rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(c.sendText("auth token " + info["token"].get<std::string>()));
  EXPECT_TRUE(subscription_.waitForClient("ann@test"));
}

}  // namespace
}  // namespace tessor::testing
