#pragma once
// A stand-in for Electron's side of the bridge in tests: a real TCP connection to the bridge on
// 127.0.0.1 that sends and reads lines. Reads are bounded, so a missing line fails its test
// instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "ostrel/ostrel.h"
#include "ostrel/wire.h"
#include "testing/bounds.h"

namespace tessor::ostrel::testing {

inline const std::chrono::milliseconds kLineBound = tessor::testing::bound(std::chrono::seconds(20));
// How long a command waits for its answer in tests on a connected bridge: far more than a peer
// that answers needs, and short enough that a wait whose answer never comes (a command waiting
// for the wrong name) fails its test quickly instead of passing after the bridge's own bound.
inline constexpr std::chrono::seconds kAnswerBound{5};

// A logger at debug level whose lines the test reads back.
class RecordingLog {
 public:
  RecordingLog() : fd_(::memfd_create("ostrel-test-log", MFD_CLOEXEC)) { logger.setSinks({fd_.get()}); }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd_.get(), buf, sizeof buf, at)) > 0; at += n) out.append(buf, size_t(n));
    return out;
  }

 private:
  platform::UniqueFd fd_;

 public:
  log::Logger logger{log::Level::Debug};
};

class TestPeer {
 public:
  // Connects to "127.0.0.1:port"; nothing when the connection fails.
  static std::unique_ptr<TestPeer> connect(const std::string& address) {
    auto colon = address.rfind(':');
    int port = std::stoi(address.substr(colon + 1));
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    return std::unique_ptr<TestPeer>(new TestPeer(std::move(fd)));
  }

  bool sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(socket_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool sendLine(const std::string& line) { return sendRaw(line + "\n"); }
  bool send(const Json& event) { return sendLine(dumpJson(event)); }
  bool sendToken(const std::string& token) {
    return send(Json{{"name", "app.peer.token"}, {"targetID", "app"}, {"token", token}});
  }
  bool sendReady() {
    return send(Json{{"name", "app.event.ready"}, {"targetID", "app"}, {"supported", {{"notification", true}}}});
  }

  // The next line, or nothing when the stream ended or the bound passed.
  std::optional<std::string> readLine(std::chrono::milliseconds bound = kLineBound) {
    std::string line;
    int err = 0;
    if (closed_) return std::nullopt;
    if (reader_.next(line, err, std::chrono::steady_clock::now() + bound) != LineReader::Got::Line) return std::nullopt;
    return line;
  }
  // Whether the bridge closed the connection (the stream ends within the bound).
  bool endsWithin(std::chrono::milliseconds bound = kLineBound) {
    std::string line;
    int err = 0;
    if (closed_) return true;
    for (;;) {
      auto got = reader_.next(line, err, std::chrono::steady_clock::now() + bound);
      if (got == LineReader::Got::Line) continue;
      return got == LineReader::Got::End || got == LineReader::Got::Failed;
    }
  }
  void shutdown() {
    if (!closed_) socket_->shutdown();
  }
  // Ends the connection with a reset instead of an orderly close. The reader lets the socket go
  // too, so it is closed here and now.
  void reset() {
    linger l{1, 0};
    ::setsockopt(socket_->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closed_ = true;
    reader_ = LineReader(nullptr);
    socket_.reset();
  }

 private:
  explicit TestPeer(platform::UniqueFd fd) : socket_(std::make_shared<Socket>(std::move(fd))), reader_(socket_) {}
  std::shared_ptr<Socket> socket_;
  LineReader reader_;
  bool closed_ = false;
};

// The token a started process would read: from the descriptor that the command's
// OSTREL_PEER_TOKEN_FD names among those it hands over (3 is the first), up to the line feed.
inline std::string tokenOf(const ElectronCommand& command) {
  const std::string name = "OSTREL_PEER_TOKEN_FD=";
  for (const auto& e : command.env) {
    if (e.rfind(name, 0) != 0) continue;
    size_t index = std::stoul(e.substr(name.size())) - 3;
    if (index >= command.inherit.size()) return {};
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(command.inherit[index], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text.substr(0, text.find('\n'));
  }
  return {};
}

// An executer that starts no process: it connects a test peer as Electron would, with the address
// and the token of the command, and reports ready.
struct PeerExecuter {
  std::unique_ptr<TestPeer>* peer;
  bool identify = true;
  bool ready = true;
  Status operator()(Ostrel&, const ElectronCommand& command) const {
    *peer = TestPeer::connect(command.args.at(1));
    if (!*peer) return Error("test peer could not connect");
    std::string token = tokenOf(command);
    if (identify) (*peer)->sendToken(token);
    if (ready) (*peer)->sendReady();
    return Status::Ok();
  }
};

class NoProvisioner : public Provisioner {
 public:
  Status Provision(const Context&, const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, const Paths&) override {
    return Status::Ok();
  }
};

inline PathsMaker fixedPaths(Paths paths) {
  return [paths](const std::string&, const std::string&, const Options&) -> Result<Paths> { return paths; };
}

// A bridge started with a test peer in place of Electron.
struct Connected {
  std::unique_ptr<RecordingLog> log = std::make_unique<RecordingLog>();  // outlives the bridge
  std::unique_ptr<Ostrel> bridge;
  std::unique_ptr<TestPeer> peer;
  // The waits that ended at the answer bound instead of by their answer, as the bridge logs them.
  std::vector<std::string> unanswered() const {
    std::vector<std::string> out;
    const std::string text = log->text();
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.find("msg=\"No ") != std::string::npos && line.find(", moving on\"") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }
};

// Commands wait kAnswerBound for their answers unless the options name a bound.
inline Connected startConnected(Options options = {}) {
  Connected c;
  if (options.answerTimeout.count() == 0) options.answerTimeout = kAnswerBound;
  auto made = Ostrel::New(std::move(options), fixedPaths(Paths{}), c.log->logger);
  c.bridge = std::move(made.first);
  c.bridge->SetProvisioner(std::make_shared<NoProvisioner>());
  c.bridge->SetExecuter(PeerExecuter{&c.peer});
  Status s = c.bridge->Start();
  if (!s.ok()) c.peer.reset();
  return c;
}

}  // namespace tessor::ostrel::testing
