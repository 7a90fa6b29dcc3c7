/*
 * A loopback WebSocket server for the subscription channel: acceptLoop gives each connection a
 * thread running serve, which completes the opening handshake, unmasks client frames and hands
 * each text message to handleText. issueToken maps a token to an email; an "auth token" message
 * binds that email to its connection, "get account" is answered with the setStatus value, and push
 * writes text to every live connection of an email. mu_ guards the maps, live_ and received_, and
 * cv_ is notified when a message is handled or a connection leaves. stop signals the eventfd,
 * joins the acceptor, shuts live sockets down and joins the connection threads, in that order.
 */
#include "testing/subscription_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "lib/json.h"
#include "lib/strings.h"
#include "testing/bounds.h"

namespace tessor::testing {

namespace {

constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxHead = 8192;
constexpr std::chrono::seconds kHandshakeBound{10};

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Strips trailing blanks first, then skips leading ones; an all-blank string gives an empty one.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b);
}

}  // namespace

// The value of Sec-WebSocket-Accept for a client's key.
std::string webSocketAccept(const std::string& key) {
  std::string text = key + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return strings::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

struct SubscriptionServer::Connection {
  platform::UniqueFd fd;
  // The server's eventfd, shared by every connection and polled beside the socket, so stop can
  // interrupt a blocked read.
  int wake = -1;
  std::string buffer;  // read and not yet taken
  std::mutex writeMu;
  bool closing = false;  // guarded by writeMu
  std::string email;     // guarded by the server's mu_

  // Waits for bytes up to the deadline (none: no deadline); false at the end, a failure or stop.
  bool fill(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(left.count());
      }
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      // A timeout, an error or a signalled wake descriptor returns false even when socket bytes
      // are pending; nothing in this file reads the eventfd, so once signalled it ends every later
      // wait too.
      if (n <= 0 || fds[1].revents) return false;
      char buf[16384];
      ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      // Zero is the peer's end of stream.
      if (got <= 0) return false;
      buffer.append(buf, static_cast<size_t>(got));
      // One recv per call; callers loop until enough is buffered.
      return true;
    }
  }
  bool take(size_t n, std::string& out) {
    while (buffer.size() < n) {
      // Waits with no deadline, so only data, end of stream, an error or stop ends it.
      if (!fill(std::nullopt)) return false;
    }
    out = buffer.substr(0, n);
    buffer.erase(0, n);
    return true;
  }
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One unmasked frame, as a server sends them.
  bool sendFrame(uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    // For example, a 200-byte payload gets 126 then 0x00 0xC8, and a 70000-byte one gets 127 then
    // eight big-endian length bytes.
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
    }
    frame.append(payload);
    // Under writeMu, frames from push and from this connection's thread never interleave and none
    // follow a close frame; push counts such a refusal as not sent.
    std::lock_guard lock(writeMu);
    if (closing) return false;
    if (opcode == kClose) closing = true;
    return sendAll(frame);
  }
  void close(uint16_t code) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    // Shutting both directions down right after the close frame makes this connection's blocked
    // reads and the peer see the end.
    sendFrame(kClose, payload);
    ::shutdown(fd.get(), SHUT_RDWR);
  }
};

SubscriptionServer::SubscriptionServer() = default;

SubscriptionServer::~SubscriptionServer() { stop(); }

void SubscriptionServer::start() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test subscription server could not listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  listener_ = std::move(fd);
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  acceptor_ = Task("ws-accept", [this] { acceptLoop(); });
}

void SubscriptionServer::stop() {
  // Only the first call does anything, so the destructor's call after an explicit stop is a no-op.
  if (stopping_.exchange(true)) return;
  if (wake_) {
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
  }
  // The acceptor is joined before the live sockets are shut down, so no connection can join live_
  // after the sweep and miss it.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutdown rather than close wakes each thread blocked in recv or send, while the descriptor
    // stays with its Connection.
    for (auto& c : live_) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  connections_.joinAll();
}

std::string SubscriptionServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/subscription"; }

std::string SubscriptionServer::issueToken(const std::string& email) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::lock_guard lock(mu_);
  // The counter prefix keeps tokens distinct; the rest is the 16 random bytes as 32 lowercase hex
  // digits after "wsc-1-" and so on.
  std::string token = "wsc-" + std::to_string(++counter_) + "-";
  for (unsigned char b : raw) token += "0123456789abcdef"[b >> 4], token += "0123456789abcdef"[b & 15];
  tokens_[token] = email;
  return token;
}

void SubscriptionServer::setStatus(const std::string& email, const std::string& status) {
  std::lock_guard lock(mu_);
  statuses_[email] = status;
}

int SubscriptionServer::push(const std::string& email, const std::string& text) {
  std::vector<std::shared_ptr<Connection>> to;
  {
    // Matching connections are copied under mu_ and written to after it is released, so a slow
    // send does not hold up handlers or waits that need mu_.
    std::lock_guard lock(mu_);
    for (auto& c : live_) {
      if (c->email == email) to.push_back(c);
    }
  }
  int sent = 0;
  for (auto& c : to) sent += c->sendFrame(kText, text) ? 1 : 0;
  return sent;
}

bool SubscriptionServer::waitForClient(const std::string& email, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] {
    return std::any_of(live_.begin(), live_.end(), [&](const auto& c) { return c->email == email; });
  });
}

std::vector<SubscriptionServer::Received> SubscriptionServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool SubscriptionServer::waitForReceived(const std::string& text, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] {
    return std::any_of(received_.begin(), received_.end(), [&](const Received& r) { return r.text == text; });
  });
}

void SubscriptionServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR, or a signal on the wake descriptor, ends the loop; a failed
    // accept only skips that connection.
    if (n < 0 || fds[1].revents) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Connection>();
    c->fd.reset(fd);
    c->wake = wake_.get();
    {
      std::lock_guard lock(mu_);
      // Registered before its thread starts, so stop's shutdown sweep reaches it even before serve
      // runs.
      live_.push_back(c);
    }
    connections_.start("ws-conn", [this, c] {
      serve(c);
      // Removal notifies cv_ like any other change the waits depend on.
      std::lock_guard lock(mu_);
      live_.erase(std::remove(live_.begin(), live_.end(), c), live_.end());
      cv_.notify_all();
    });
  }
}

void SubscriptionServer::serve(std::shared_ptr<Connection> c) {
  // The opening handshake: a GET of the channel's path asking for the upgrade.
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeBound;
  size_t end;
  while ((end = c->buffer.find("\r\n\r\n")) == std::string::npos) {
    if (c->buffer.size() > kMaxHead || !c->fill(deadline)) return;
  }
  std::string head = c->buffer.substr(0, end);
  c->buffer.erase(0, end + 4);
  std::map<std::string, std::string> headers;
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // Each pass reads the line after the "\r\n" at `at`; names are lowercased and trimmed, values
  // trimmed, and a repeated header keeps its last value.
  for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      headers[strings::asciiLower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    at = next;
  }
  auto refuse = [&](const char* status) {
    c->sendAll(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  if (requestLine.rfind("GET ", 0) != 0) return refuse("405 Method Not Allowed");
  // "GET /subscription HTTP/1.1" gives "/subscription"; any query string makes the target differ
  // and get 404.
  std::string target = requestLine.substr(4, requestLine.find(' ', 4) - 4);
  if (target != "/subscription") return refuse("404 Not Found");
  if (strings::asciiLower(headers["upgrade"]) != "websocket" ||
      strings::asciiLower(headers["connection"]).find("upgrade") == std::string::npos ||
      headers["sec-websocket-version"] != "13" || headers["sec-websocket-key"].empty()) {
    return refuse("400 Bad Request");
  }
  if (!c->sendAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                  webSocketAccept(headers["sec-websocket-key"]) + "\r\n\r\n")) {
    return;
  }

  std::string bytes;
  for (;;) {
    if (!c->take(2, bytes)) return;
    const bool fin = (bytes[0] & 0x80) != 0;
    const uint8_t opcode = bytes[0] & 0x0f;
    const bool masked = (bytes[1] & 0x80) != 0;
    uint64_t len = bytes[1] & 0x7f;
    // For example, a second byte of 0xFE (masked, 126) followed by 0x01 0x00 gives len 256.
    if (len == 126 || len == 127) {
      if (!c->take(len == 126 ? 2 : 8, bytes)) return;
      len = 0;
      for (unsigned char b : bytes) len = (len << 8) | b;
    }
    // A client masks every frame (RFC 6455 5.1).
    if (!masked) return c->close(1002);
    // Checked before the payload is read, so an oversized length is never buffered; 1009 is the
    // message-too-big close code.
    if (len > kMaxFrame) return c->close(1009);
    std::string mask, payload;
    if (!c->take(4, mask) || !c->take(static_cast<size_t>(len), payload)) return;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    switch (opcode) {
      case kText:
        // The channel's commands are short: a fragmented message is none of them.
        if (!fin) return c->close(1009);
        handleText(*c, payload);
        break;
      case kPing:
        c->sendFrame(kPong, payload);
        break;
      case kPong:
        break;
      case kClose:
        // The peer's status code, its first two payload bytes, is echoed, and the connection ends.
        c->sendFrame(kClose, payload.substr(0, 2));
        return;
      case kBinary:
        return c->close(1003);
      default:  // a continuation without a start, or an unknown opcode
        return c->close(1002);
    }
  }
}

void SubscriptionServer::handleText(Connection& c, const std::string& text) {
  std::string email, status;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // Recorded under the email the connection had before this message, so an "auth token" line is
    // stored with the earlier one, empty on a new connection.
    received_.push_back({c.email, text});
    if (text.rfind("auth token ", 0) == 0) {
      auto it = tokens_.find(text.substr(11));
      if (it == tokens_.end()) {
        refused = true;
      } else {
        // A later valid token replaces the email; an unknown one closes the connection with
        // policy-violation code 1008 below.
        c.email = it->second;
      }
    } else if (text == "get account") {
      // An unauthenticated request is refused; email stays empty, so no answer is sent before the
      // close.
      if (c.email.empty()) refused = true;
      auto s = statuses_.find(c.email);
      // An email with no setStatus call reads as "free".
      status = s == statuses_.end() ? "free" : s->second;
      email = c.email;
    }
    // Every message notifies, so waitForReceived wakes, and waitForClient does too once an auth
    // has set an email.
    cv_.notify_all();
  }
  if (refused) return c.close(1008);
  if (!email.empty()) {
    c.sendFrame(kText, dumpJson(Json{{"cmd", "account"}, {"result", {{"subscription", {{"status", status}}}}}}));
  }
}

}  // namespace tessor::testing
