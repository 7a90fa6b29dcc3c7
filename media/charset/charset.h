#pragma once
// Decoders from legacy character sets to UTF-8 (glibc's iconv underneath), found by a charset's
// MIME name. A byte sequence with no mapping in the charset becomes U+FFFD; decoding never fails.

#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::charset {

class Decoder {
 public:
  // The decoder for a MIME charset name ("windows-1251", "KOI8-R", "IBM866", case ignored).
  // A known name without a decoder gives null; a name that is not a charset gives an error.
  static Result<std::unique_ptr<Decoder>> ForMIME(std::string_view name);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends the UTF-8 form of `in` to `out`. A sequence cut by the end of `in` waits for the next
  // call; with `final`, it becomes U+FFFD.
  void decode(std::string_view in, std::string& out, bool final);
  std::string decodeAll(std::string_view in);

 private:
  explicit Decoder(void* cd) : cd_(cd) {}
  void* cd_;             // iconv_t
  std::string pending_;  // the start of a sequence cut by the end of the last chunk
};

// A read-only stream buffer that hands out the UTF-8 decoding of `source`, reading 4,096 bytes at
// a time.
class DecodingStreambuf : public std::streambuf {
 public:
  DecodingStreambuf(std::istream& source, std::unique_ptr<Decoder> decoder)
      : source_(source), decoder_(std::move(decoder)) {}

 protected:
  int_type underflow() override;

 private:
  std::istream& source_;
  std::unique_ptr<Decoder> decoder_;
  std::string out_;
  bool done_ = false;
};

}  // namespace tessor::charset
