#pragma once
// A bare TCP connection of the test's own to a loopback port, for what an HTTP client would never
// do: stay idle, send half a request or one byte at a time, pipeline requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/bounds.h"

namespace tessor::testing {

class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads what arrives within `bound`; true once the peer has closed the connection.
  bool closedWithin(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the peer to close the connection; with `drip`, one more byte goes each time it is
  // still open after a short wait, as a request that keeps coming a byte at a time. False when it
  // is still open after `giveUp` (scaled by the suite's factor).
  bool closedWhileDripping(bool drip, std::chrono::milliseconds giveUp) {
    const auto until = std::chrono::steady_clock::now() + bound(giveUp);
    while (std::chrono::steady_clock::now() < until) {
      if (closedWithin(drip ? std::chrono::milliseconds(20) : bound(giveUp))) return true;
      if (drip) send("a");
    }
    return false;
  }
  // How many times `text` starts in what has been received.
  size_t timesReceived(std::string_view text) const {
    size_t n = 0;
    for (size_t at = received_.find(text); at != std::string::npos; at = received_.find(text, at + 1)) ++n;
    return n;
  }
  // Still open from the peer's side: nothing to read, no end of stream.
  bool stillOpen() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

}  // namespace tessor::testing
