#pragma once
// gRPC's length-prefixed message: a compressed flag byte, the length as 4 big-endian bytes, and
// the message.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessor::grpc {

inline std::string frameMessage(std::string_view payload, bool compressed) {
  std::string out;
  out.reserve(payload.size() + 5);
  uint32_t n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(compressed ? 1 : 0);
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out.append(payload);
  return out;
}

}  // namespace tessor::grpc
