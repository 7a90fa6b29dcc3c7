#pragma once
// A TCP listener on 127.0.0.1 that takes connections and never sends a byte: a peer whose TLS
// handshake never ends. The kernel completes connections to it whether or not they are taken.

#include <chrono>
#include <string>
#include <vector>

namespace tessor::testing {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // "127.0.0.1:PORT"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Takes a connection that arrives within `bound`; it stays open, unanswered.
  bool acceptWithin(std::chrono::milliseconds bound);
  // Whether the last connection taken has sent bytes (a TLS client its hello) within `bound`.
  bool bytesWithin(std::chrono::milliseconds bound) const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace tessor::testing
