#include "api/grpc/reply.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "api/compressor/s2.h"
#include "api/grpc/status.h"
#include "lib/http/http.h"
#include "lib/strings.h"

namespace tessor::grpc {

namespace {

const std::string* findField(const Fields& list, std::string_view name) {
  for (const auto& kv : list) {
    if (kv.first == name) return &kv.second;
  }
  return nullptr;
}

bool isGrpcContentType(const std::string* value) {
  if (!value) return false;
  return *value == "application/grpc" || strings::startsWith(*value, "application/grpc+") ||
         strings::startsWith(*value, "application/grpc;");
}

Error resetError(uint32_t code) {
  static constexpr std::string_view names[] = {"NO_ERROR",
                                               "PROTOCOL_ERROR",
                                               "INTERNAL_ERROR",
                                               "FLOW_CONTROL_ERROR",
                                               "SETTINGS_TIMEOUT",
                                               "STREAM_CLOSED",
                                               "FRAME_SIZE_ERROR",
                                               "REFUSED_STREAM",
                                               "CANCEL",
                                               "COMPRESSION_ERROR",
                                               "CONNECT_ERROR",
                                               "ENHANCE_YOUR_CALM",
                                               "INADEQUATE_SECURITY",
                                               "HTTP_1_1_REQUIRED"};
  Code c = Code::Internal;
  if (code == NGHTTP2_REFUSED_STREAM)
    c = Code::Unavailable;
  else if (code == NGHTTP2_CANCEL)
    c = Code::Canceled;
  else if (code == NGHTTP2_ENHANCE_YOUR_CALM)
    c = Code::ResourceExhausted;
  else if (code == NGHTTP2_INADEQUATE_SECURITY)
    c = Code::PermissionDenied;
  std::string name = code < std::size(names) ? std::string(names[code]) : fmt::format("ErrCode({})", code);
  return statusError(c, "stream terminated by RST_STREAM with error code: " + name);
}

}  // namespace

const Compressor kS2{s2::kName, s2::Encode, s2::Decode, s2::kOutputTooLarge};

const Compressor* findCompressor(std::string_view name) { return name == kS2.name ? &kS2 : nullptr; }

Error deadlineError() { return statusError(Code::DeadlineExceeded, "context deadline exceeded"); }

void Reply::beginHeaders() {
  if (!finalHeaders) {
    headers.clear();
    httpStatus = 0;
  }
}

bool Reply::takeField(std::string_view n, std::string_view v) {
  headerBytes += n.size() + v.size() + 32;
  if (headerBytes > kMaxHeaderListSize) {
    if (!abort) abort = statusError(Code::Internal, "grpc: the server's header list is too large");
    return false;
  }
  if (finalHeaders) {
    trailers.emplace_back(n, v);
  } else if (n == ":status") {
    // nghttp2 has checked that it is three digits.
    httpStatus = std::atoi(std::string(v).c_str());
  } else if (n.empty() || n.front() != ':') {
    headers.emplace_back(n, v);
  }
  return true;
}

void Reply::endHeaders() {
  if (!finalHeaders && (httpStatus < 100 || httpStatus >= 200)) finalHeaders = true;
}

bool Reply::hasStatus() const {
  return findField(trailers, "grpc-status") || (trailers.empty() && findField(headers, "grpc-status"));
}

bool Reply::takeBody(const uint8_t* data, size_t len) {
  // An error page of a proxy or a non-gRPC server is not read as messages.
  if (!grpcBody) grpcBody = httpStatus == 200 && isGrpcContentType(findField(headers, "content-type"));
  if (!*grpcBody) return true;
  std::string_view rest(reinterpret_cast<const char*>(data), len);
  while (!rest.empty()) {
    if (!inPayload) {
      size_t take = std::min(rest.size(), 5 - prefixLen);
      std::memcpy(prefix + prefixLen, rest.data(), take);
      prefixLen += take;
      rest.remove_prefix(take);
      if (prefixLen < 5) break;
      flag = prefix[0];
      size_t msgLen = (static_cast<size_t>(prefix[1]) << 24) | (static_cast<size_t>(prefix[2]) << 16) |
                      (static_cast<size_t>(prefix[3]) << 8) | static_cast<size_t>(prefix[4]);
      if (messages > 0) {
        abort = statusError(Code::Internal,
                            "cardinality violation: expected <EOF> for non server-streaming RPCs, but "
                            "received another message");
        return false;
      }
      if (flag > 1) {
        abort = statusError(Code::Internal, fmt::format("grpc: received unexpected payload format {}", flag));
        return false;
      }
      if (msgLen > maxReceive) {
        abort = statusError(Code::ResourceExhausted,
                            fmt::format("grpc: received message larger than max ({} vs. {})", msgLen, maxReceive));
        return false;
      }
      payload.clear();
      payload.reserve(msgLen);
      payloadLeft = msgLen;
      inPayload = true;
      prefixLen = 0;
    }
    size_t take = std::min(rest.size(), payloadLeft);
    payload.append(rest.data(), take);
    payloadLeft -= take;
    rest.remove_prefix(take);
    if (payloadLeft == 0) {
      inPayload = false;
      messages++;
    }
  }
  return true;
}

Result<std::string> Reply::finish(bool late) {
  if (abort) return *abort;

  const std::string* status = findField(trailers, "grpc-status");
  bool trailersOnly = false;
  if (!status && trailers.empty()) {
    status = findField(headers, "grpc-status");
    trailersOnly = status != nullptr;
  }
  // Without a status of the server's, a reset ends the call; with one, the status stands.
  if (!status && (resetByServer || !remoteEnded)) {
    if (late) return deadlineError();
    return resetError(resetByServer.value_or(closeCode));
  }

  const std::string* contentType = findField(headers, "content-type");
  bool grpcType = isGrpcContentType(contentType);
  if (httpStatus != 200 || !grpcType) {
    Code code = httpStatus == 0 ? Code::Internal : codeForHttpStatus(httpStatus);
    std::vector<std::string> parts;
    if (httpStatus != 200)
      parts.push_back(fmt::format("unexpected HTTP status code received from server: {} ({})", httpStatus,
                                  http::reasonPhrase(httpStatus)));
    if (!grpcType)
      parts.push_back(fmt::format("transport: received unexpected content-type \"{}\"",
                                  contentType ? *contentType : std::string()));
    return statusError(code, fmt::format("{}", fmt::join(parts, "; ")));
  }

  if (!status) {
    if (trailers.empty()) return statusError(Code::Internal, "server closed the stream without sending trailers");
    return statusError(Code::Unknown, "malformed trailers: missing grpc-status");
  }
  const std::string* rawMessage = findField(trailersOnly ? headers : trailers, "grpc-message");
  std::string message = rawMessage ? decodeGrpcMessage(*rawMessage) : std::string();
  int code = -1;
  if (!status->empty() && status->size() <= 9 &&
      std::all_of(status->begin(), status->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    code = std::atoi(status->c_str());
  }
  if (code < 0) return statusError(Code::Internal, fmt::format("transport: malformed grpc-status: {}", *status));
  if (code != 0) return statusError(static_cast<Code>(code), message);

  if (messages == 0) {
    if (inPayload || prefixLen > 0)
      return statusError(Code::Internal, "grpc: failed to receive the message: unexpected EOF");
    return statusError(Code::Internal, "cardinality violation: expected a reply message, but received <EOF>");
  }
  if (flag == 0) return std::move(payload);

  const std::string* encoding = findField(headers, "grpc-encoding");
  if (!encoding || encoding->empty() || *encoding == "identity")
    return statusError(Code::Internal, "grpc: compressed flag set with identity or empty encoding");
  const Compressor* comp = findCompressor(*encoding);
  if (!comp)
    return statusError(Code::Unimplemented,
                       fmt::format("grpc: Decompressor is not installed for grpc-encoding \"{}\"", *encoding));
  auto out = comp->decompress(payload, maxReceive);
  if (!out.ok()) {
    if (out.error().is(ErrorDomain::Own, comp->tooLargeCode))
      return statusError(Code::ResourceExhausted,
                         fmt::format("grpc: received message after decompression larger than max {}", maxReceive));
    return statusError(Code::Internal, "grpc: failed to decompress the received message: " + out.error().message());
  }
  return std::move(*out);
}

}  // namespace tessor::grpc
