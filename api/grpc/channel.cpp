#include "api/grpc/channel.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/compressor/s2.h"
#include "api/grpc/frame.h"
#include "api/grpc/metadata.h"
#include "api/grpc/status.h"
#include "lib/http/http.h"
#include "lib/settings.h"

namespace tessor::grpc {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The message compressors the channel knows. Only "s2" is registered.
struct Compressor {
  std::string_view name;
  std::string (*compress)(std::string_view);
  Result<std::string> (*decompress)(std::string_view, size_t);
  int tooLargeCode;
};

const Compressor kS2{s2::kName, s2::Encode, s2::Decode, s2::kOutputTooLarge};

const Compressor* findCompressor(std::string_view name) { return name == kS2.name ? &kS2 : nullptr; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Metadata names are lower-case [0-9a-z-_.]; values printable ASCII. Anything else could smuggle
// header lines into the request, so the call is refused.
bool validMetadata(std::string_view name, std::string_view value) {
  if (name.empty() || name.front() == ':' || name.rfind("grpc-", 0) == 0) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool splitAddress(const std::string& address, std::string& host, int& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return false;
  host = address.substr(0, colon);
  std::string p = address.substr(colon + 1);
  if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  port = std::stoi(p);
  if (port <= 0 || port > 65535) return false;
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  return host.find_first_of(":/?#@ ") == std::string::npos;
}

bool isGrpcContentType(const std::string* value) {
  if (!value) return false;
  return *value == "application/grpc" || value->rfind("application/grpc+", 0) == 0 ||
         value->rfind("application/grpc;", 0) == 0;
}

std::string_view rstCodeName(std::string_view text) {
  static constexpr std::string_view names[] = {"REFUSED_STREAM",      "CANCEL",         "ENHANCE_YOUR_CALM",
                                               "INADEQUATE_SECURITY", "INTERNAL_ERROR", "PROTOCOL_ERROR",
                                               "FLOW_CONTROL_ERROR",  "STREAM_CLOSED",  "FRAME_SIZE_ERROR",
                                               "COMPRESSION_ERROR",   "CONNECT_ERROR",  "HTTP_1_1_REQUIRED",
                                               "NO_ERROR"};
  for (auto n : names) {
    if (text.find(n) != std::string_view::npos) return n;
  }
  return {};
}

}  // namespace

// One call, shared by its caller and the I/O thread. The I/O thread touches the response fields
// only while the transfer runs; the caller reads them after `done`.
struct Call {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string url;
  std::string body;
  size_t maxReceive = kMaxReceiveMessageSize;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Response, filled by libcurl's callbacks.
  long httpStatus = 0;
  bool headerBlockDone = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> trailers;
  unsigned char prefix[5] = {0};
  size_t prefixLen = 0;
  size_t payloadLeft = 0;
  bool inPayload = false;
  int messages = 0;
  unsigned char flag = 0;
  std::string payload;
  std::optional<Error> abort;  // set by a callback that stopped the transfer
  bool notH2 = false;
  std::optional<bool> grpcBody;  // decided at the first body bytes

  // Completion.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CURLcode rc = CURLE_OK;
  std::optional<Error> failure;  // cancelled, or the channel closed
  bool finished = false;         // I/O thread only

  ~Call() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }

  void complete(CURLcode code, std::optional<Error> err) {
    std::lock_guard lock(mu);
    rc = code;
    failure = std::move(err);
    done = true;
    cv.notify_all();
  }

  const std::string* find(const std::vector<std::pair<std::string, std::string>>& list, std::string_view name) const {
    for (const auto& kv : list) {
      if (kv.first == name) return &kv.second;
    }
    return nullptr;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Call*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      // A status line starts a new header block (an interim 1xx reply is dropped).
      c->headers.clear();
      c->headerBlockDone = false;
      size_t sp = line.find(' ');
      c->httpStatus = sp == std::string_view::npos ? 0 : std::atol(std::string(trim(line.substr(sp + 1))).c_str());
      return len;
    }
    std::string_view t = trim(line);
    if (t.empty()) {
      c->headerBlockDone = true;
      return len;
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return len;
    auto kv = std::make_pair(lower(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
    // Lines after the header block are the trailers, which libcurl hands over after the body.
    (c->headerBlockDone ? c->trailers : c->headers).push_back(std::move(kv));
    return len;
  }

  // Splits the body into length-prefixed messages as it arrives, so an oversized reply is refused
  // at its prefix instead of being buffered.
  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Call*>(user);
    size_t len = size * n;
    // An error page of a proxy or a non-gRPC server is not read as messages.
    if (!c->grpcBody) c->grpcBody = c->httpStatus == 200 && isGrpcContentType(c->find(c->headers, "content-type"));
    if (!*c->grpcBody) return len;
    std::string_view rest(data, len);
    while (!rest.empty()) {
      if (!c->inPayload) {
        size_t take = std::min(rest.size(), 5 - c->prefixLen);
        std::memcpy(c->prefix + c->prefixLen, rest.data(), take);
        c->prefixLen += take;
        rest.remove_prefix(take);
        if (c->prefixLen < 5) break;
        c->flag = c->prefix[0];
        size_t msgLen = (static_cast<size_t>(c->prefix[1]) << 24) | (static_cast<size_t>(c->prefix[2]) << 16) |
                        (static_cast<size_t>(c->prefix[3]) << 8) | static_cast<size_t>(c->prefix[4]);
        if (c->messages > 0) {
          c->abort = statusError(Code::Internal,
                                 "cardinality violation: expected <EOF> for non server-streaming RPCs, but "
                                 "received another message");
          return 0;
        }
        if (c->flag > 1) {
          c->abort = statusError(Code::Internal, fmt::format("grpc: received unexpected payload format {}", c->flag));
          return 0;
        }
        if (msgLen > c->maxReceive) {
          c->abort = statusError(Code::ResourceExhausted, fmt::format("grpc: received message larger than max ({} vs. {})",
                                                                      msgLen, c->maxReceive));
          return 0;
        }
        c->payload.clear();
        c->payload.reserve(msgLen);
        c->payloadLeft = msgLen;
        c->inPayload = true;
        c->prefixLen = 0;
      }
      size_t take = std::min(rest.size(), c->payloadLeft);
      c->payload.append(rest.data(), take);
      c->payloadLeft -= take;
      rest.remove_prefix(take);
      if (c->payloadLeft == 0) {
        c->inPayload = false;
        c->messages++;
      }
    }
    return len;
  }

  // Runs once the connection is up and before the request is sent: a server that did not agree
  // to HTTP/2 in the TLS handshake never sees the request.
  static int onPrereq(void* user, char*, char*, int, int) {
    auto* c = static_cast<Call*>(user);
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(c->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
      c->notH2 = true;
      return CURL_PREREQFUNC_ABORT;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &alpnLen);
    if (alpnLen != 2 || std::memcmp(alpn, "h2", 2) != 0) {
      c->notH2 = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }
};

struct Http2Channel::Impl {
  DialOptions options;
  std::string caPem;
  CURLM* multi = nullptr;
  std::thread io;

  std::mutex mu;
  bool stopping = false;
  std::deque<std::shared_ptr<Call>> incoming;
  std::deque<std::shared_ptr<Call>> cancels;

  ~Impl() {
    if (io.joinable()) {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      curl_multi_wakeup(multi);
      io.join();
    }
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(std::shared_ptr<Call> call) {
    {
      std::lock_guard lock(mu);
      if (stopping) {
        call->complete(CURLE_OK, statusError(Code::Canceled, "grpc: the client connection is closing"));
        return;
      }
      incoming.push_back(std::move(call));
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::shared_ptr<Call> call) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(std::move(call));
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    std::map<CURL*, std::shared_ptr<Call>> active;
    for (;;) {
      std::deque<std::shared_ptr<Call>> add, drop;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        add.swap(incoming);
        drop.swap(cancels);
      }
      for (auto& c : add) {
        if (curl_multi_add_handle(multi, c->easy) != CURLM_OK) {
          c->finished = true;
          c->complete(CURLE_FAILED_INIT, statusError(Code::Internal, "grpc: could not start the call"));
          continue;
        }
        active.emplace(c->easy, c);
      }
      for (auto& c : drop) {
        if (c->finished) continue;
        auto it = active.find(c->easy);
        if (it == active.end() || it->second != c) continue;
        curl_multi_remove_handle(multi, c->easy);
        active.erase(it);
        c->finished = true;
        c->complete(CURLE_OK, statusError(Code::Canceled, "context canceled"));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        auto it = active.find(easy);
        curl_multi_remove_handle(multi, easy);
        if (it == active.end()) continue;
        auto c = it->second;
        active.erase(it);
        c->finished = true;
        c->complete(rc, std::nullopt);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, c] : active) {
      curl_multi_remove_handle(multi, easy);
      c->finished = true;
      c->complete(CURLE_OK, statusError(Code::Canceled, "grpc: the client connection is closing"));
    }
    std::lock_guard lock(mu);
    for (auto& c : incoming) c->complete(CURLE_OK, statusError(Code::Canceled, "grpc: the client connection is closing"));
    incoming.clear();
  }

  Result<std::shared_ptr<Call>> prepare(const Context& ctx, std::string_view method, std::string_view request,
                                        const CallOptions& opts) {
    auto c = std::make_shared<Call>();
    c->maxReceive = opts.maxReceiveMessageSize;
    c->url = "https://" + options.address + std::string(method);

    const Compressor* comp = nullptr;
    if (!opts.compressor.empty()) {
      comp = findCompressor(opts.compressor);
      if (!comp) return statusError(Code::Internal, fmt::format("grpc: Compressor is not installed for requested grpc-encoding \"{}\"", opts.compressor));
    }
    c->body = comp ? frameMessage(comp->compress(request), true) : frameMessage(request, false);

    std::vector<std::string> lines = {
        "Content-Type: application/grpc",
        "TE: trailers",
        fmt::format("grpc-accept-encoding: {}", kS2.name),
        "Accept:",
        "Expect:",
    };
    if (comp) lines.push_back(fmt::format("grpc-encoding: {}", comp->name));
    if (auto left = ctx.remaining()) lines.push_back("grpc-timeout: " + encodeTimeout(*left));
    for (const auto& [name, value] : outgoingMetadata(ctx)) {
      if (!validMetadata(name, value))
        return statusError(Code::Internal, fmt::format("grpc: invalid metadata entry {:?}", name));
      // libcurl sends "name;" as a header with an empty value ("name:" would remove it).
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const auto& l : lines) c->headerList = curl_slist_append(c->headerList, l.c_str());

    CURL* e = curl_easy_init();
    if (!e || !c->headerList) return statusError(Code::Internal, "grpc: could not set up the call");
    c->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, c->url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, c->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c->body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headerList);
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, Call::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, c.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Call::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, c.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, Call::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, c.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the fetched pool is trusted: with CAINFO/CAPATH left at their defaults libcurl would
    // also trust the system's roots.
    curl_blob blob{};
    blob.data = const_cast<char*>(caPem.data());
    blob.len = caPem.size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    if (auto left = ctx.remaining()) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left->count())));
    }
    return c;
  }

  static const std::string& userAgent() {
    static const std::string ua = fmt::format("{}/{} grpc-curl", settings::kAppName, settings::kVersion);
    return ua;
  }

  // Turns a finished transfer into the reply or the call's status error.
  Result<std::string> interpret(Call& c, const Context& ctx) {
    if (c.failure) return *c.failure;
    if (c.abort) return *c.abort;
    if (c.notH2)
      return statusError(Code::Unavailable, "connection error: desc = \"transport: the server did not negotiate HTTP/2\"");

    const std::string* status = c.find(c.trailers, "grpc-status");
    bool trailersOnly = false;
    if (!status && c.trailers.empty()) {
      status = c.find(c.headers, "grpc-status");
      trailersOnly = status != nullptr;
    }
    if (c.rc != CURLE_OK && !(status && (trailersOnly || !c.trailers.empty()))) {
      return transportError(c, ctx);
    }

    long version = 0;
    curl_easy_getinfo(c.easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_2_0)
      return statusError(Code::Unavailable, "connection error: desc = \"transport: the server did not negotiate HTTP/2\"");

    const std::string* contentType = c.find(c.headers, "content-type");
    bool grpcType = isGrpcContentType(contentType);
    if (c.httpStatus != 200 || !grpcType) {
      Code code = c.httpStatus == 0 ? Code::Internal : codeForHttpStatus(c.httpStatus);
      std::vector<std::string> parts;
      if (c.httpStatus != 200)
        parts.push_back(fmt::format("unexpected HTTP status code received from server: {} ({})", c.httpStatus,
                                    http::reasonPhrase(c.httpStatus)));
      if (!grpcType)
        parts.push_back(fmt::format("transport: received unexpected content-type \"{}\"",
                                    contentType ? *contentType : std::string()));
      return statusError(code, fmt::format("{}", fmt::join(parts, "; ")));
    }

    if (!status) {
      if (c.trailers.empty()) return statusError(Code::Internal, "server closed the stream without sending trailers");
      return statusError(Code::Unknown, "malformed trailers: missing grpc-status");
    }
    const std::string* rawMessage = c.find(trailersOnly ? c.headers : c.trailers, "grpc-message");
    std::string message = rawMessage ? decodeGrpcMessage(*rawMessage) : std::string();
    int code = -1;
    if (!status->empty() && status->size() <= 9 &&
        std::all_of(status->begin(), status->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      code = std::atoi(status->c_str());
    }
    if (code < 0) return statusError(Code::Internal, fmt::format("transport: malformed grpc-status: {}", *status));
    if (code != 0) return statusError(static_cast<Code>(code), message);

    if (c.messages == 0) {
      if (c.inPayload || c.prefixLen > 0)
        return statusError(Code::Internal, "grpc: failed to receive the message: unexpected EOF");
      return statusError(Code::Internal, "cardinality violation: expected a reply message, but received <EOF>");
    }
    if (c.flag == 0) return std::move(c.payload);

    const std::string* encoding = c.find(c.headers, "grpc-encoding");
    if (!encoding || encoding->empty() || *encoding == "identity")
      return statusError(Code::Internal, "grpc: compressed flag set with identity or empty encoding");
    const Compressor* comp = findCompressor(*encoding);
    if (!comp)
      return statusError(Code::Unimplemented,
                         fmt::format("grpc: Decompressor is not installed for grpc-encoding \"{}\"", *encoding));
    auto out = comp->decompress(c.payload, c.maxReceive);
    if (!out.ok()) {
      if (out.error().code() == comp->tooLargeCode)
        return statusError(Code::ResourceExhausted,
                           fmt::format("grpc: received message after decompression larger than max {}", c.maxReceive));
      return statusError(Code::Internal, "grpc: failed to decompress the received message: " + out.error().message());
    }
    return std::move(*out);
  }

  Error transportError(Call& c, const Context& ctx) {
    std::string detail = c.errbuf[0] ? std::string(c.errbuf) : std::string(curl_easy_strerror(c.rc));
    switch (c.rc) {
      case CURLE_OPERATION_TIMEDOUT:
        if (ctx.deadline() && std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= *ctx.deadline())
          return statusError(Code::DeadlineExceeded, "context deadline exceeded");
        return statusError(Code::Unavailable, fmt::format("connection error: desc = \"transport: {}\"", detail));
      case CURLE_HTTP2_STREAM: {
        // libcurl drops the status of a stream that the server reset (NO_ERROR) before the
        // request body was sent, as servers do when they refuse a call at its headers.
        // libcurl then fails the stream without a text of its own, or "was closed cleanly".
        bool early = c.errbuf[0] == 0 || detail.find("was closed cleanly") != std::string::npos;
        std::string_view name = early ? "NO_ERROR" : rstCodeName(detail);
        Code code = Code::Internal;
        if (name == "REFUSED_STREAM") code = Code::Unavailable;
        else if (name == "CANCEL") code = Code::Canceled;
        else if (name == "ENHANCE_YOUR_CALM") code = Code::ResourceExhausted;
        else if (name == "INADEQUATE_SECURITY") code = Code::PermissionDenied;
        if (name.empty()) return statusError(code, "stream terminated: " + detail);
        return statusError(code, fmt::format("stream terminated by RST_STREAM with error code: {}", name));
      }
      case CURLE_OUT_OF_MEMORY:
        return statusError(Code::ResourceExhausted, detail);
      default:
        return statusError(Code::Unavailable, fmt::format("connection error: desc = \"transport: {}\"", detail));
    }
  }
};

Http2Channel::Http2Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Http2Channel::~Http2Channel() = default;

Result<std::shared_ptr<Http2Channel>> Http2Channel::Dial(DialOptions options) {
  std::string host;
  int port = 0;
  if (!splitAddress(options.address, host, port)) return Error(fmt::format("invalid address {:?}", options.address));
  globalInit();
  auto impl = std::make_unique<Impl>();
  impl->caPem = options.caPem;
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (!impl->multi) return Error("could not create the HTTP/2 client");
  curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // One connection for every call: further calls wait for it and share it.
  curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  Impl* raw = impl.get();
  impl->io = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Http2Channel>(new Http2Channel(std::move(impl)));
}

const std::string& Http2Channel::address() const { return impl_->options.address; }

Result<std::string> Http2Channel::invoke(const Context& ctx, std::string_view method, std::string_view request) {
  return invoke(ctx, method, request, impl_->options.defaults);
}

Result<std::string> Http2Channel::invoke(const Context& ctx, std::string_view method, std::string_view request,
                                         const CallOptions& options) {
  if (ctx.stopToken().stop_requested()) return statusError(Code::Canceled, "context canceled");
  if (ctx.done()) return statusError(Code::DeadlineExceeded, "context deadline exceeded");
  auto prepared = impl_->prepare(ctx, method, request, options);
  if (!prepared.ok()) return prepared.error();
  std::shared_ptr<Call> call = std::move(*prepared);
  impl_->submit(call);
  {
    Impl* impl = impl_.get();
    std::stop_callback onCancel(ctx.stopToken(), [impl, call] { impl->cancel(call); });
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
  }
  return impl_->interpret(*call, ctx);
}

}  // namespace tessor::grpc
