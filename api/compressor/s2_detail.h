#pragma once
// Building blocks of the s2 codec, exposed for its tests and benchmarks: the CRC-32C in both its
// forms, and the block encoders behind Encode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::s2::detail {

// CRC-32C (Castagnoli) of `data`; uses the CPU's crc32 instruction where it has one.
uint32_t crc32c(std::string_view data);
// The table-driven form, the fallback on CPUs without the instruction.
uint32_t crc32cPortable(std::string_view data);
// True when crc32c runs on the CPU's crc32 instruction.
bool crc32cHardware();
// The checksum a chunk carries: CRC-32C rotated right by 15 bits plus 0xa282ead8.
uint32_t maskedCrc(std::string_view data);

enum class BlockCoder {
  kDefault,   // libsnappy where the build found it, else kPortable
  kPortable,  // our own greedy block encoder
};

// A whole stream as Encode writes it, with the chosen block encoder.
std::string encodeStream(std::string_view data, BlockCoder coder);

// Decodes one bare block (length varint, then literals and copies), as a chunk carries it.
Result<std::string> decodeBlock(std::string_view block, size_t maxOutput);

// Snappy-compatible block (varint length, literals and copies) of `src`.
std::string encodeBlockPortable(std::string_view src);

}  // namespace tessor::s2::detail
