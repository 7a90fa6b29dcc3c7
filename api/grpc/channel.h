#pragma once
// A unary gRPC client over HTTP/2 and TLS. One channel keeps one multiplexed connection to its
// server, shared by every caller, driven by one I/O thread; calls wait for their own reply only.
// libcurl makes the TLS connection; the HTTP/2 streams on it are the channel's own (nghttp2).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/context.h"

namespace tessor::grpc {

// Replies larger than this (after decompression) fail with ResourceExhausted.
inline constexpr size_t kMaxReceiveMessageSize = 20480000;

struct CallOptions {
  // The message compressor for requests: "s2", or empty for none. Replies may use any
  // compressor the channel knows ("s2") or none, whatever this says.
  std::string compressor = "s2";
  size_t maxReceiveMessageSize = kMaxReceiveMessageSize;
};

// What the typed service clients call; tests can stand in for it.
class Channel {
 public:
  virtual ~Channel() = default;
  // One unary call of `method` ("/settings.v1.Service/List") with the serialized request; gives
  // the serialized reply, or a status error ("rpc error: code = ... desc = ..."). The context
  // gives the deadline, cancellation and outgoing metadata (see metadata.h).
  virtual Result<std::string> invoke(const Context& ctx, std::string_view method, std::string_view request) = 0;
};

struct DialOptions {
  std::string address;  // "host:port"
  // PEM certificates: the only roots the connection trusts.
  std::string caPem;
  CallOptions defaults;
  std::chrono::milliseconds connectTimeout{10000};
};

class Http2Channel final : public Channel {
 public:
  // Sets the channel up without connecting: the connection is made by the first call, and made
  // again by a later call after it broke. Fails only on a malformed address or no resources.
  static Result<std::shared_ptr<Http2Channel>> Dial(DialOptions options);
  ~Http2Channel() override;
  Http2Channel(const Http2Channel&) = delete;
  Http2Channel& operator=(const Http2Channel&) = delete;

  Result<std::string> invoke(const Context& ctx, std::string_view method, std::string_view request) override;
  Result<std::string> invoke(const Context& ctx, std::string_view method, std::string_view request,
                             const CallOptions& options);

  const std::string& address() const;

  struct Impl;

 private:
  explicit Http2Channel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessor::grpc
