#pragma once
// A client of the web-analytics measurement protocol: hits are records form-encoded by their
// keys, keys in ascending order and values escaped as a URL query escapes them (a blank as "+"),
// POSTed to the collector's "/collect" (or "/batch" for several hits at once).

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/http/http.h"

namespace tessor::analytics {

// Letters, digits and "-_.~" stay; a blank becomes "+"; every other byte (each byte of a
// multi-byte character too) becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view text);

// Form fields by key: a std::map keeps them in ascending key order, the order they are written in.
using Values = std::map<std::string, std::string>;
// "k1=v1&k2=v2", keys and values escaped by queryEscape.
std::string encodeValues(const Values& values);

struct Common {
  std::string TrackerID;   // "tid"
  std::string DataSource;  // "ds", left out when empty
};

struct User {
  std::string UserID;    // "uid", left out when empty
  std::string ClientID;  // "cid"
};

// Each left out when empty.
struct App {
  std::string Name;         // "an"
  std::string ID;           // "aid"
  std::string Version;      // "av"
  std::string InstallerID;  // "aiid"
};

struct Event {
  Common common;
  User user;
  App app;
  std::string Category;   // "ec"
  std::string Action;     // "ea"
  std::string Label;      // "el", left out when empty
  int64_t Value = 0;      // "ev", left out when 0
  std::string Exception;  // "exd", left out when empty
};

struct Transaction {
  Common common;
  User user;
  std::string ID;                // "ti"
  float Total = 0;               // "tr"
  float Tax = 0;                 // "tt"
  std::string Currency;          // "cu"
  std::string DocumentLocation;  // "dl"
};

struct Product {
  Common common;
  User user;
  std::string TransactionID;     // "ti"
  std::string SKU;               // "ic"
  std::string Name;              // "in"
  float Price = 0;               // "ip"
  std::string Currency;          // "cu"
  int64_t Quantity = 0;          // "iq"
  std::string DocumentLocation;  // "dl"
};

// The record's fields; "v" and "t" are the sender's.
Values valuesOf(const Event& e);
Values valuesOf(const Transaction& t);
Values valuesOf(const Product& p);

// The form of an event hit: the event's fields, "v" "1", "t" "event", and "cd<i>" for the i-th
// dimension (from 1).
std::string eventForm(const Event& e, const std::vector<std::string>& dimensions = {});

class UAClient {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{30000};
    // A collector that sends less than a byte a second for this long is given up.
    std::chrono::seconds lowSpeedTime{60};
  };

  // baseUrl: the collector's address (scheme and host), without a trailing path.
  explicit UAClient(std::string baseUrl) : UAClient(std::move(baseUrl), Options{}) {}
  UAClient(std::string baseUrl, Options options) : baseUrl_(std::move(baseUrl)), options_(options) {}

  // The collector's reply; a transport failure or a status outside 2xx is an error.
  Result<http::Response> SendEvent(const Event& e, const std::vector<std::string>& dimensions = {});
  Result<http::Response> SendTransaction(const Transaction& t);
  Result<http::Response> SendProduct(const Product& p);
  // Both hits in one request to "/batch", one line each.
  Result<http::Response> SendBoth(const Transaction& t, const Product& p);

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  Result<http::Response> post(const std::string& path, std::string body);

  std::string baseUrl_;
  Options options_;
};

}  // namespace tessor::analytics
