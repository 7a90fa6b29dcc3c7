#pragma once
// The service interfaces over a gRPC channel: each method serializes its request, invokes
// "/<package>.Service/<method>" on the channel and parses the reply. The clients hold only the
// channel and may be used by many tasks at once.

#include <memory>

#include "api/client/services.h"
#include "api/grpc/channel.h"

namespace tessor::api {

class GrpcSettingsService final : public SettingsService {
 public:
  explicit GrpcSettingsService(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
#define TESSOR_DEFINE_METHOD(name, req, resp) \
  Result<::settings::v1::resp> name(const Context& ctx, const ::settings::v1::req& request) override;
  TESSOR_SETTINGS_METHODS(TESSOR_DEFINE_METHOD)
#undef TESSOR_DEFINE_METHOD

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

class GrpcLibraryService final : public LibraryService {
 public:
  explicit GrpcLibraryService(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}
#define TESSOR_DEFINE_METHOD(name, req, resp) \
  Result<::api::v1::resp> name(const Context& ctx, const ::api::v1::req& request) override;
  TESSOR_LIBRARY_METHODS(TESSOR_DEFINE_METHOD)
#undef TESSOR_DEFINE_METHOD

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tessor::api
