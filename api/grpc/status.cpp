/*
 * Builds and reads the parts of a gRPC status: the error value of a failed call with its text and
 * code, the code a reply's HTTP status stands for, and the wire forms of the grpc-message and
 * grpc-timeout header values. Code names come from one table indexed by code number. statusError
 * and codeOf both take that table's size as the range of known codes.
 */
#include "api/grpc/status.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>

namespace tessor::grpc {

namespace {

// Indexed by the numeric value of Code, so the order must match the enum; its size bounds both
// codeName and codeOf.
constexpr std::array<std::string_view, 17> kNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// The value of one hex digit of either case, or -1, which makes decodeGrpcMessage keep the escape
// as written.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string codeName(int code) {
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(code)]);
  return fmt::format("Code({})", code);
}

Error statusError(Code code, std::string_view desc) {
  return Error(fmt::format("rpc error: code = {} desc = {}", codeName(code), desc), ErrorDomain::Grpc,
               static_cast<int>(code));
}

Code codeOf(const Error& error) {
  int c = error.codeIn(ErrorDomain::Grpc).value_or(0);
  // Zero (OK), an absent code, a code of another domain and any number past the table all read as
  // Unknown.
  if (c > 0 && c < static_cast<int>(kNames.size())) return static_cast<Code>(c);
  return Code::Unknown;
}

Code codeForHttpStatus(long httpStatus) {
  switch (httpStatus) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

std::string encodeGrpcMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    // '%' is escaped too, so that decoding can tell every escape from literal text; any other byte
    // gets two upper-case hex digits, e.g. a newline becomes %0A.
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string decodeGrpcMessage(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  for (size_t i = 0; i < wire.size(); ++i) {
    // An escape needs two characters after '%'. At the end, as in "100%", or with a non-hex digit,
    // the '%' is copied and scanning goes on from the next character.
    if (wire[i] == '%' && i + 2 < wire.size()) {
      int hi = hexValue(wire[i + 1]), lo = hexValue(wire[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += wire[i];
  }
  return out;
}

std::string encodeTimeout(std::chrono::nanoseconds timeout) {
  constexpr int64_t kMax = 99999999;
  int64_t ns = timeout.count();
  // Zero and negative timeouts still go out as the smallest positive value.
  if (ns <= 0) return "1n";
  struct Unit {
    int64_t ns;
    char name;
  };
  constexpr Unit units[] = {
      {1, 'n'}, {1000, 'u'}, {1000000, 'm'}, {1000000000, 'S'}, {60LL * 1000000000, 'M'}, {3600LL * 1000000000, 'H'}};
  // Tries units from finest to coarsest and takes the first whose rounded-up count fits in eight
  // digits: 200000 hours is 720000000 seconds, too many, but 12000000 minutes fits.
  for (const Unit& u : units) {
    int64_t v = (ns + u.ns - 1) / u.ns;  // rounded up so the server never sees less than we allow
    if (v <= kMax) return fmt::format("{}{}", v, u.name);
  }
  // Counts beyond 99999999 hours are clamped to that many hours.
  return fmt::format("{}H", kMax);
}

std::optional<std::chrono::nanoseconds> decodeTimeout(std::string_view wire) {
  // Two to nine characters, that is one to eight digits and the unit; a sign or any other
  // non-digit fails.
  if (wire.size() < 2 || wire.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : wire.substr(0, wire.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  switch (wire.back()) {
    case 'n':
      return std::chrono::nanoseconds(v);
    case 'u':
      return std::chrono::microseconds(v);
    case 'm':
      return std::chrono::milliseconds(v);
    case 'S':
      return std::chrono::seconds(v);
    case 'M':
      return std::chrono::minutes(v);
    case 'H':
      return std::chrono::hours(v);
    default:
      return std::nullopt;
  }
}

}  // namespace tessor::grpc
