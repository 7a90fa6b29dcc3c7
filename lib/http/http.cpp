#include "lib/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "lib/strings.h"

namespace tessor::http {

namespace {

// The only schemes a request or its redirects may use.
constexpr const char* kSchemes = "http,https";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* req;
  Response* resp;
  bool aborted = false;
  bool answered = false;           // some part of an answer arrived
  std::optional<Error> readError;  // why the streamed body stopped
};

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->req->bodyReader(buf, size * n);
  if (!r.ok()) {
    t->readError = r.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*r, size * n);
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->answered = true;
  size_t len = size * n;
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, len))) {
      t->aborted = true;
      return 0;
    }
    return len;
  }
  t->resp->body.append(data, len);
  return len;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->answered = true;
  size_t len = size * n;
  std::string_view line(data, len);
  if (strings::startsWith(line, "HTTP/")) {
    // A new status line (after a redirect or an interim reply): start over.
    t->resp->headers.clear();
    std::string l = trim(line);
    size_t sp1 = l.find(' ');
    t->resp->protocol = l.substr(0, sp1);
    if (sp1 != std::string::npos) {
      size_t sp2 = l.find(' ', sp1 + 1);
      t->resp->reason = sp2 == std::string::npos ? std::string() : trim(l.substr(sp2 + 1));
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return len;
}

// curl rewinds only to the start, to send the body again on a new connection.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return t->req->bodyRewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->stop.stop_requested()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

namespace {

struct Attempt {
  Result<Response> result;
  // It failed on a connection kept from an earlier request, while its request was still going
  // out and before any answer: the server had closed that connection and cannot have acted on
  // a request it did not read whole.
  bool lostToAClosedConnection = false;
};

// One exchange on `curl`, every option set afresh: what an earlier request on the handle set is
// gone, its connection (and TLS session) stays for reuse unless `freshConnection` asks for a new
// one.
Attempt perform(CURL* curl, const Request& req, bool freshConnection) {
  curl_easy_reset(curl);
  Response resp;
  Transfer t{&req, &resp, false, false, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Addresses come from peers (a release's archive, the file clouds a token reply names, upload
  // addresses): none may make libcurl speak anything but HTTP, not even through a redirect.
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kSchemes) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kSchemes) != CURLE_OK)
    return {Error(fmt::format("{} {}: this libcurl cannot limit a request to {}", req.method, req.url, kSchemes),
                  ErrorDomain::Curl, static_cast<int>(CURLE_UNKNOWN_OPTION)),
            false};
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.lowSpeedTime.count()));
  if (req.timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  if (freshConnection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

  curl_blob blob{};
  if (req.caPem) {
    blob.data = const_cast<char*>(req.caPem->data());
    blob.len = req.caPem->size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    // As OpenSSL's own default does: SSL_CERT_FILE names the roots to trust (the local demo and
    // the tests point it at their test root). libcurl's built-in bundle would ignore it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.bodyReader) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(curl, CURLOPT_READDATA, &t);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
      if (req.bodyRewind) {
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
      }
    } else if (req.method != "DELETE" || !req.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    if (strings::equalsIgnoreCase(k, "content-type")) hasContentType = true;
  }
  headers = curl_slist_append(headers, "Expect:");
  // libcurl adds a form content type to POST bodies; only the type the caller names is sent.
  if (!hasContentType && (!req.body.empty() || req.bodyReader)) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  long connects = 0;
  curl_off_t sent = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_slist_free_all(headers);
  // Nothing of this call (the error buffer, the transfer) may be reached once it has returned.
  curl_easy_reset(curl);

  if (rc != CURLE_OK) {
    if (t.aborted && req.stop.stop_requested()) return {Error("request canceled"), false};
    if (t.readError)
      return {Error::wrap(fmt::format("{} {}: could not read request body", req.method, req.url), *t.readError), false};
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) detail = fmt::format("only {} addresses are fetched: {}", kSchemes, detail);
    Attempt failed{
        Error(fmt::format("{} {}: {}", req.method, req.url, detail), ErrorDomain::Curl, static_cast<int>(rc)), false};
    // libcurl opens a reused connection again itself when the server's close shows while it reads
    // the answer, but not when a send fails first (a large body still going out when the close
    // arrives). No new connection was made for a reused one.
    const int64_t bodySize = req.bodyReader ? req.bodySize : static_cast<int64_t>(req.body.size());
    failed.lostToAClosedConnection =
        rc == CURLE_SEND_ERROR && connects == 0 && !t.answered && status == 0 && (bodySize == 0 || sent < bodySize);
    return failed;
  }
  resp.status = status;
  return {std::move(resp), false};
}

}  // namespace

Result<Response> Do(const Request& req) {
  Connection once;
  return once.Do(req);
}

Connection::~Connection() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Response> Connection::Do(const Request& req) {
  if (!handle_) {
    globalInit();
    handle_ = curl_easy_init();
    if (!handle_) return Error("could not create HTTP client");
  }
  auto* curl = static_cast<CURL*>(handle_);
  Attempt first = perform(curl, req, false);
  // Sent once more, on a connection of its own, when the first send cannot have reached the
  // server whole; only when its body can go out again from its first byte.
  if (!first.lostToAClosedConnection || req.stop.stop_requested()) return std::move(first.result);
  if (req.bodyReader && !(req.bodyRewind && req.bodyRewind())) return std::move(first.result);
  return std::move(perform(curl, req, true).result);
}

std::string_view reasonPhrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string urlEncode(std::string_view text, bool plusForBlank) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plusForBlank) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields, bool plusForBlank) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += urlEncode(k, plusForBlank);
    out += '=';
    out += urlEncode(v, plusForBlank);
  }
  return out;
}

}  // namespace tessor::http
