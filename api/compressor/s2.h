#pragma once
// The "s2" message compressor of the service API: the S2 stream format (stream identifier,
// compressed and uncompressed chunks with masked CRC-32C, skippable and padding chunks).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::s2 {

inline constexpr std::string_view kName = "s2";

// Compresses `data` into one S2 stream (never fails).
std::string Encode(std::string_view data);
// Decodes a whole stream (concatenated streams included). Output beyond `maxOutput` bytes is an
// error whose code is kOutputTooLarge.
Result<std::string> Decode(std::string_view stream, size_t maxOutput);

inline constexpr int kOutputTooLarge = 1;

}  // namespace tessor::s2
