#include "media/charset/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <istream>

#include "lib/strings.h"

namespace tessor::charset {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// MIME names that iconv spells otherwise, and names of charsets that have no decoder here (empty).
struct Alias {
  std::string_view mime, iconv;
};
constexpr Alias kAliases[] = {
    {"WINDOWS-1125", "CP1125"}, {"X-MAC-CYRILLIC", "MAC-CYRILLIC"}, {"X-MAC-CE", "MAC-CENTRALEUROPE"}, {"KOI8-CS2", ""},
    {"HZ-GB-2312", ""},         {"ECMA-CYRILLIC", "ECMA-CYRILLIC"},
};

}  // namespace

Result<std::unique_ptr<Decoder>> Decoder::ForMIME(std::string_view name) {
  const std::string key = strings::asciiUpper(name);
  std::string iconvName = key;
  for (const Alias& a : kAliases) {
    if (a.mime == key) {
      if (a.iconv.empty()) return std::unique_ptr<Decoder>();
      iconvName = std::string(a.iconv);
    }
  }
  // iconv would read suffixes such as //TRANSLIT in the name; a charset name has none.
  if (key.empty() || key.find('/') != std::string::npos) return Error::format("unknown character set '{}'", name);
  iconv_t cd = iconv_open("UTF-8", iconvName.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Error::format("unknown character set '{}'", name);
  return std::unique_ptr<Decoder>(new Decoder(cd));
}

Decoder::~Decoder() { iconv_close(static_cast<iconv_t>(cd_)); }

void Decoder::decode(std::string_view in, std::string& out, bool final) {
  std::string input = pending_;
  input.append(in);
  pending_.clear();
  char* src = input.data();
  std::size_t srcLeft = input.size();
  char buf[4096];
  while (srcLeft > 0) {
    char* dst = buf;
    std::size_t dstLeft = sizeof buf;
    const std::size_t rc = iconv(static_cast<iconv_t>(cd_), &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno == EINVAL && !final) {
      // Wait for the rest of the sequence.
      pending_.assign(src, srcLeft);
      return;
    }
    // An undefined byte, or a sequence the input ends in the middle of: one replacement character
    // per byte skipped, then start afresh.
    out.append(kReplacement);
    ++src;
    --srcLeft;
    iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, nullptr, nullptr);
  }
  if (final) {
    // Flush any shift state of stateful charsets.
    char* dst = buf;
    std::size_t dstLeft = sizeof buf;
    iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, &dst, &dstLeft);
    out.append(buf, static_cast<std::size_t>(dst - buf));
  }
}

std::string Decoder::decodeAll(std::string_view in) {
  std::string out;
  decode(in, out, true);
  return out;
}

DecodingStreambuf::int_type DecodingStreambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  out_.clear();
  while (out_.empty() && !done_) {
    char buf[4096];
    source_.read(buf, sizeof buf);
    const auto n = static_cast<std::size_t>(source_.gcount());
    done_ = n < sizeof buf;
    decoder_->decode(std::string_view(buf, n), out_, done_);
  }
  if (out_.empty()) return traits_type::eof();
  setg(out_.data(), out_.data(), out_.data() + out_.size());
  return traits_type::to_int_type(*gptr());
}

}  // namespace tessor::charset
