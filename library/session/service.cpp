/*
 * Builds what each service call needs from the held functions: the API connection, or the error
 * "no service API" when none is set, and a fresh context with the token and deadline.
 */
#include "library/session/service.h"

#include "api/grpc/metadata.h"
#include "lib/log.h"

namespace tessor::session {

Result<std::shared_ptr<const api::ApiConnection>> Service::api() const {
  if (!connection) return Error("no service API");
  return connection();
}

Context Service::context() const {
  std::string token = accessToken ? accessToken() : std::string();
  return grpc::NewRequestContext(token).withTimeout(timeout);
}

// Returns true on failure so that a caller can stop with one check, as in if (checkErr(...))
// return.
bool checkErr(const std::function<void(const Error&)>& report, const Status& err, std::string_view phrase) {
  if (err.ok()) return false;
  Error e = Error::wrap(phrase, err.error());
  if (report) report(e);
  log::stderrLine(e.message());
  return true;
}

}  // namespace tessor::session
