// libFuzzer target: any input either decodes within the limit or fails cleanly, and whatever
// decodes comes back unchanged through the encoder.
#include <cstdint>
#include <cstdlib>

#include "api/compressor/s2.h"
#include "api/compressor/s2_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = size_t{8} << 20;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The bare block decoder as well: random streams rarely get past the chunk checksums.
  auto block = tessor::s2::detail::decodeBlock(input, 1 << 20);
  if (block.ok() && block->size() > (1 << 20)) std::abort();
  auto decoded = tessor::s2::Decode(input, kLimit);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  if (decoded->size() > kLimit) std::abort();
  auto again = tessor::s2::Decode(tessor::s2::Encode(*decoded), kLimit);
  if (!again.ok() || *again != *decoded) std::abort();
  return 0;
}
