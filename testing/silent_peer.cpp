/*
 * Listens on a kernel-chosen loopback port and keeps every connection it takes open and unanswered
 * in accepted_ until destruction; acceptWithin and bytesWithin wait for the suite's scaled bound.
 */
#include "testing/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "testing/bounds.h"

namespace tessor::testing {

SilentPeer::SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno is read before close, which could overwrite it.
    std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("silent peer could not listen: " + why);
  }
  port_ = ntohs(a.sin_port);
}

SilentPeer::~SilentPeer() {
  for (int c : accepted_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

bool SilentPeer::acceptWithin(std::chrono::milliseconds bound) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(testing::bound(bound).count())) != 1) return false;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  // Kept open, so the client sees a live peer and not a reset.
  accepted_.push_back(c);
  return true;
}

bool SilentPeer::bytesWithin(std::chrono::milliseconds bound) const {
  if (accepted_.empty()) return false;
  // Only the newest connection is polled and nothing is read, so its bytes stay pending for later
  // calls.
  pollfd p{accepted_.back(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(testing::bound(bound).count())) == 1;
}

}  // namespace tessor::testing
