#pragma once
// Internal to app/analytics: how both analytics clients take a collector's reply.

#include <fmt/format.h>

#include <string>

#include "base/result.h"
#include "lib/http/http.h"

namespace tessor::analytics {

// The reply as it came, or a status outside 2xx as an error naming the POST and the status.
inline Result<http::Response> checked(Result<http::Response> got, const std::string& url) {
  if (!got.ok()) return got;
  if (got->status < 200 || got->status > 299) {
    std::string reason(http::reasonPhrase(got->status));
    return Error(fmt::format("POST {}: unexpected status {}{}{}", url, got->status, reason.empty() ? "" : " ", reason),
                 ErrorDomain::Http, static_cast<int>(got->status));
  }
  return got;
}

}  // namespace tessor::analytics
