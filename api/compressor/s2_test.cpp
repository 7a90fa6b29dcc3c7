/*
 * Tests for the s2 codec: fixtures listed in a manifest are decoded and checked by length and
 * SHA-1, the output limit is probed, both block encoders are round-tripped, and hand-built streams
 * exercise every block element form and each framing error. The helpers build streams bottom-up:
 * literal, copy1, copy2 and repeat emit single block elements, compressed prefixes a length varint
 * and a checksum, and chunk wraps a body in a type byte and 3-byte length. The CRC-32C tests
 * compare the hardware and table forms against published values and an independent bitwise
 * reference.
 */
#include "api/compressor/s2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "api/compressor/s2_detail.h"
#include "testing/assert.h"

namespace tessor::s2 {
namespace {

// Output limit for decodes expected to succeed; every input built here stays well below it, the
// largest being 3,500,000 random bytes plus 1,000,000 digits.
constexpr size_t kReplyLimit = 20'480'000;
// The path ends in a slash so that fixture names can be appended directly.
const std::string kFixtures = std::string(TESSOR_SOURCE_DIR) + "/api/compressor/testdata/s2/";

// A missing fixture ends the test that wanted it (GoogleTest reports the exception with its
// text) rather than handing it empty bytes to index into.
std::string readFile(const std::string& path) {
  // Binary mode keeps the stream bytes untranslated; rdbuf then copies the whole file in one step.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lowercase hex of the 20-byte SHA-1 digest, 40 characters, in the form the manifest's third
// column is compared against.
std::string sha1Hex(std::string_view data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// One manifest row: fixture file name, decoded length in bytes and hex SHA-1 of the decoded bytes.
struct Vector {
  std::string name;
  size_t length;
  std::string sha1;
};

// Parses MANIFEST.tsv line by line, skipping blank lines and lines starting with '#'; fields are
// split on any whitespace, not only tabs.
std::vector<Vector> manifest() {
  std::vector<Vector> out;
  std::istringstream in(readFile(kFixtures + "MANIFEST.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    Vector v;
    f >> v.name >> v.length >> v.sha1;
    out.push_back(v);
  }
  return out;
}

// Uses EXPECT rather than ASSERT so the calling test keeps running; on failure the test is marked
// failed and the caller receives an empty string as its input.
std::string decodedFixture(const std::string& name) {
  auto r = Decode(readFile(kFixtures + name), kReplyLimit);
  EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::string();
}

// --- hand-made streams ---

std::string le(uint32_t v, size_t n) {
  // Writes the low n bytes of v, least significant first, and drops the rest; for example le(258,
  // 2) gives 0x02 0x01.
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Builds one frame chunk: type byte, the body size as a 3-byte little-endian length, then the
// body; only the low 24 bits of the size are written.
std::string chunk(uint8_t type, std::string_view body) {
  return std::string(1, static_cast<char>(type)) + le(static_cast<uint32_t>(body.size()), 3) + std::string(body);
}

// The 10-byte identifier chunk every hand-made stream starts with; it is also exactly what Encode
// writes for empty input.
const std::string kStreamId = chunk(0xff, "S2sTwO");

// A compressed chunk whose block holds `elements` and claims to decode to `decoded`.
std::string compressed(std::string_view decoded, std::string_view elements, size_t claimed = SIZE_MAX) {
  // SIZE_MAX means "claim the real size"; any other `claimed` writes a length that disagrees with
  // the elements, which the length-mismatch cases rely on.
  std::string block;
  // Emits the block length as a varint, 7 bits per byte, low group first with the high bit marking
  // continuation; for example 300 becomes 0xac 0x02.
  for (uint64_t v = claimed == SIZE_MAX ? decoded.size() : claimed;; v >>= 7) {
    if (v < 0x80) {
      block.push_back(static_cast<char>(v));
      break;
    }
    block.push_back(static_cast<char>(v | 0x80));
  }
  block += elements;
  // The checksum is computed over `decoded`, not over what the elements produce, so a mismatch
  // between the two surfaces as a checksum error unless a block check fails first.
  return chunk(0x00, le(detail::maskedCrc(decoded), 4) + block);
}

// An uncompressed chunk: the masked checksum of the data, then the data itself.
std::string uncompressed(std::string_view data) {
  return chunk(0x01, le(detail::maskedCrc(data), 4) + std::string(data));
}

// Only the short literal form: the tag holds size minus one in its upper six bits, so sizes 1 to
// 60 fit.
std::string literal(std::string_view s) {
  return std::string(1, static_cast<char>((s.size() - 1) << 2)) + std::string(s);
}
// Copy with an 11-bit offset: length 4..11, offset 1..2047; offset 0 is a repeat.
std::string copy1(size_t len, size_t offset) {
  // Tag bits: 01 in the low two, length minus 4 in bits 2 to 4, the top three offset bits in bits
  // 5 to 7; the second byte holds the low 8 offset bits, so copy1(4, 2) gives 0x01 0x02.
  return {static_cast<char>(1 | ((len - 4) << 2) | ((offset >> 8) << 5)), static_cast<char>(offset & 0xff)};
}
std::string copy2(size_t len, size_t offset) {
  // Length 1 to 64 goes in the tag as length minus one; the offset follows as two little-endian
  // bytes, so copy2(64, 3) gives 0xfe 0x03 0x00.
  return std::string(1, static_cast<char>(2 | ((len - 1) << 2))) + le(static_cast<uint32_t>(offset), 2);
}
// Repeat of the last offset with the length code `code` and its extra bytes.
std::string repeat(int code, std::string_view extra = {}) {
  // A zero offset byte with zero high bits makes offset 0, which the decoder reads as a repeat;
  // codes 0 to 4 mean length code plus 4, while codes 5, 6 and 7 read 1, 2 or 3 extra bytes, add
  // 4, 256 or 65536, then 4 more, so code 6 with extra value 1 gives 261.
  return std::string(1, static_cast<char>(1 | (code << 2))) + '\0' + std::string(extra);
}

// Tiles the pattern and cuts the result to exactly n bytes.
std::string repeated(std::string_view pattern, size_t n) {
  std::string s;
  while (s.size() < n) s += pattern;
  s.resize(n);
  return s;
}

// Deterministic for a given seed, since mt19937 has a fixed sequence; each byte is the low 8 bits
// of one draw.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// --- fixtures written by an independent implementation ---

TEST(S2Decode, EveryFixtureDecodesToItsManifestLengthAndDigest) {
  const auto vectors = manifest();
  // A floor on the row count, so an empty or cut-short manifest fails instead of passing
  // vacuously.
  ASSERT_GE(vectors.size(), 40u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto r = Decode(readFile(kFixtures + v.name), kReplyLimit);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), v.length);
    EXPECT_EQ(sha1Hex(*r), v.sha1);
  }
}

TEST(S2Decode, LimitIsInclusiveAndCountsConcatenatedStreams) {
  const std::string stream = readFile(kFixtures + "concat.default.s2");
  // The decoded size of the concatenated fixture: it must decode with the limit equal to it and
  // fail one byte below, showing the limit is inclusive and totals every stream.
  const size_t n = 102411;
  EXPECT_OK(Decode(stream, n));
  auto r = Decode(stream, n - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorDomain::Own, kOutputTooLarge)) << r.error().message();
  EXPECT_NE(r.error().message().find("limit"), std::string::npos) << r.error().message();

  const std::string zeros = readFile(kFixtures + "zeros-5m.default.s2");
  // Refused with the output-size error, since Decode's first pass sums chunk sizes before decoding
  // any block.
  auto z = Decode(zeros, 1 << 20);
  ASSERT_FALSE(z.ok());
  EXPECT_TRUE(z.error().is(ErrorDomain::Own, kOutputTooLarge)) << z.error().message();
}

// --- encoder ---

TEST(S2Encode, RoundTripsFixtureDataAndEdgeSizesWithBothBlockEncoders) {
  // Covers empty input, a single byte (below the 16 bytes the portable encoder needs to look for
  // matches), block-boundary sizes and a mix of incompressible and repetitive data that spans
  // several blocks.
  std::vector<std::string> inputs = {
      "",
      "x",
      "hello, hello, hello, hello s2 stream",
      decodedFixture("records-560k.default.s2"),
      decodedFixture("random-64k.default.s2"),
      decodedFixture("zeros-5m.default.s2"),
      decodedFixture("text-x40.default.s2"),
      decodedFixture("mixed-2m.default.s2"),
      repeated("abc", (1 << 20) + 1),  // one byte into a second block
      repeated("q", 1 << 20),          // exactly one block
      randomBytes(3'500'000, 7) + repeated("0123456789", 100'000),
  };
  // Without libsnappy in the build, kDefault also runs the portable encoder, so both iterations
  // then exercise the same code.
  for (auto coder : {detail::BlockCoder::kDefault, detail::BlockCoder::kPortable}) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(fmt::format("coder {} size {}", static_cast<int>(coder), in.size()));
      const std::string stream = detail::encodeStream(in, coder);
      auto out = Decode(stream, kReplyLimit);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_TRUE(*out == in);
    }
  }
  // Empty data produces no data chunks, since the block loop never runs, leaving only the
  // identifier.
  EXPECT_EQ(Encode(""), kStreamId);
}

TEST(S2Encode, CompressesRedundantDataAndStoresIncompressibleDataUncompressed) {
  const std::string records = decodedFixture("records-560k.default.s2");
  for (auto coder : {detail::BlockCoder::kDefault, detail::BlockCoder::kPortable}) {
    EXPECT_LT(detail::encodeStream(records, coder).size(), records.size() / 3);
    // Five mebibytes of zeros split into five 1 MiB blocks, each of which must compress to a small
    // fraction of its size.
    EXPECT_LT(detail::encodeStream(std::string(5 << 20, '\0'), coder).size(), 300'000u);
    const std::string noise = randomBytes(100'000, 3);
    const std::string stream = detail::encodeStream(noise, coder);
    // The 100,000 random bytes fit one block; because the encoded block is not smaller, the chunk
    // is stored raw, adding only a 4-byte header and a 4-byte checksum.
    ASSERT_EQ(stream.size(), kStreamId.size() + 8 + noise.size());
    EXPECT_EQ(stream[kStreamId.size()], '\x01');  // an uncompressed chunk
  }
}

// --- block format ---

TEST(S2Decode, RepeatOffsetsWithEveryLengthForm) {
  // "ab", then a copy at offset 2 sets the offset the repeats use.
  const std::string elements = literal("ab") + copy1(4, 2) +  // 6 bytes
                               repeat(0) +                    // +4
                               repeat(3) +                    // +7
                               repeat(4) +                    // +8
                               repeat(5, le(10, 1)) +         // +18
                               repeat(6, le(1, 2)) +          // +261
                               repeat(7, le(2, 3));           // +65542
  // The sum of the bytes each element yields, matching the running totals noted beside the
  // elements above.
  const size_t n = 6 + 4 + 7 + 8 + 18 + 261 + 65542;
  const std::string expect = repeated("ab", n);
  auto r = Decode(kStreamId + compressed(expect, elements), kReplyLimit);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r == expect);

  // The bare block, as a chunk carries it, through the block decoder alone.
  const std::string block = compressed(expect, elements).substr(8);
  // With the limit exactly n the block decodes; one byte less is refused from the length varint
  // before any element is read.
  auto b = detail::decodeBlock(block, n);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE(*b == expect);
  auto over = detail::decodeBlock(block, n - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(ErrorDomain::Own, kOutputTooLarge)) << over.error().message();
}

TEST(S2Decode, OverlappingCopiesOfEveryShortPeriod) {
  // Periods 1 to 15 go through the decoder's pattern-widening path and 16 to 20 through direct
  // 16-byte word copies; the final copy of 37 leaves a tail that is not a multiple of 16.
  for (size_t period = 1; period <= 20; ++period) {
    SCOPED_TRACE(period);
    const std::string seed = std::string("0123456789abcdefghijk").substr(0, period);
    const std::string expect = repeated(seed, period + 64 + 64 + 37);
    const std::string elements = literal(seed) + copy2(64, period) + copy2(64, period) + copy2(37, period);
    auto r = Decode(kStreamId + compressed(expect, elements), kReplyLimit);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, expect);
  }
}

TEST(S2Decode, LongLiteralLengthForms) {
  // Each size uses the long literal form with the fewest length bytes: 60 needs one even though
  // the short form could hold it, 257 and 65536 need two, and 65537 needs three.
  for (size_t n : {60u, 61u, 256u, 257u, 65536u, 65537u}) {
    SCOPED_TRACE(n);
    const std::string data = randomBytes(n, static_cast<unsigned>(n));
    const size_t m = n - 1;
    const size_t bytes = m < 256 ? 1 : m < 65536 ? 2 : 3;
    const std::string elements =
        std::string(1, static_cast<char>((59 + bytes) << 2)) + le(static_cast<uint32_t>(m), bytes) + data;
    auto r = Decode(kStreamId + compressed(data, elements), kReplyLimit);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(*r == data);
  }
}

// --- framing ---

TEST(S2Decode, SkipsPaddingAndSkippableChunksAndAcceptsSnappyIdentifier) {
  // Covers padding (0xfe), skippable types 0x80, 0x99 and an empty 0xfd, plus a second identifier
  // mid-stream, which Decode accepts as the start of a concatenated stream.
  const std::string s = chunk(0xff, "sNaPpY") + uncompressed("one ") + chunk(0xfe, std::string(7, '\0')) +
                        chunk(0x80, "x") + chunk(0x99, "index") + kStreamId + uncompressed("two") + chunk(0xfd, "");
  auto r = Decode(s, kReplyLimit);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "one two");
  // Empty input decodes to empty output: the chunk loop never runs, so no identifier is required.
  auto empty = Decode("", kReplyLimit);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
}

TEST(S2Decode, MalformedStreamsFailWithAClearError) {
  const std::string hello = "hello";
  const std::string good = uncompressed(hello);
  std::string badCrc = good;
  // Byte 4 is the first checksum byte, directly after the 4-byte chunk header.
  badCrc[4] ^= 1;
  std::string flipped = kStreamId + compressed(hello, literal(hello));
  // The last byte is the literal's final 'o'; XOR with 0x20 turns it into 'O' while keeping the
  // block well formed.
  flipped.back() ^= 0x20;  // the decoded bytes no longer match the checksum

  struct Case {
    const char* what;
    std::string stream;
    const char* message;
  };
  const Case cases[] = {
      {"no identifier", good, "stream identifier missing"},
      {"wrong identifier", chunk(0xff, "S2sTwX") + good, "invalid stream identifier"},
      {"identifier of wrong length", chunk(0xff, "S2sTwOO") + good, "invalid stream identifier"},
      {"bad checksum of uncompressed chunk", kStreamId + badCrc, "checksum mismatch"},
      {"bad checksum of compressed chunk", flipped, "checksum mismatch"},
      {"truncated chunk header", kStreamId + good.substr(0, 3), "truncated chunk header"},
      {"truncated chunk body", kStreamId + good.substr(0, good.size() - 1), "truncated chunk"},
      {"reserved chunk type 0x02", kStreamId + chunk(0x02, "abcd"), "reserved chunk type 0x02"},
      {"reserved chunk type 0x7f", kStreamId + chunk(0x7f, ""), "reserved chunk type 0x7f"},
      {"chunk shorter than its checksum", kStreamId + chunk(0x01, "abc"), "too short for its checksum"},
      {"repeat before any copy", kStreamId + compressed("abcdabcd", literal("abcd") + repeat(0)),
       "repeat offset before any copy"},
      {"offset beyond output", kStreamId + compressed("abcdabcd", literal("abcd") + copy1(4, 5)),
       "copy offset 5 beyond the 4 bytes decoded"},
      {"copy with offset 0", kStreamId + compressed("abcdabcd", literal("abcd") + copy2(4, 0)), "offset 0"},
      {"copy past the block length", kStreamId + compressed("abcdabcd", literal("abcd") + copy2(5, 4)),
       "past the block's length"},
      {"literal past the block length", kStreamId + compressed("abc", literal("abcd"), 3), "past the block's length"},
      {"truncated literal", kStreamId + compressed("abcd", literal("abcd").substr(0, 3)), "truncated literal"},
      {"truncated copy", kStreamId + compressed("abcdabcd", literal("abcd") + copy2(4, 4).substr(0, 2)),
       "truncated copy"},
      {"block shorter than its length", kStreamId + compressed("abcd", literal("abc"), 4), "its header says 4"},
      {"block length varint unterminated", kStreamId + chunk(0x00, le(0, 4) + "\xff\xff"), "invalid block length"},
      {"block over 4 MiB", kStreamId + compressed("", literal("a"), (4 << 20) + 1), "a chunk may hold"},
      {"uncompressed chunk over 4 MiB", kStreamId + chunk(0x01, std::string((4 << 20) + 5, 'a')), "a chunk may hold"},
  };
  // Beyond each expected fragment, every error must carry the "s2: " prefix and must not use the
  // output-size code, so only the limit can produce that code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Decode(c.stream, kReplyLimit);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("s2: ", 0), 0u) << r.error().message();
    EXPECT_FALSE(r.error().is(ErrorDomain::Own, kOutputTooLarge)) << r.error().message();
  }
}

TEST(S2Decode, EveryTruncationOfARealStreamFailsOrDecodesAPrefix) {
  const std::string stream = readFile(kFixtures + "text-x40.default.s2");
  const std::string full = decodedFixture("text-x40.default.s2");
  // A stride of 97 samples cut points across headers, checksums and block bodies without trying
  // every byte.
  for (size_t cut = 1; cut < stream.size(); cut += 97) {
    auto r = Decode(std::string_view(stream).substr(0, cut), kReplyLimit);
    // A cut at a chunk boundary is a shorter valid stream; anything else is an error.
    if (r.ok()) {
      EXPECT_EQ(full.compare(0, r->size(), *r), 0) << cut;
    }
  }
}

// --- CRC-32C ---

TEST(Crc32c, KnownValuesAndBothImplementationsAgree) {
  // The standard check value of CRC-32C for the nine ASCII digits.
  EXPECT_EQ(detail::crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(detail::crc32cPortable("123456789"), 0xe3069283u);
  EXPECT_EQ(detail::crc32c(""), 0u);
  EXPECT_EQ(detail::crc32c(std::string(32, '\0')), 0x8a9136aau);
  EXPECT_EQ(detail::crc32c(std::string(32, '\xff')), 0x62a8ab43u);
  const std::string data = randomBytes(4096, 11);
  // Starting offsets 0 to 8 move the data off 8-byte alignment to reach every alignment path.
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 1000u, 4000u}) {
      const auto part = std::string_view(data).substr(start, len);
      ASSERT_EQ(detail::crc32c(part), detail::crc32cPortable(part)) << start << " " << len;
    }
  }
  // The one-byte fixture's chunk carries the masked checksum of "x".
  const std::string oneByte = readFile(kFixtures + "one-byte.default.s2");
  // The fixture is 19 bytes: a 10-byte identifier, then a 4-byte chunk header, a 4-byte checksum
  // and the single byte, so bytes 14 to 17 hold the checksum, least significant first.
  ASSERT_EQ(oneByte.size(), 19u);
  EXPECT_EQ(detail::maskedCrc("x"), static_cast<uint32_t>(static_cast<uint8_t>(oneByte[14])) |
                                        static_cast<uint32_t>(static_cast<uint8_t>(oneByte[15])) << 8 |
                                        static_cast<uint32_t>(static_cast<uint8_t>(oneByte[16])) << 16 |
                                        static_cast<uint32_t>(static_cast<uint8_t>(oneByte[17])) << 24);
}

// One bit at a time, straight from the polynomial: shares nothing with either implementation.
uint32_t crc32cBitwise(std::string_view data) {
  uint32_t c = ~0u;
  for (unsigned char b : data) {
    c ^= b;
    // 0x82f63b78 is the Castagnoli polynomial in reflected form, shifted out from the low bit.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
  }
  return ~c;
}

TEST(Crc32c, Rfc3720VectorsAndLengthsAroundEveryLaneAndStrideBoundary) {
  std::string ascending;
  std::string descending;
  for (int i = 0; i < 32; ++i) {
    ascending.push_back(static_cast<char>(i));
    descending.push_back(static_cast<char>(31 - i));
  }
  const std::string readCommand = {0x01, static_cast<char>(0xc0),
                                   0,    0,
                                   0,    0,
                                   0,    0,
                                   0,    0,
                                   0,    0,
                                   0,    0,
                                   0,    0,
                                   0x14, 0,
                                   0,    0,
                                   0,    0,
                                   4,    0,
                                   0,    0,
                                   0,    0x14,
                                   0,    0,
                                   0,    0x18,
                                   0x28, 0,
                                   0,    0,
                                   0,    0,
                                   0,    0,
                                   2,    0,
                                   0,    0,
                                   0,    0,
                                   0,    0};
  const struct {
    const char* what;
    std::string data;
    uint32_t crc;
  } vectors[] = {
      {"32 zeros", std::string(32, '\0'), 0x8a9136aau},
      {"32 x 0xff", std::string(32, '\xff'), 0x62a8ab43u},
      {"ascending", ascending, 0x46dd794eu},
      {"descending", descending, 0x113fdb5cu},
      {"read command PDU", readCommand, 0xd9963a56u},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.what);
    EXPECT_EQ(detail::crc32c(v.data), v.crc);
    EXPECT_EQ(detail::crc32cPortable(v.data), v.crc);
    EXPECT_EQ(crc32cBitwise(v.data), v.crc);
  }

  // Lanes of 256 and 4096 bytes, three to a stride; the tail runs on one chain, then bytewise.
  std::vector<size_t> lengths;
  // Each base is tested at plus and minus 0, 1, 7, 8, 9 and 15; the minus side is skipped where it
  // would wrap below zero.
  for (size_t base : {size_t{0}, size_t{256}, size_t{512}, size_t{768}, size_t{1536}, size_t{4096}, size_t{12288},
                      size_t{12288 + 768}, size_t{24576}, size_t{24576 + 2 * 768}}) {
    for (size_t d : {0, 1, 7, 8, 9, 15}) {
      lengths.push_back(base + d);
      if (base >= d) lengths.push_back(base - d);
    }
  }
  const std::string data = randomBytes(26'000, 21);
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    const uint32_t want = crc32cBitwise(std::string_view(data).substr(0, len));
    ASSERT_EQ(detail::crc32c(std::string_view(data).substr(0, len)), want);
    ASSERT_EQ(detail::crc32cPortable(std::string_view(data).substr(0, len)), want);
    // Starts 1 to 15 shift the same lengths across every offset within a 16-byte word.
    for (size_t start = 1; start < 16; ++start) {
      const auto part = std::string_view(data).substr(start, len);
      ASSERT_EQ(detail::crc32c(part), detail::crc32cPortable(part)) << "start " << start;
    }
  }
  // Skipped only after every assertion has run, so a machine without the instruction still checks
  // the table form but reports the test as skipped.
  if (!detail::crc32cHardware()) GTEST_SKIP() << "no crc32 instruction: only the table form ran";
}

}  // namespace
}  // namespace tessor::s2
