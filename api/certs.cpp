#include "api/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "lib/strings.h"
#include "lib/task.h"
#include "platform/fs.h"

namespace tessor::api {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Error canceled(std::string_view what) {
  return Error(fmt::format("{}: operation was canceled", what), ErrorDomain::Errno, ECANCELED);
}

// A descriptor that becomes readable once `stop` is requested, so that the fetch's waits on the
// socket wake for the stop as well.
class StopWake {
 public:
  enum class Outcome { Ready, Timeout, Stopped };

  explicit StopWake(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) onStop_.emplace(std::move(stop), Wake{fd_});
  }
  ~StopWake() {
    onStop_.reset();  // returns only once a wake-up running on another thread is done
    if (fd_ >= 0) ::close(fd_);
  }
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  // Waits for `events` on `fd` until the deadline or the stop.
  Outcome wait(int fd, short events, Clock::time_point deadline) const {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
      int n = ::poll(p, fd_ >= 0 ? 2 : 1, msLeft(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (fd_ >= 0 && (p[1].revents & POLLIN)) return Outcome::Stopped;
      return n > 0 ? Outcome::Ready : Outcome::Timeout;
    }
  }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  int fd_;
  std::optional<std::stop_callback<Wake>> onStop_;
};

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::vector<sockaddr_storage> addressesOf(const addrinfo* list) {
  std::vector<sockaddr_storage> addrs;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    addrs.push_back(s);
  }
  return addrs;
}

// One name lookup, run on a task of its own.
struct Lookup {
  Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  std::vector<sockaddr_storage> addrs GUARDED_BY(mu);
};

// Name resolution may outlast any bound the fetch has, and getaddrinfo cannot be interrupted, so
// each lookup runs on a task kept here rather than by the fetch: a fetch that stops waiting at
// its deadline or stop returns at once, and the lookup runs on to its end (the resolver gives up
// by itself). Ended lookups are joined by the next fetch, and any still running when the program
// ends by this registry's end. glibc's asynchronous lookups would spare the task, but their
// helper threads are unknown to the race detector, which then fails outright.
class Lookups {
 public:
  static Lookups& get() {
    static Lookups lookups;
    return lookups;
  }

  std::shared_ptr<Lookup> start(const std::string& host, const std::string& port) {
    auto lookup = std::make_shared<Lookup>();
    tasks_.start("certs-lookup", [lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      std::vector<sockaddr_storage> addrs = addressesOf(res);
      if (res) freeaddrinfo(res);
      MutexLock lock(lookup->mu);
      lookup->rc = rc;
      lookup->addrs = std::move(addrs);
      lookup->done = true;
      lookup->cv.notify_all();
    });
    return lookup;
  }

 private:
  TaskGroup tasks_;
};

Result<std::vector<sockaddr_storage>> resolve(const std::string& host, const std::string& port,
                                              Clock::time_point deadline, std::stop_token stop) {
  {
    // An address literal needs no lookup: it is read at once, with no task.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
      std::vector<sockaddr_storage> addrs = addressesOf(res);
      freeaddrinfo(res);
      if (!addrs.empty()) return addrs;
    }
  }
  std::shared_ptr<Lookup> st = Lookups::get().start(host, port);
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
  {
    MutexLock lock(st->mu);
    if (!st->cv.wait_until(lock, stop, deadline, [&]() REQUIRES(st->mu) { return st->done; })) {
      if (stop.stop_requested()) return canceled(fmt::format("lookup {}", host));
      return Error(fmt::format("lookup {}: i/o timeout", host));
    }
    rc = st->rc;
    addrs = std::move(st->addrs);
  }
  if (rc != 0) return Error(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  if (addrs.empty()) return Error(fmt::format("lookup {}: no such host", host));
  return addrs;
}

Result<platform::UniqueFd> connectTo(const std::string& address, const std::vector<sockaddr_storage>& addrs,
                                     Clock::time_point deadline, const StopWake& wake) {
  std::string last = "no address";
  for (const auto& a : addrs) {
    platform::UniqueFd fd(socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = std::strerror(errno);
      continue;
    }
    socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), len);
    if (rc != 0 && errno == EINPROGRESS) {
      auto waited = wake.wait(fd.get(), POLLOUT, deadline);
      if (waited != StopWake::Outcome::Ready) {
        if (waited == StopWake::Outcome::Stopped) return canceled(fmt::format("dial tcp {}", address));
        return Error(fmt::format("dial tcp {}: i/o timeout", address));
      }
      int err = 0;
      socklen_t elen = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) return fd;
    last = std::strerror(errno);
  }
  return Error(fmt::format("dial tcp {}: connect: {}", address, strings::asciiLower(last)));
}

// Writes to a peer that went away must not end the process: SIGPIPE is held back while the
// fetch runs on this thread and a pending one is dropped afterwards.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

std::string pemOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

int countPemCertificates(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    X509_free(c);
    ++n;
  }
  ERR_clear_error();
  BIO_free(b);
  return n;
}

Result<std::string> fetchCerts(const std::string& address, std::chrono::milliseconds bound, std::stop_token stop) {
  auto deadline = Clock::now() + bound;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return Error(fmt::format("address {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (stop.stop_requested()) return canceled(fmt::format("dial tcp {}", address));
  auto addrs = resolve(host, port, deadline, stop);
  if (!addrs.ok()) return Error::wrap(fmt::format("dial tcp {}", address), addrs.error());
  SigpipeGuard sigpipe;
  StopWake wake(stop);
  ASSIGN_OR_RETURN(platform::UniqueFd fd, connectTo(address, *addrs, deadline, wake));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    return Error("tls: could not create a TLS context: " + sslErrors());
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  in6_addr ip6;
  in_addr ip4;
  bool isIp = inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }

  Error failure;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto waited = wake.wait(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (waited == StopWake::Outcome::Ready) continue;
      failure = waited == StopWake::Outcome::Stopped
                    ? canceled(fmt::format("tls handshake with {}", address))
                    : Error(fmt::format("tls handshake with {}: i/o timeout", address));
      break;
    }
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      failure = Error(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
    } else {
      std::string detail = sslErrors();
      failure = Error(fmt::format("tls handshake with {}: {}", address,
                                  detail.empty() ? std::string("connection closed") : detail));
    }
    break;
  }
  if (!failure.empty()) return failure;

  std::string pem;
  std::vector<std::string> taken;  // signatures of the certificates already written
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl.get());
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    std::string sigBytes =
        sig ? std::string(reinterpret_cast<const char*>(sig->data), static_cast<size_t>(sig->length)) : std::string();
    bool seen = false;
    for (const auto& s : taken) seen = seen || s == sigBytes;
    if (seen) continue;
    taken.push_back(std::move(sigBytes));
    pem += pemOf(cert);
  }
  // Nothing is written on the way out: a failed close does not matter here.
  return pem;
}

}  // namespace tessor::api
