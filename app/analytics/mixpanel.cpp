/*
 * Builds one tracking event as JSON text and sends it to the service. eventText places the token
 * and distinct id in the event's properties and merges the caller's properties over them. Track
 * base64-encodes that text as the form field "data" and POSTs it with the configured timeouts. It
 * accepts the event only when the reply is 2xx and its body, trimmed of trailing blanks and line
 * ends, is exactly "1".
 */
#include "app/analytics/mixpanel.h"

#include <fmt/format.h>

#include "app/analytics/reply.h"
#include "app/analytics/ua.h"
#include "lib/http/http.h"
#include "lib/strings.h"

namespace tessor::analytics {

std::string ProductAnalytics::eventText(const std::string& distinctId, const std::string& event,
                                        const Json& properties) const {
  Json props = Json::object();
  props["token"] = token_;
  props["distinct_id"] = distinctId;
  // Token and distinct id are set first, so a property named "token" or "distinct_id" replaces
  // them. Properties that are not an object, such as null or an array, add nothing.
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) props[it.key()] = it.value();
  }
  return dumpJson(Json{{"event", event}, {"properties", std::move(props)}});
}

Status ProductAnalytics::Track(const std::string& distinctId, const std::string& event, const Json& properties) {
  http::Request req;
  req.method = "POST";
  req.url = apiUrl_ + "/track";
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = encodeValues({{"data", strings::base64Encode(eventText(distinctId, event, properties))}});
  req.connectTimeout = options_.connectTimeout;
  req.lowSpeedTime = options_.lowSpeedTime;
  auto got = checked(http::Do(req), req.url);
  if (!got.ok()) return got.error();
  // The service says "0" for an event it refused.
  std::string_view body = got->body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  // A reply of "1\r\n" passes here, while "0" or an empty body becomes an error.
  if (body != "1") {
    // At most 64 characters of the reply go into the message, and the {:?} format escapes them so
    // control bytes stay readable.
    std::string shown(body.substr(0, 64));
    return Error(fmt::format("POST {}: the event was not taken (reply {:?})", req.url, shown));
  }
  return Status::Ok();
}

}  // namespace tessor::analytics
