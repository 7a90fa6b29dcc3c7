#pragma once
// The one HTTP client of the program, over libcurl. Without a total time limit a request still
// has a connect timeout and a low-speed abort, so nothing hangs forever. Never sends
// "Expect: 100-continue". Only http and https addresses are fetched, and redirects followed only
// to them: any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL and nothing reaches its address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessor::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Streams the request body instead of `body` (for bodies that must not be held in memory):
  // the body is exactly bodySize bytes, pulled in pieces by bodyReader, which fills up to `n`
  // bytes and returns the count, 0 at the end, or nothing to abort the transfer with its error.
  std::function<Result<size_t>(char* buf, size_t n)> bodyReader;
  int64_t bodySize = 0;
  // Puts the streamed body back at its first byte, for when it must be sent again (a reused
  // connection the server had closed is opened anew and the request repeated); false when it
  // cannot be. Without it such a request fails.
  std::function<bool()> bodyRewind;
  // Total limit of the whole exchange; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connectTimeout{30000};
  // Abort when fewer than lowSpeedBytes per second arrive for lowSpeedTime.
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{60};
  bool followRedirects = false;
  // Streams the reply body instead of collecting it; return false to abort the transfer.
  std::function<bool(std::string_view)> onBody;
  // Requested stop aborts the transfer with "request canceled".
  std::stop_token stop;
  // When set, only these PEM certificates are trusted (not the system's). Otherwise the file that
  // SSL_CERT_FILE names, when set, else the system's roots.
  std::optional<std::string> caPem;
};

struct Response {
  long status = 0;
  std::string reason;    // the status line's phrase; empty over HTTP/2
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  Headers headers;
  std::string body;

  // The first header of that name (case-insensitive), or empty text.
  std::string header(std::string_view name) const;
};

// Transport failures are errors; any HTTP status is a response.
Result<Response> Do(const Request& request);

// Consecutive requests over one client handle, so they share its connection (and its TLS session)
// while the server keeps it open; a new one is opened when the server has closed it, also when
// that close only shows as a failed send in the middle of the request (then the request goes once
// more, on a new connection, if its body can be sent again). Each request is sent exactly as Do()
// sends it. One thread at a time.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Response> Do(const Request& request);

 private:
  void* handle_ = nullptr;  // the CURL easy handle, made on the first request
};

// The standard reason phrase of a status code ("Not Found"), or empty text.
std::string_view reasonPhrase(long status);

// Percent-encodes a text for a URL query or form value; plusForBlank writes a blank as "+", as a
// URL query escapes it, instead of "%20".
std::string urlEncode(std::string_view text, bool plusForBlank = false);
// "a=1&b=2" from pairs, each side encoded by urlEncode.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields, bool plusForBlank = false);

}  // namespace tessor::http
