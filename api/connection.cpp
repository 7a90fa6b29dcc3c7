#include "api/connection.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "api/certs.h"
#include "api/client/grpc_services.h"
#include "base/thread_annotations.h"
#include "lib/log.h"
#include "lib/settings.h"

namespace tessor::api {

namespace {

SharedMutex& clientLock() {
  static SharedMutex mu;
  return mu;
}

std::shared_ptr<const ApiConnection>& storedClient() REQUIRES(clientLock()) {
  static std::shared_ptr<const ApiConnection> client;
  return client;
}

Result<std::shared_ptr<const ApiConnection>> build(std::stop_token stop) {
  const std::string address = settings::str("api_address");
  const std::string certSource = settings::str("cert_source_address");

  auto pem = fetchCerts(certSource, std::chrono::seconds(30), stop);
  if (!pem.ok()) return Error::wrap("could not fetch certs", pem.error());
  if (countPemCertificates(*pem) == 0) return Error("could not add certs from PEM");

  grpc::DialOptions options;
  options.address = address;
  options.caPem = std::move(*pem);
  options.defaults.compressor = "s2";
  options.defaults.maxReceiveMessageSize = grpc::kMaxReceiveMessageSize;
  options.connectTimeout = std::chrono::seconds(10);
  auto channel = grpc::Http2Channel::Dial(std::move(options));
  if (!channel.ok()) return Error::wrap(fmt::format("failed to dial server {}", address), channel.error());

  log::info("connected to: {}", address);
  auto client = std::make_shared<ApiConnection>();
  client->conn = *channel;
  client->libraryService = std::make_shared<GrpcLibraryService>(client->conn);
  client->settingsService = std::make_shared<GrpcSettingsService>(client->conn);
  return std::shared_ptr<const ApiConnection>(std::move(client));
}

}  // namespace

Result<std::shared_ptr<const ApiConnection>> ApiClient(std::stop_token stop) {
  // Always exclusive: the build (certificate fetch and dial) runs at most once at a time.
  WriterLock lock(clientLock());
  if (auto& stored = storedClient()) return stored;
  ASSIGN_OR_RETURN(auto built, build(stop));
  storedClient() = built;
  return built;
}

void resetApiClientForTesting() {
  WriterLock lock(clientLock());
  storedClient().reset();
}

}  // namespace tessor::api
