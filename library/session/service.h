#pragma once
// How the components that act for the signed-in user reach the service: the shared service-API
// connection, and a request context that carries the user's bearer token and the call's deadline.
// Also the one way these components tell of a failure the user cannot act on.
//
// Thread safety: a Service is set up once and only read afterwards; its calls may come from any
// thread, as the functions it holds allow.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/connection.h"
#include "base/result.h"
#include "lib/context.h"

namespace tessor::session {

struct Service {
  // The shared service-API connection, asked for every call; none: every call fails.
  std::function<Result<std::shared_ptr<const api::ApiConnection>>()> connection;
  // The signed-in user's access token at the moment of the call; none: an empty token.
  std::function<std::string()> accessToken;
  std::chrono::milliseconds timeout{10000};

  Result<std::shared_ptr<const api::ApiConnection>> api() const;
  // A fresh context for one call: the bearer token and the deadline.
  Context context() const;
};

// Wraps `err` with `phrase`, reports it and writes it to standard error with the date and time
// (not to the application log); false when `err` is ok.
bool checkErr(const std::function<void(const Error&)>& report, const Status& err, std::string_view phrase);

}  // namespace tessor::session
