// upload_sink: the receiving end of the upload benchmark, in a process of its own so that
// neither side of the comparison shares a CPU budget with it, and in C++ so that it takes bytes
// faster than either side sends them on loopback.
//
//   upload_sink PORT_FILE [CERT_CHAIN KEY]      (with a certificate: TLS)
//
// Takes any POST or PUT body of a known length (keep-alive, and the 100-continue curl asks for)
// into 1 MiB blocks; one hashing thread keeps the byte count and CRC-32 of everything received,
// in the order it arrived, so that the chunks of one file sent one after the other hash as the
// file does. GET /take answers "bytes crc connections" of what came since the last /take (the
// connections it accepted, the /take's own among them), once everything received before it has
// been hashed, and starts over. The port it listens on (127.0.0.1, picked
// by the system) is written to PORT_FILE when it is ready. It serves until it is killed.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = size_t{1} << 20;
constexpr size_t kBlocks = 16;

struct Block {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBlock);
  size_t size = 0;
};

// The blocks waiting to be hashed, in the order they were filled, and the spare ones.
class Hasher {
 public:
  Hasher() {
    for (size_t i = 0; i < kBlocks; ++i) spare_.push_back(std::make_unique<Block>());
    thread_ = std::thread([this] { run(); });
  }

  std::unique_ptr<Block> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !spare_.empty(); });
    auto b = std::move(spare_.front());
    spare_.pop_front();
    b->size = 0;
    return b;
  }

  void hash(std::unique_ptr<Block> b) {
    std::lock_guard lock(mu_);
    full_.push_back(std::move(b));
    cv_.notify_all();
  }

  void accepted() {
    std::lock_guard lock(mu_);
    ++connections_;
  }

  void giveBack(std::unique_ptr<Block> b) {
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(b));
    cv_.notify_all();
  }

  // What was hashed since the last call, once nothing waits to be hashed.
  std::string takeTotals() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_.empty() && !busy_; });
    std::string out = std::to_string(count_) + " " + std::to_string(crc_) + " " + std::to_string(connections_);
    count_ = 0;
    connections_ = 0;
    crc_ = crc32(0, nullptr, 0);
    return out;
  }

 private:
  void run() {
    for (;;) {
      std::unique_ptr<Block> b;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !full_.empty(); });
        b = std::move(full_.front());
        full_.pop_front();
        busy_ = true;
      }
      const uLong crc = crc32(crc_, b->bytes.data(), static_cast<uInt>(b->size));
      std::lock_guard lock(mu_);
      crc_ = crc;
      count_ += b->size;
      busy_ = false;
      spare_.push_back(std::move(b));
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Block>> full_, spare_;
  bool busy_ = false;
  uint64_t count_ = 0;
  uint64_t connections_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
  std::thread thread_;
};

Hasher* hasher;
SSL_CTX* tls;

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  bool handshake() {
    if (!tls) return true;
    ssl_ = SSL_new(tls);
    return ssl_ && SSL_set_fd(ssl_, fd_) == 1 && SSL_accept(ssl_) == 1;
  }

  // Up to n bytes; 0 at the end of the stream or on an error.
  size_t read(void* to, size_t n) {
    if (!pending_.empty()) {
      const size_t k = std::min(n, pending_.size());
      std::memcpy(to, pending_.data(), k);
      pending_.erase(0, k);
      return k;
    }
    for (;;) {
      if (ssl_) {
        const int got = SSL_read(ssl_, to, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        return got > 0 ? static_cast<size_t>(got) : 0;
      }
      const ssize_t got = ::recv(fd_, to, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
  }

  bool write(const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      if (ssl_) {
        const int n = SSL_write(ssl_, s.data() + at, static_cast<int>(s.size() - at));
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      } else {
        const ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
    }
    return true;
  }

  // The next request's head (up to its blank line), the bytes after it kept for the body.
  bool head(std::string& out) {
    out.clear();
    char buf[16384];
    for (;;) {
      if (size_t end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        out = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return true;
      }
      if (pending_.size() > 65536) return false;
      size_t n = 0;
      if (ssl_) {
        const int got = SSL_read(ssl_, buf, sizeof buf);
        n = got > 0 ? static_cast<size_t>(got) : 0;
      } else {
        ssize_t got;
        do got = ::recv(fd_, buf, sizeof buf, 0);
        while (got < 0 && errno == EINTR);
        n = got > 0 ? static_cast<size_t>(got) : 0;
      }
      if (n == 0) return false;
      pending_.append(buf, n);
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A header's value in a request head, or empty.
std::string header(const std::string& head, const std::string& name) {
  const std::string h = lower(head);
  const std::string key = "\r\n" + lower(name) + ":";
  size_t at = h.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  const size_t end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  v.erase(0, v.find_first_not_of(" \t"));
  v.erase(v.find_last_not_of(" \t") + 1);
  return v;
}

std::string answer(int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 411 ? "Length Required" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void serve(int fd) {
  Conn c(fd);
  if (!c.handshake()) return;
  std::string head;
  while (c.head(head)) {
    const std::string method = head.substr(0, head.find(' '));
    if (method == "GET") {
      if (!c.write(answer(200, hasher->takeTotals()))) return;
      continue;
    }
    const std::string length = header(head, "Content-Length");
    if (length.empty() || !header(head, "Transfer-Encoding").empty()) {
      (void)c.write(answer(411, ""));
      return;
    }
    if (lower(header(head, "Expect")) == "100-continue" && !c.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    uint64_t left = std::stoull(length);
    while (left > 0) {
      auto b = hasher->take();
      while (left > 0 && b->size < kBlock) {
        const size_t n =
            c.read(b->bytes.data() + b->size, static_cast<size_t>(std::min<uint64_t>(left, kBlock - b->size)));
        if (n == 0) break;
        b->size += n;
        left -= n;
      }
      const bool ended = left > 0 && b->size < kBlock;
      if (b->size > 0) {
        hasher->hash(std::move(b));
      } else {
        hasher->giveBack(std::move(b));
      }
      if (ended) return;  // the stream ended inside the body
    }
    if (!c.write(answer(200, ""))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: upload_sink PORT_FILE [CERT_CHAIN KEY]\n");
    return 2;
  }
  if (argc == 4) {
    tls = SSL_CTX_new(TLS_server_method());
    if (!tls || SSL_CTX_use_certificate_chain_file(tls, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, argv[3], SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
  hasher = new Hasher;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("upload_sink: listen");
    return 1;
  }
  const std::string portFile = argv[1];
  { std::ofstream(portFile + ".tmp") << ntohs(a.sin_port); }
  if (std::rename((portFile + ".tmp").c_str(), portFile.c_str()) != 0) return 1;
  for (;;) {
    int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("upload_sink: accept");
      return 1;
    }
    hasher->accepted();
    // One thread per connection for the process's life: the benchmark opens a handful.
    std::thread(serve, fd).detach();
  }
}
