#pragma once
// A client of the product-analytics service's HTTP tracking interface: one event is the JSON
// object {"event", "properties"} (the properties carry the project token and the distinct id),
// base64-encoded as the form field "data" and POSTed to "/track". The service answers "1" when it
// took the event.

#include <chrono>
#include <string>

#include "base/result.h"
#include "lib/json.h"

namespace tessor::analytics {

class ProductAnalytics {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::seconds lowSpeedTime{60};
  };

  ProductAnalytics(std::string token, std::string apiUrl) : ProductAnalytics(std::move(token), std::move(apiUrl), {}) {}
  ProductAnalytics(std::string token, std::string apiUrl, Options options)
      : token_(std::move(token)), apiUrl_(std::move(apiUrl)), options_(options) {}

  // The error's text never holds the token: it travels only in the request body.
  Status Track(const std::string& distinctId, const std::string& event, const Json& properties);

  // The JSON text of one event as it is sent (before the base64 encoding).
  std::string eventText(const std::string& distinctId, const std::string& event, const Json& properties) const;

 private:
  std::string token_;
  std::string apiUrl_;
  Options options_;
};

}  // namespace tessor::analytics
