#pragma once
// What a server sends back on one unary call's stream, taken in as the HTTP/2 session hands it
// over, and the call's outcome once the stream has closed: the reply message, or the status error
// of the server, of the HTTP layer, or of a reply the client cannot accept. No socket here, so
// the decoding can be driven by tests and a fuzzer as it is by the channel.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/grpc/channel.h"
#include "base/result.h"

namespace tessor::grpc {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A server's header and trailer fields of one call, counted as HTTP/2 does (32 bytes a field
// more than its name and value).
inline constexpr size_t kMaxHeaderListSize = 1 << 20;

// The message compressors the channel knows. Only "s2" is registered.
struct Compressor {
  std::string_view name;
  std::string (*compress)(std::string_view);
  Result<std::string> (*decompress)(std::string_view, size_t);
  int tooLargeCode;
};

extern const Compressor kS2;

const Compressor* findCompressor(std::string_view name);

Error deadlineError();

struct Reply {
  size_t maxReceive = kMaxReceiveMessageSize;  // after decompression as well

  int httpStatus = 0;
  bool finalHeaders = false;  // the final (not 1xx) header block arrived; later fields are trailers
  size_t headerBytes = 0;
  Fields headers;
  Fields trailers;
  unsigned char prefix[5] = {0};
  size_t prefixLen = 0;
  size_t payloadLeft = 0;
  bool inPayload = false;
  int messages = 0;
  unsigned char flag = 0;
  std::string payload;
  std::optional<bool> grpcBody;  // decided at the first body bytes
  std::optional<Error> abort;    // we stopped the stream over what the server sent
  bool remoteEnded = false;      // the server ended its side of the stream
  std::optional<uint32_t> resetByServer;
  uint32_t closeCode = 0;

  // A header block starts; an interim 1xx one before the final block is dropped.
  void beginHeaders();
  // One field of the current header block. False once the fields pass kMaxHeaderListSize, and
  // the stream is to be stopped.
  bool takeField(std::string_view name, std::string_view value);
  // The header block is complete.
  void endHeaders();

  // Splits the body into length-prefixed messages as it arrives, so an oversized reply is refused
  // at its prefix instead of being buffered. False once the stream is to be stopped.
  bool takeBody(const uint8_t* data, size_t len);

  bool hasStatus() const;

  // The outcome once the stream has closed: the reply message (moved out) or the status error.
  // `late`: the call's deadline has passed, so a stream that ended without a status ran out of
  // time rather than being reset.
  Result<std::string> finish(bool late);
};

}  // namespace tessor::grpc
