#include "api/client/grpc_services.h"

#include <fmt/format.h>

#include <string>

#include "api/grpc/status.h"

namespace tessor::api {

namespace {

// One call: serialize, invoke, parse. A failed call gives its error and no reply, even when
// some reply bytes had arrived.
template <typename Reply>
Result<Reply> unary(grpc::Channel& channel, const Context& ctx, const std::string& path,
                    const google::protobuf::MessageLite& request) {
  std::string body;
  if (!request.SerializeToString(&body))
    return grpc::statusError(grpc::Code::Internal, "grpc: error while marshaling: message is not initialized");
  ASSIGN_OR_RETURN(auto raw, channel.invoke(ctx, path, body));
  Reply reply;
  if (!reply.ParseFromString(raw))
    return grpc::statusError(
        grpc::Code::Internal,
        fmt::format("grpc: failed to unmarshal the received message: cannot parse {}", reply.GetTypeName()));
  return reply;
}

Error unimplemented(const char* name) {
  return grpc::statusError(grpc::Code::Unimplemented, fmt::format("method {} not implemented", name));
}

}  // namespace

#define TESSOR_GRPC_METHOD(name, req, resp)                                                                        \
  Result<::settings::v1::resp> GrpcSettingsService::name(const Context& ctx, const ::settings::v1::req& request) { \
    static const std::string path = std::string(kSettingsServicePrefix) + #name;                                   \
    return unary<::settings::v1::resp>(*channel_, ctx, path, request);                                             \
  }                                                                                                                \
  Result<::settings::v1::resp> UnimplementedSettingsService::name(const Context&, const ::settings::v1::req&) {    \
    return unimplemented(#name);                                                                                   \
  }
TESSOR_SETTINGS_METHODS(TESSOR_GRPC_METHOD)
#undef TESSOR_GRPC_METHOD

#define TESSOR_GRPC_METHOD(name, req, resp)                                                             \
  Result<::api::v1::resp> GrpcLibraryService::name(const Context& ctx, const ::api::v1::req& request) { \
    static const std::string path = std::string(kLibraryServicePrefix) + #name;                         \
    return unary<::api::v1::resp>(*channel_, ctx, path, request);                                       \
  }                                                                                                     \
  Result<::api::v1::resp> UnimplementedLibraryService::name(const Context&, const ::api::v1::req&) {    \
    return unimplemented(#name);                                                                        \
  }
TESSOR_LIBRARY_METHODS(TESSOR_GRPC_METHOD)
#undef TESSOR_GRPC_METHOD

}  // namespace tessor::api
