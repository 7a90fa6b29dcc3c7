#include "api/compressor/s2.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/compressor/s2_detail.h"

#ifdef TESSOR_HAVE_SNAPPY
#include <snappy.h>
#endif

// Stream layout: chunks of one type byte, a 3-byte little-endian length and a body. The stream
// starts with the identifier chunk; compressed and uncompressed chunks carry the masked CRC-32C of
// their decoded bytes, then a block (compressed) or the bytes themselves. Each block is decoded on
// its own: copies never reach into an earlier chunk, and the repeat offset starts unset per block.

namespace tessor::s2 {
namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkUncompressed = 0x01;
constexpr uint8_t kChunkLastUnskippable = 0x7f;
constexpr uint8_t kChunkStreamId = 0xff;
constexpr std::string_view kMagicS2 = "S2sTwO";
constexpr std::string_view kMagicSnappy = "sNaPpY";  // snappy streams are valid s2 input
constexpr size_t kChunkHeader = 4;
constexpr size_t kChecksum = 4;
// The largest decoded size one chunk may have.
constexpr size_t kMaxBlock = size_t{4} << 20;
// Blocks the encoder writes: the format's default.
constexpr size_t kEncodeBlock = size_t{1} << 20;
// Spare bytes after the output so that short literals and copies can move whole 16-byte words.
constexpr size_t kSlack = 32;

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t readLe(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
void copy16(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 16); }

Error corrupt(std::string_view what) { return Error(fmt::format("s2: corrupt stream: {}", what)); }

// Reads the varint at the start of a block. Returns the number of bytes it took, 0 when it is
// malformed or longer than 32 bits.
size_t readVarint(const uint8_t* p, const uint8_t* end, uint64_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < 5 && p + i < end; ++i) {
    v |= uint64_t{p[i] & 0x7fu} << (7 * i);
    if ((p[i] & 0x80) == 0) {
      if (v > 0xffffffffu) return 0;
      *value = v;
      return i + 1;
    }
  }
  return 0;
}

// Decodes the elements of one block (after its length varint) into exactly `n` bytes at `dst`.
// The output buffer holds at least kSlack writable bytes after dst + n.
Status decodeBlock(const uint8_t* s, const uint8_t* end, uint8_t* dst, size_t n) {
  uint8_t* op = dst;
  uint8_t* const opEnd = dst + n;
  size_t lastOffset = 0;
  while (s < end) {
    const uint8_t tag = *s;
    size_t length;
    size_t offset;
    switch (tag & 3) {
      case 0: {  // literal
        length = tag >> 2;
        if (length < 60) {
          ++s;
        } else {
          const size_t extra = length - 59;
          if (static_cast<size_t>(end - s) < 1 + extra) return corrupt("truncated literal length");
          length = readLe(s + 1, extra);
          s += 1 + extra;
        }
        length += 1;
        if (length > static_cast<size_t>(opEnd - op)) return corrupt("literal runs past the block's length");
        if (length > static_cast<size_t>(end - s)) return corrupt("truncated literal");
        if (length <= 16 && end - s >= 16) {
          copy16(op, s);
        } else {
          std::memcpy(op, s, length);
        }
        op += length;
        s += length;
        continue;
      }
      case 1: {  // copy with an 11-bit offset; offset 0 repeats the last offset
        if (end - s < 2) return corrupt("truncated copy");
        length = (tag >> 2) & 7;
        offset = (size_t{tag} & 0xe0) << 3 | s[1];
        s += 2;
        if (offset == 0) {
          if (length >= 5) {
            const size_t extra = length - 4;
            if (static_cast<size_t>(end - s) < extra) return corrupt("truncated repeat length");
            static constexpr size_t kBase[] = {0, 4, 256, 65536};
            length = readLe(s, extra) + kBase[extra];
            s += extra;
          }
          if (lastOffset == 0) return corrupt("repeat offset before any copy");
          offset = lastOffset;
        }
        length += 4;
        break;
      }
      case 2:  // copy with a 16-bit offset
        if (end - s < 3) return corrupt("truncated copy");
        length = (tag >> 2) + 1;
        offset = readLe(s + 1, 2);
        s += 3;
        break;
      default:  // copy with a 32-bit offset
        if (end - s < 5) return corrupt("truncated copy");
        length = (tag >> 2) + 1;
        offset = readLe(s + 1, 4);
        s += 5;
        break;
    }
    const size_t done = static_cast<size_t>(op - dst);
    if (offset == 0) return corrupt("copy with offset 0");
    if (offset > done) {
      return corrupt(fmt::format("copy offset {} beyond the {} bytes decoded", offset, done));
    }
    if (length > static_cast<size_t>(opEnd - op)) return corrupt("copy runs past the block's length");
    lastOffset = offset;

    const uint8_t* from = op - offset;
    uint8_t* const stop = op + length;
    if (offset < 16) {
      // Widen the pattern by copying it after itself until a 16-byte word never overlaps its
      // source; any multiple of the period repeats the same bytes.
      while (offset < 16 && op < stop) {
        const size_t n = std::min(offset, static_cast<size_t>(stop - op));
        std::memcpy(op, from, n);
        op += n;
        offset *= 2;
        from = op - offset;
      }
    }
    // Words may run up to 15 bytes past `stop`, into the slack or bytes yet to be written.
    while (op < stop) {
      copy16(op, from);
      op += 16;
      from += 16;
    }
    op = stop;
  }
  if (op != opEnd) {
    return corrupt(fmt::format("block decodes to {} bytes, its header says {}", op - dst, n));
  }
  return {};
}

struct ChunkView {
  uint8_t type = 0;
  const uint8_t* body = nullptr;
  size_t length = 0;
};

// Walks the chunks of `stream`, checking the framing, and calls fn for every data chunk with its
// decoded size (from the block header or the chunk length). Stops at the first error.
template <typename Fn>
Status walkChunks(std::string_view stream, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  const uint8_t* const end = p + stream.size();
  bool haveIdentifier = false;
  while (p < end) {
    const size_t at = static_cast<size_t>(p - reinterpret_cast<const uint8_t*>(stream.data()));
    if (static_cast<size_t>(end - p) < kChunkHeader) {
      return corrupt(fmt::format("truncated chunk header at byte {}", at));
    }
    ChunkView c;
    c.type = p[0];
    c.length = readLe(p + 1, 3);
    c.body = p + kChunkHeader;
    if (static_cast<size_t>(end - c.body) < c.length) {
      return corrupt(fmt::format("truncated chunk at byte {}: {} of {} bytes", at, end - c.body, c.length));
    }
    p = c.body + c.length;
    if (c.type == kChunkStreamId) {
      const std::string_view magic(reinterpret_cast<const char*>(c.body), c.length);
      if (magic != kMagicS2 && magic != kMagicSnappy) return corrupt("invalid stream identifier");
      haveIdentifier = true;
      continue;
    }
    if (!haveIdentifier) return corrupt("stream identifier missing");
    if (c.type > kChunkLastUnskippable) continue;  // skippable chunks, padding, indexes
    if (c.type != kChunkCompressed && c.type != kChunkUncompressed) {
      return corrupt(fmt::format("reserved chunk type 0x{:02x}", c.type));
    }
    if (c.length < kChecksum) return corrupt(fmt::format("chunk at byte {} too short for its checksum", at));
    uint64_t decoded = c.length - kChecksum;
    size_t header = 0;
    if (c.type == kChunkCompressed) {
      header = readVarint(c.body + kChecksum, c.body + c.length, &decoded);
      if (header == 0) return corrupt(fmt::format("invalid block length in chunk at byte {}", at));
    }
    if (decoded > kMaxBlock) {
      return corrupt(
          fmt::format("chunk at byte {} decodes to {} bytes, over the {} a chunk may hold", at, decoded, kMaxBlock));
    }
    TRY(fn(c, header, static_cast<size_t>(decoded), at));
  }
  return {};
}

}  // namespace

Result<std::string> Decode(std::string_view stream, size_t maxOutput) {
  // First the framing alone, so that the output is sized once and a stream that would decode to
  // more than the limit is refused before anything is allocated.
  size_t total = 0;
  TRY(walkChunks(stream, [&](const ChunkView&, size_t, size_t decoded, size_t) -> Status {
    if (decoded > maxOutput - total) {
      return Error(fmt::format("s2: decoded message larger than the limit of {} bytes", maxOutput), ErrorDomain::Own,
                   kOutputTooLarge);
    }
    total += decoded;
    return {};
  }));

  std::string out(total + kSlack, '\0');
  auto* const base = reinterpret_cast<uint8_t*>(out.data());
  size_t pos = 0;
  TRY(walkChunks(stream, [&](const ChunkView& c, size_t header, size_t decoded, size_t at) -> Status {
    uint8_t* dst = base + pos;
    const uint8_t* data = c.body + kChecksum;
    if (c.type == kChunkCompressed) {
      TRY(decodeBlock(data + header, c.body + c.length, dst, decoded));
    } else {
      std::memcpy(dst, data, decoded);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(dst), decoded);
    if (detail::maskedCrc(bytes) != readLe(c.body, 4)) {
      return corrupt(fmt::format("checksum mismatch in chunk at byte {}", at));
    }
    pos += decoded;
    return {};
  }));
  out.resize(total);
  return out;
}

std::string Encode(std::string_view data) { return detail::encodeStream(data, detail::BlockCoder::kDefault); }

namespace detail {

Result<std::string> decodeBlock(std::string_view block, size_t maxOutput) {
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  const uint8_t* const end = p + block.size();
  uint64_t n = 0;
  const size_t header = readVarint(p, end, &n);
  if (header == 0) return corrupt("invalid block length");
  if (n > maxOutput) {
    return Error(fmt::format("s2: decoded message larger than the limit of {} bytes", maxOutput), ErrorDomain::Own,
                 kOutputTooLarge);
  }
  std::string out(static_cast<size_t>(n) + kSlack, '\0');
  TRY(s2::decodeBlock(p + header, end, reinterpret_cast<uint8_t*>(out.data()), static_cast<size_t>(n)));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

void appendChunk(std::string& out, uint8_t type, uint32_t crc, std::string_view payload) {
  const size_t length = kChecksum + payload.size();
  const char header[8] = {static_cast<char>(type),
                          static_cast<char>(length & 0xff),
                          static_cast<char>((length >> 8) & 0xff),
                          static_cast<char>((length >> 16) & 0xff),
                          static_cast<char>(crc & 0xff),
                          static_cast<char>((crc >> 8) & 0xff),
                          static_cast<char>((crc >> 16) & 0xff),
                          static_cast<char>((crc >> 24) & 0xff)};
  out.append(header, sizeof header);
  out.append(payload);
}

// --- Portable block encoder: greedy matching through one hash table of recent positions. ---

uint8_t* putLiteral(uint8_t* d, const uint8_t* lit, size_t len) {
  const size_t n = len - 1;
  if (n < 60) {
    *d++ = static_cast<uint8_t>(n << 2);
  } else {
    size_t bytes = n < (1u << 8) ? 1 : n < (1u << 16) ? 2 : n < (1u << 24) ? 3 : 4;
    *d++ = static_cast<uint8_t>((59 + bytes) << 2);
    for (size_t i = 0; i < bytes; ++i) *d++ = static_cast<uint8_t>(n >> (8 * i));
  }
  std::memcpy(d, lit, len);
  return d + len;
}

// One copy of 4..64 bytes.
uint8_t* putCopyShort(uint8_t* d, size_t offset, size_t len) {
  if (len <= 11 && offset < 2048) {
    *d++ = static_cast<uint8_t>(1 | ((len - 4) << 2) | ((offset >> 8) << 5));
    *d++ = static_cast<uint8_t>(offset & 0xff);
  } else if (offset <= 0xffff) {
    *d++ = static_cast<uint8_t>(2 | ((len - 1) << 2));
    *d++ = static_cast<uint8_t>(offset & 0xff);
    *d++ = static_cast<uint8_t>(offset >> 8);
  } else {
    *d++ = static_cast<uint8_t>(3 | ((len - 1) << 2));
    for (size_t i = 0; i < 4; ++i) *d++ = static_cast<uint8_t>(offset >> (8 * i));
  }
  return d;
}

uint8_t* putCopy(uint8_t* d, size_t offset, size_t len) {
  // Long matches go out as 64-byte copies, leaving a tail of at least 4.
  while (len >= 68) {
    d = putCopyShort(d, offset, 64);
    len -= 64;
  }
  if (len > 64) {
    d = putCopyShort(d, offset, 60);
    len -= 60;
  }
  return putCopyShort(d, offset, len);
}

size_t maxEncodedLength(size_t n) { return 32 + n + n / 6; }

// Length of the match between the bytes at `candidate` and at `ip` (at least 4 are known equal).
size_t matchLength(const uint8_t* src, size_t candidate, size_t ip, size_t n) {
  size_t len = 4;
  while (ip + len + 8 <= n) {
    const uint64_t x = load64(src + ip + len) ^ load64(src + candidate + len);
    if (x != 0) return len + (static_cast<size_t>(__builtin_ctzll(x)) >> 3);
    len += 8;
  }
  while (ip + len < n && src[ip + len] == src[candidate + len]) ++len;
  return len;
}

}  // namespace

std::string encodeBlockPortable(std::string_view in) {
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  std::string out(maxEncodedLength(n), '\0');
  auto* d = reinterpret_cast<uint8_t*>(out.data());
  for (uint64_t v = n;; v >>= 7) {  // block length varint
    if (v < 0x80) {
      *d++ = static_cast<uint8_t>(v);
      break;
    }
    *d++ = static_cast<uint8_t>(v | 0x80);
  }
  size_t literalStart = 0;
  if (n >= 16) {
    constexpr int kTableBits = 14;
    std::vector<uint32_t> table(size_t{1} << kTableBits, 0);
    auto hash = [](uint32_t v) { return (v * 0x1e35a7bdu) >> (32 - kTableBits); };
    const size_t limit = n - 8;  // every 8-byte load below stays inside the input
    size_t ip = 1;
    while (ip < limit) {
      const uint32_t v = load32(src + ip);
      uint32_t& slot = table[hash(v)];
      const size_t candidate = slot;
      slot = static_cast<uint32_t>(ip);
      if (candidate >= ip || load32(src + candidate) != v) {
        ip += 1 + ((ip - literalStart) >> 5);  // skip faster through data that does not match
        continue;
      }
      const size_t len = matchLength(src, candidate, ip, n);
      if (ip > literalStart) d = putLiteral(d, src + literalStart, ip - literalStart);
      d = putCopy(d, ip - candidate, len);
      ip += len;
      literalStart = ip;
      if (ip < limit) table[hash(load32(src + ip - 1))] = static_cast<uint32_t>(ip - 1);
    }
  }
  if (literalStart < n) d = putLiteral(d, src + literalStart, n - literalStart);
  out.resize(static_cast<size_t>(d - reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

std::string encodeStream(std::string_view data, BlockCoder coder) {
  std::string out;
  out.reserve(16 + data.size() + data.size() / 16);
  out.push_back(static_cast<char>(kChunkStreamId));
  out.append("\x06\x00\x00", 3);
  out.append(kMagicS2);
  std::string block;
  for (size_t pos = 0; pos < data.size(); pos += kEncodeBlock) {
    const std::string_view chunk = data.substr(pos, kEncodeBlock);
#ifdef TESSOR_HAVE_SNAPPY
    if (coder == BlockCoder::kDefault) {
      snappy::Compress(chunk.data(), chunk.size(), &block);
    } else {
      block = encodeBlockPortable(chunk);
    }
#else
    (void)coder;
    block = encodeBlockPortable(chunk);
#endif
    const uint32_t crc = maskedCrc(chunk);
    if (block.size() < chunk.size()) {
      appendChunk(out, kChunkCompressed, crc, block);
    } else {
      appendChunk(out, kChunkUncompressed, crc, chunk);
    }
  }
  return out;
}

}  // namespace detail
}  // namespace tessor::s2
