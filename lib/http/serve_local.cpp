#include "lib/http/serve_local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "base/thread_annotations.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/task.h"
#include "platform/fs.h"

namespace tessor::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

int msUntil(SteadyClock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
}

// One accepted connection. Bytes read past the end of a request stay here for the next one.
struct Connection {
  int fd = -1;
  size_t served = 0;
  std::string pending;
  // When the poller gives up on it: the idle limit while nothing has arrived, the request
  // limit from a request's first byte on.
  SteadyClock::time_point deadline;
};

constexpr size_t kMaxHead = 32 * 1024;
constexpr size_t kMaxBody = 64 * 1024;

enum class Arrival { Partial, Whole, Oversized };

// Whether the bytes hold a whole request (head and body), so that a worker can answer it without
// waiting on the client. Requests whose body cannot be measured in advance (chunked, or held back
// for "100 Continue") count as whole: the worker reads the rest under the request limit.
Arrival arrival(const std::string& buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return buf.size() > kMaxHead ? Arrival::Oversized : Arrival::Partial;
  size_t body = 0;
  size_t pos = buf.find("\r\n");
  while (pos < end) {
    size_t next = buf.find("\r\n", pos + 2);
    std::string line = buf.substr(pos + 2, next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = strings::asciiLower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "transfer-encoding" || name == "expect") return Arrival::Whole;
    if (name == "content-length") {
      if (value.empty() || value.size() > 9 ||
          !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        return Arrival::Whole;  // the router refuses it
      body = std::stoul(value);
    }
  }
  if (body > kMaxBody) return Arrival::Whole;  // the router refuses it
  return buf.size() >= end + 4 + body ? Arrival::Whole : Arrival::Partial;
}

// Set by closeAfterAnswer() when the request this worker is answering must end its connection.
thread_local bool tl_closeAfter = false;

// The socket of one connection as cpp-httplib's request processing sees it: reads wait at most
// until the request's deadline, writes at most one request time each.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, SteadyClock::time_point readDeadline, std::chrono::milliseconds writeBound)
      : c_(c), readDeadline_(readDeadline), writeBound_(writeBound) {}

  bool is_readable() const override { return !c_.pending.empty() || waitFor(POLLIN, readDeadline_); }
  bool is_writable() const override { return waitFor(POLLOUT, SteadyClock::now() + writeBound_); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.pending.empty()) {
      char buf[4096];
      for (;;) {
        if (!waitFor(POLLIN, readDeadline_)) return -1;
        ssize_t n = ::recv(c_.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c_.pending.assign(buf, static_cast<size_t>(n));
          break;
        }
        if (n == 0) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      }
    }
    size_t n = std::min(size, c_.pending.size());
    std::memcpy(ptr, c_.pending.data(), n);
    c_.pending.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    auto until = SteadyClock::now() + writeBound_;
    for (;;) {
      if (!waitFor(POLLOUT, until)) return -1;
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  bool waitFor(short events, SteadyClock::time_point until) const {
    for (;;) {
      pollfd p{c_.fd, events, 0};
      int r = ::poll(&p, 1, msUntil(until));
      if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  Connection& c_;
  SteadyClock::time_point readDeadline_;
  std::chrono::milliseconds writeBound_;
};

// cpp-httplib's request parsing, routing and answer writing, driven on connections of our own.
class Router final : public httplib::Server {
 public:
  bool serveOne(httplib::Stream& strm, bool lastOnConnection, bool& closeConnection) {
    return process_request(strm, lastOnConnection, closeConnection, uncompressed);
  }

 private:
  // Answers go as they are. cpp-httplib compresses whatever a client accepts, brotli at its
  // slowest quality first: over the loopback that costs far more than the bytes it saves (half a
  // second of processor time for the page's script alone, every time the window starts).
  static void uncompressed(httplib::Request& req) { req.headers.erase("Accept-Encoding"); }
};

}  // namespace

std::string originOf(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return {};
  std::string scheme = strings::asciiLower(url.substr(0, sep));
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority =
      strings::asciiLower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return {};
  // A browser leaves the scheme's own port out of an origin.
  const std::string defaultPort = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!defaultPort.empty() && authority.size() > defaultPort.size() &&
      authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
    authority.resize(authority.size() - defaultPort.size());
  return scheme + "://" + authority;
}

struct LocalServer::Impl {
  Options opt;
  Router router;
  int listenFd = -1;
  int port = 0;
  int wake[2] = {-1, -1};

  Mutex mu;
  std::condition_variable workCv;
  bool stopping GUARDED_BY(mu) = false;
  bool started GUARDED_BY(mu) = false;
  std::deque<std::unique_ptr<Connection>> ready GUARDED_BY(mu);     // hold a whole request, waiting for a worker
  std::deque<std::unique_ptr<Connection>> returned GUARDED_BY(mu);  // answered, back to the poller for the next request
  std::set<int> busy GUARDED_BY(mu);                                // being served by a worker

  // Started once by start() and joined by stop(), both on the owner's thread.
  Task poller;
  std::vector<Task> workers;

  ~Impl() {
    for (int fd : {listenFd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  const Limits& limits() const { return opt.limits; }

  void notifyPoller() {
    char b = 1;
    while (::write(wake[1], &b, 1) < 0 && errno == EINTR) {
    }
  }

  static constexpr std::string_view kListenAddress = "tcp 127.0.0.1:0";

  Status bind() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) return platform::errnoError("listen", kListenAddress);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd, SOMAXCONN) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return platform::errnoError("listen", kListenAddress);
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return platform::errnoError("listen", kListenAddress);
    port = ntohs(a.sin_port);
    // The Keep-Alive header the router writes tells the limits that apply here.
    router.set_payload_max_length(kMaxBody);
    router.set_keep_alive_max_count(std::max<size_t>(1, limits().requestsPerConnection));
    router.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits().idle).count()));
    return Status::Ok();
  }

  void start() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (started || stopping) return;
      started = true;
    }
    poller = Task(opt.pollerName, [this] { poll(); });
    for (size_t i = 0; i < std::max<size_t>(1, limits().workers); ++i)
      workers.emplace_back(opt.workerName, [this] { work(); });
  }

  void stop() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      stopping = true;
      // Requests in flight end at their next read or write.
      for (int fd : busy) ::shutdown(fd, SHUT_RDWR);
    }
    workCv.notify_all();
    notifyPoller();
    poller.join();
    for (auto& w : workers) w.join();
    workers.clear();
    {
      // Nobody else is left to take the lock; taking it keeps the queues' rule without exceptions.
      MutexLock lock(mu);
      for (auto* queue : {&ready, &returned})
        for (auto& c : *queue) ::close(c->fd);
      ready.clear();
      returned.clear();
    }
    // Refused from here on, not left waiting in a backlog nobody takes.
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
  }

  void failed(const std::string& why) {
    Error e(why);
    if (opt.failed)
      opt.failed(e);
    else
      log::error("{}: {}", opt.what, why);
  }

  // Accepts connections and reads requests as they arrive; a connection that holds a whole
  // request goes to a worker, one that stays silent or stalls past its limit is closed.
  void poll() {
    std::list<std::unique_ptr<Connection>> waiting;  // oldest first
    SteadyClock::time_point acceptRetry{};
    std::vector<pollfd> fds;
    std::vector<std::list<std::unique_ptr<Connection>>::iterator> at;
    for (;;) {
      {
        MutexLock lock(mu);
        if (stopping) break;
        for (auto& c : returned) {
          c->deadline = SteadyClock::now() + (c->pending.empty() ? limits().idle : limits().request);
          waiting.push_back(std::move(c));
        }
        returned.clear();
      }
      auto now = SteadyClock::now();
      bool accepting = now >= acceptRetry;
      fds.clear();
      at.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
      SteadyClock::time_point next = accepting ? now + std::chrono::hours(1) : acceptRetry;
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        fds.push_back({(*it)->fd, POLLIN, 0});
        at.push_back(it);
        next = std::min(next, (*it)->deadline);
      }
      int r = ::poll(fds.data(), fds.size(), msUntil(next));
      if (r < 0 && errno != EINTR) {
        failed(fmt::format("poll: {}", std::strerror(errno)));
        break;
      }
      if (fds[0].revents) {
        char buf[64];
        while (::read(wake[0], buf, sizeof buf) > 0) {
        }
      }
      std::vector<std::unique_ptr<Connection>> whole;
      now = SteadyClock::now();
      for (size_t i = 2; i < fds.size(); ++i) {
        auto it = at[i - 2];
        Connection& c = **it;
        bool drop = false;
        if (fds[i].revents) {
          bool started = !c.pending.empty();
          bool ended = !readAvailable(c);
          Arrival a = arrival(c.pending);
          if (a == Arrival::Whole) {
            whole.push_back(std::move(*it));
            waiting.erase(it);
            continue;
          }
          drop = ended || a == Arrival::Oversized;
          if (!started && !c.pending.empty()) c.deadline = now + limits().request;
        }
        if (drop || c.deadline <= now) {
          ::close(c.fd);
          waiting.erase(it);
        }
      }
      if (fds[1].revents && !acceptAll(waiting)) acceptRetry = SteadyClock::now() + std::chrono::milliseconds(100);
      if (!whole.empty()) {
        {
          MutexLock lock(mu);
          for (auto& c : whole) ready.push_back(std::move(c));
        }
        workCv.notify_all();
      }
    }
    for (auto& c : waiting) ::close(c->fd);
  }

  // Reads what the connection has ready, without waiting; false once it has ended or failed.
  static bool readAvailable(Connection& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.pending.append(buf, static_cast<size_t>(n));
        if (c.pending.size() > kMaxHead + kMaxBody) return true;  // enough to judge it
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // False when no descriptor is left for the next connection and none could be freed.
  bool acceptAll(std::list<std::unique_ptr<Connection>>& waiting) {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->deadline = SteadyClock::now() + limits().idle;
        waiting.push_back(std::move(c));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // The longest-waiting connection makes room for the new one.
        if (waiting.empty()) return false;
        ::close(waiting.front()->fd);
        waiting.pop_front();
        continue;
      }
      return true;  // EAGAIN: accepted everything there was
    }
  }

  void work() {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        MutexLock lock(mu);
        workCv.wait(lock.native(), [&]() REQUIRES(mu) { return stopping || !ready.empty(); });
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
        busy.insert(c->fd);
      }
      bool keep = serve(*c);
      {
        MutexLock lock(mu);
        busy.erase(c->fd);
        if (keep && !stopping) returned.push_back(std::move(c));
      }
      if (c) ::close(c->fd);
      notifyPoller();
    }
  }

  // Answers the whole requests the connection holds; whether it stays open for more.
  bool serve(Connection& c) {
    do {
      ConnectionStream strm(c, SteadyClock::now() + limits().request, limits().request);
      bool last = ++c.served >= limits().requestsPerConnection;
      bool clientClosed = false;
      tl_closeAfter = false;
      bool ok = router.serveOne(strm, last, clientClosed);
      if (!ok || clientClosed || last || tl_closeAfter) return false;
    } while (arrival(c.pending) == Arrival::Whole);  // a pipelined request is already here
    return true;
  }
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() { impl_->stop(); }

Result<std::unique_ptr<LocalServer>> LocalServer::bind(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  TRY(impl->bind());
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

int LocalServer::port() const { return impl_->port; }
httplib::Server& LocalServer::router() { return impl_->router; }
void LocalServer::start() { impl_->start(); }
void LocalServer::stop() { impl_->stop(); }
void LocalServer::closeAfterAnswer() { tl_closeAfter = true; }

}  // namespace tessor::http
