#pragma once
// gRPC status codes and the error values that carry them. A failed call is an Error whose
// code() is the status code and whose text reads "rpc error: code = Unavailable desc = ...".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessor::grpc {

enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Unauthenticated"; codes outside the table read "Code(17)".
std::string codeName(int code);
inline std::string codeName(Code code) { return codeName(static_cast<int>(code)); }

// The error of a failed call: "rpc error: code = <name> desc = <desc>", code() = the status code.
Error statusError(Code code, std::string_view desc);
// The status code of an error made by statusError (or wrapping one); Unknown for other errors.
Code codeOf(const Error& error);

// The code a reply with a non-200 HTTP status stands for (gRPC's HTTP-to-status mapping).
Code codeForHttpStatus(long httpStatus);

// grpc-message travels percent-encoded: bytes outside printable ASCII, and '%', as %XX.
std::string encodeGrpcMessage(std::string_view message);
// The inverse; a malformed escape is kept as it stands.
std::string decodeGrpcMessage(std::string_view wire);

// grpc-timeout: at most eight digits and a unit (H, M, S, m, u, n), rounded up.
std::string encodeTimeout(std::chrono::nanoseconds timeout);
// The value of a grpc-timeout header, or nothing when it is malformed.
std::optional<std::chrono::nanoseconds> decodeTimeout(std::string_view wire);

}  // namespace tessor::grpc
