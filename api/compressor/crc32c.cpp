// CRC-32C of the s2 chunks: the SSE4.2 crc32 instruction where the CPU has it (checked once at run
// time, so the program still runs on CPUs without it), else slicing-by-8 tables.

#include <array>
#include <cstring>

#include "api/compressor/s2_detail.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tessor::s2::detail {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78;  // Castagnoli, reflected

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (size_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
  return t;
}

constexpr Tables kTables = makeTables();

uint32_t updatePortable(uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^ kTables[4][lo >> 24] ^
          kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^ kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xff];
  return crc;
}

// The crc32 instruction has a latency of three cycles and a throughput of one, so a single chain
// of them runs at a third of the speed the unit allows. Long inputs are cut into strides of three
// lanes whose CRCs run side by side and are then joined: the register after lane A, run on over
// len(B) zero bytes, xor the CRC of B from a zero register, is the register after A and B. Running
// a register on over a fixed number of zero bytes is linear in its 32 bits, so it is a table.
constexpr size_t kLongLane = 4096;
constexpr size_t kShortLane = 256;

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

constexpr uint32_t runOverZeros(uint32_t crc, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kTables[0][crc & 0xff];
  return crc;
}

constexpr ShiftTable makeShiftTable(size_t zeros) {
  std::array<uint32_t, 32> bit{};
  for (int b = 0; b < 32; ++b) bit[b] = runOverZeros(uint32_t{1} << b, zeros);
  ShiftTable t{};
  for (size_t k = 0; k < 4; ++k) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t r = 0;
      for (int b = 0; b < 8; ++b) {
        if (v & (1u << b)) r ^= bit[8 * k + b];
      }
      t[k][v] = r;
    }
  }
  return t;
}

constexpr ShiftTable kShiftLong = makeShiftTable(kLongLane);
constexpr ShiftTable kShiftShort = makeShiftTable(kShortLane);

uint32_t shift(const ShiftTable& t, uint32_t crc) {
  return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Runs whole strides of three lanes of `lane` bytes each over p, n; returns the register.
template <size_t lane>
__attribute__((target("sse4.2"))) uint32_t strides(uint32_t crc, const uint8_t*& p, size_t& n, const ShiftTable& t) {
  while (n >= 3 * lane) {
    uint64_t a = crc;
    uint64_t b = 0;
    uint64_t c = 0;
    for (size_t i = 0; i < lane; i += 8) {
      a = _mm_crc32_u64(a, load64(p + i));
      b = _mm_crc32_u64(b, load64(p + lane + i));
      c = _mm_crc32_u64(c, load64(p + 2 * lane + i));
    }
    crc = shift(t, shift(t, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(c);
    p += 3 * lane;
    n -= 3 * lane;
  }
  return crc;
}

__attribute__((target("sse4.2"))) uint32_t updateSse42(uint32_t crc, const uint8_t* p, size_t n) {
  crc = strides<kLongLane>(crc, p, n, kShiftLong);
  crc = strides<kShortLane>(crc, p, n, kShiftShort);
  uint64_t c = crc;
  while (n >= 8) {
    c = _mm_crc32_u64(c, load64(p));
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool cpuHasSse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}
#else
bool cpuHasSse42() { return false; }
#endif

using Update = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Update pickUpdate() {
#if defined(__x86_64__)
  if (cpuHasSse42()) return updateSse42;
#endif
  return updatePortable;
}

// Chosen on first use, so that callers running during static initialisation get it too.
Update update() {
  static const Update chosen = pickUpdate();
  return chosen;
}

const uint8_t* bytes(std::string_view data) { return reinterpret_cast<const uint8_t*>(data.data()); }

}  // namespace

uint32_t crc32c(std::string_view data) { return ~update()(~0u, bytes(data), data.size()); }

uint32_t crc32cPortable(std::string_view data) { return ~updatePortable(~0u, bytes(data), data.size()); }

bool crc32cHardware() { return update() != updatePortable; }

uint32_t maskedCrc(std::string_view data) {
  const uint32_t c = crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace tessor::s2::detail
