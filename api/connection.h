#pragma once
// The one connection to the service API that the whole process shares: one HTTP/2 channel to
// the API host, trusting only the certificates that the service's web site presents, with the
// settings and library service clients on it.

#include <memory>
#include <stop_token>

#include "api/client/services.h"
#include "api/grpc/channel.h"
#include "base/result.h"

namespace tessor::api {

struct ApiConnection {
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<LibraryService> libraryService;
  std::shared_ptr<SettingsService> settingsService;
};

// The shared connection, built on first use from the build settings "api_address" and
// "cert_source_address". Concurrent first callers wait for one build and get the same
// connection; a failed build ("could not fetch certs: ...", "could not add certs from PEM",
// "failed to dial server ...: ...") stores nothing, so the next call builds again. Calls never
// wait for the network: an unreachable API host shows as failing calls. A requested `stop` ends
// the certificate fetch of a build at once (the program is ending).
Result<std::shared_ptr<const ApiConnection>> ApiClient(std::stop_token stop = {});

// Drops the stored connection so that the next ApiClient() builds a new one (tests run in one
// process and point the settings at stand-ins of their own).
void resetApiClientForTesting();

}  // namespace tessor::api
