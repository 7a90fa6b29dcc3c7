#include "api/grpc/channel.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "api/compressor/s2.h"
#include "api/grpc/frame.h"
#include "api/grpc/metadata.h"
#include "api/grpc/reply.h"
#include "api/grpc/status.h"
#include "base/thread_annotations.h"
#include "lib/http/http.h"
#include "lib/settings.h"
#include "lib/strings.h"
#include "lib/task.h"

// libcurl makes the connection (TCP, TLS, the trusted roots, ALPN) and then only carries bytes;
// the HTTP/2 streams are our own, on nghttp2. libcurl 7.88's own HTTP/2 layer loses the trailers
// of a stream that ends while another stream's data is held back, and the status of a stream
// that the server answers and then resets before the request body went out, so a call there
// could fail although the server answered it.

namespace tessor::grpc {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Flow-control windows we grant the server. Replies are taken as they arrive, so these bound
// nothing but the bytes in flight.
constexpr int32_t kStreamWindow = 32 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;
constexpr size_t kReadChunk = 64 * 1024;
// Times a call is sent again after the server refused its stream unanswered (REFUSED_STREAM, or
// a GOAWAY that left it out): it never reached the service.
constexpr int kMaxRefusals = 3;
// Reads of one connection before the loop looks at deadlines and other connections again.
constexpr int kReadsPerTurn = 64;

// Metadata names are lower-case [0-9a-z-_.]; values printable ASCII. Anything else could smuggle
// header lines into the request, so the call is refused.
bool validMetadata(std::string_view name, std::string_view value) {
  if (name.empty() || name.front() == ':' || strings::startsWith(name, "grpc-")) return false;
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

Error closingError() { return statusError(Code::Canceled, "grpc: the client connection is closing"); }
Error connectionError(std::string_view why) {
  return statusError(Code::Unavailable, fmt::format("connection error: desc = \"transport: {}\"", why));
}

}  // namespace

struct Conn;

// What one sending of a call builds up: its stream and the server's reply so far. A call the
// server refused unanswered is sent again from a fresh one.
struct Attempt : Reply {
  Conn* conn = nullptr;  // while it runs on a connection
  int32_t stream = 0;
  size_t sent = 0;
};

// One call, shared by its caller and the I/O thread. The I/O thread alone touches the attempt
// while the call runs; the caller reads it once `done` is set.
struct Call : Attempt {
  Fields requestHeaders;  // pseudo-headers first
  std::string body;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool finished = false;
  int refusals = 0;

  // Completion.
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  // Written with mu held before done is set, and read by the caller only once it saw done.
  std::optional<Error> failure;  // ended without the server's reply: cancelled, deadline, closing, connection
  bool transportFailure = false;

  void complete(std::optional<Error> err, bool transport = false) EXCLUDES(mu) {
    MutexLock lock(mu);
    failure = std::move(err);
    transportFailure = transport;
    done = true;
    cv.notify_all();
  }

  // Forgets a refused attempt, to be sent again.
  void restart() {
    Attempt fresh;
    fresh.maxReceive = maxReceive;
    static_cast<Attempt&>(*this) = std::move(fresh);
  }
};

// One HTTP/2 connection: a libcurl handle that made the TLS connection and an nghttp2 client
// session over it. I/O thread only.
struct Conn {
  CURL* easy = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
  nghttp2_session* h2 = nullptr;
  std::map<int32_t, std::shared_ptr<Call>> streams;
  std::vector<std::shared_ptr<Call>> refused;  // to be sent again
  std::string out;
  size_t outPos = 0;
  bool wantWrite = false;
  bool moreToRead = false;  // stopped reading with bytes possibly left in TLS
  std::optional<std::string> broken;
  bool exhausted = false;  // no stream ids left

  ~Conn() {
    if (h2) nghttp2_session_del(h2);
    if (easy) curl_easy_cleanup(easy);
  }

  bool usable() const { return !broken && !exhausted && nghttp2_session_check_request_allowed(h2); }

  Call* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  static Conn* of(void* user) { return static_cast<Conn*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Call* c = of(user)->find(frame->hd.stream_id);
    if (!c || frame->hd.type != NGHTTP2_HEADERS) return 0;
    c->beginHeaders();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Call* c = of(user)->find(frame->hd.stream_id);
    if (!c || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    return c->takeField(n, v) ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Call* c = of(user)->find(frame->hd.stream_id);
    if (!c) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) c->endHeaders();
    if (frame->hd.type == NGHTTP2_RST_STREAM) c->resetByServer = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->remoteEnded = true;
      // The server answered before the whole request went out: the rest is not wanted.
      if (c->sent < c->body.size())
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    Call* c = of(user)->find(stream);
    if (!c || c->abort) return 0;
    if (!c->takeBody(data, len)) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    Conn* conn = of(user);
    auto it = conn->streams.find(stream);
    if (it == conn->streams.end()) return 0;
    std::shared_ptr<Call> c = std::move(it->second);
    conn->streams.erase(it);
    if (code == NGHTTP2_REFUSED_STREAM && c->httpStatus == 0 && !c->abort && c->refusals < kMaxRefusals) {
      c->refusals++;
      c->restart();
      conn->refused.push_back(std::move(c));
      return 0;
    }
    c->closeCode = code;
    c->conn = nullptr;
    c->finished = true;
    c->complete(std::nullopt);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Call* c = of(user)->find(stream);
    // A call that ended is being reset; its data waits for the reset to close the stream.
    if (!c) return NGHTTP2_ERR_DEFERRED;
    size_t n = std::min(length, c->body.size() - c->sent);
    std::memcpy(buf, c->body.data() + c->sent, n);
    c->sent += n;
    if (c->sent == c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Sets up the HTTP/2 session once the TLS connection is up.
  bool startSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Servers in the wild send values with blanks at their ends; they are kept as they are.
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
    int rv = nghttp2_session_client_new2(&h2, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListSize)},
    };
    if (nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(h2, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  void fail(std::string why) {
    if (!broken) broken = std::move(why);
  }

  // Feeds what the connection has to the session, until TLS has nothing more for now.
  void readIn() {
    moreToRead = false;
    if (broken) return;
    char buf[kReadChunk];
    for (int i = 0; i < kReadsPerTurn; ++i) {
      size_t n = 0;
      CURLcode rc = curl_easy_recv(easy, buf, sizeof buf, &n);
      if (rc == CURLE_AGAIN) return;
      if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
      if (n == 0) return fail("the server closed the connection");
      ssize_t used = nghttp2_session_mem_recv(h2, reinterpret_cast<const uint8_t*>(buf), n);
      if (used < 0) return fail(nghttp2_strerror(static_cast<int>(used)));
    }
    moreToRead = true;
  }

  // Sends what the session has, until TLS takes no more for now. The pending bytes stay where
  // they are until sent: TLS wants a write it could not finish repeated with the same bytes.
  void writeOut() {
    wantWrite = false;
    if (broken) return;
    for (;;) {
      if (outPos == out.size()) {
        out.clear();
        outPos = 0;
        while (out.size() < (256u << 10)) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(h2, &data);
          if (n < 0) return fail(nghttp2_strerror(static_cast<int>(n)));
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (out.empty()) break;
      }
      size_t n = 0;
      CURLcode rc = curl_easy_send(easy, out.data() + outPos, out.size() - outPos, &n);
      if (rc == CURLE_AGAIN) {
        wantWrite = true;
        return;
      }
      if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
      outPos += n;
    }
    // The session is over (a GOAWAY, a fatal error) once it neither reads nor writes.
    if (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2)) fail("the connection was shut down");
  }
};

struct Http2Channel::Impl {
  DialOptions options;
  std::string caPem;
  int wakeFd = -1;
  Task io;

  Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::deque<std::shared_ptr<Call>> incoming GUARDED_BY(mu);
  std::deque<std::shared_ptr<Call>> cancels GUARDED_BY(mu);
  // The connection being made, on a task of its own so that calls stay cancellable meanwhile;
  // stopping the task makes libcurl give the connection up.
  Task connector;
  bool connecting = false;                   // I/O thread only
  CURL* connected GUARDED_BY(mu) = nullptr;  // handed over by the connector once it is done
  bool connectDone GUARDED_BY(mu) = false;
  CURLcode connectRc GUARDED_BY(mu) = CURLE_OK;
  // Written by the connector (libcurl, the handshake) before it sets connectDone, and read once
  // connectDone is seen; reset by the I/O thread before the connector starts.
  char connectErr[CURL_ERROR_SIZE] = {0};
  bool connectH2 = false;

  // I/O thread only.
  std::vector<std::unique_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Call>> pending;  // waiting for a connection

  ~Impl() {
    if (io.running()) {
      {
        MutexLock lock(mu);
        stopping = true;
      }
      wake();
      io.join();
    }
    if (wakeFd >= 0) close(wakeFd);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd, &one, sizeof one);
  }

  void submit(std::shared_ptr<Call> call) {
    {
      MutexLock lock(mu);
      if (stopping) {
        call->complete(closingError());
        return;
      }
      incoming.push_back(std::move(call));
    }
    wake();
  }

  void cancel(std::shared_ptr<Call> call) {
    {
      MutexLock lock(mu);
      cancels.push_back(std::move(call));
    }
    wake();
  }

  // libcurl makes a TLS context for each connection. It gives no TLS session of a connect-only
  // handle once it is connected, so the protocol the server picked is taken as the handshake
  // completes.
  static CURLcode onSslContext(CURL*, void* ctx, void* user) {
    static constexpr unsigned char h2[] = {2, 'h', '2'};
    auto* c = static_cast<SSL_CTX*>(ctx);
    if (SSL_CTX_set_alpn_protos(c, h2, sizeof h2) != 0) return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_app_data(c, user);
    SSL_CTX_set_info_callback(c, onTlsInfo);
    return CURLE_OK;
  }

  static void onTlsInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    auto* impl = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!impl) return;
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    impl->connectH2 = alpnLen == 2 && std::memcmp(alpn, "h2", 2) == 0;
  }

  static int onProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
  }

  void startConnect() {
    connecting = true;
    CURL* e = curl_easy_init();
    if (!e) {
      connecting = false;
      failPending(statusError(Code::Internal, "grpc: could not set up the connection"));
      return;
    }
    connectErr[0] = 0;
    connectH2 = false;
    // Like every request of the program, the connection may speak only http or https, whatever
    // the address holds.
    if (curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      curl_easy_cleanup(e);
      connecting = false;
      failPending(statusError(Code::Internal, "grpc: could not limit the connection to http and https"));
      return;
    }
    std::string url = "https://" + options.address + "/";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, connectErr);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // libcurl would run its own HTTP/2 on a connection whose handshake chose h2, so its ALPN is
    // off and h2 is offered through the TLS context instead (onSslContext). Whether the server
    // took it is checked before any request.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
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
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    connector = Task("grpc-connect", [this, e](std::stop_token stop) {
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &stop);
      CURLcode rc = curl_easy_perform(e);
      {
        MutexLock lock(mu);
        connected = e;
        connectRc = rc;
        connectDone = true;
      }
      wake();
    });
  }

  // Takes the connection the connector made, or its failure, into use.
  void finishConnect() {
    CURL* e = nullptr;
    CURLcode rc = CURLE_OK;
    std::string err;
    bool h2 = false;
    {
      MutexLock lock(mu);
      if (!connectDone) return;
      e = connected;
      rc = connectRc;
      err = connectErr;
      h2 = connectH2;
      connected = nullptr;
      connectDone = false;
    }
    connector.join();
    connecting = false;
    auto conn = std::make_unique<Conn>();
    conn->easy = e;
    if (rc != CURLE_OK) {
      failPending(connectionError(err.empty() ? curl_easy_strerror(rc) : err), true);
      return;
    }
    if (!h2) {
      failPending(connectionError("the server did not negotiate HTTP/2"), true);
      return;
    }
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &conn->fd) != CURLE_OK || conn->fd == CURL_SOCKET_BAD ||
        !conn->startSession()) {
      failPending(connectionError("could not start the HTTP/2 session"), true);
      return;
    }
    conns.push_back(std::move(conn));
    std::deque<std::shared_ptr<Call>> waiting;
    waiting.swap(pending);
    for (auto& c : waiting) start(c);
  }

  void failPending(const Error& err, bool transport = false) {
    std::deque<std::shared_ptr<Call>> waiting;
    waiting.swap(pending);
    for (auto& c : waiting) {
      c->finished = true;
      c->complete(err, transport);
    }
  }

  Conn* usableConn() {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      if ((*it)->usable()) return it->get();
    }
    return nullptr;
  }

  void start(const std::shared_ptr<Call>& c) {
    if (c->finished) return;
    if (c->deadline && std::chrono::steady_clock::now() >= *c->deadline) {
      c->finished = true;
      c->complete(deadlineError());
      return;
    }
    Conn* conn = usableConn();
    if (!conn) {
      pending.push_back(c);
      return;
    }
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : c->requestHeaders) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.read_callback = Conn::readBody;
    int32_t id = nghttp2_submit_request(conn->h2, nullptr, nva.data(), nva.size(), &body, nullptr);
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      conn->exhausted = true;
      pending.push_back(c);
      return;
    }
    if (id < 0) {
      c->finished = true;
      c->complete(statusError(Code::Internal, fmt::format("grpc: could not start the call: {}", nghttp2_strerror(id))));
      return;
    }
    c->conn = conn;
    c->stream = id;
    conn->streams.emplace(id, c);
  }

  // Ends a call that is still running with `err`, resetting its stream.
  void end(const std::shared_ptr<Call>& c, Error err) {
    if (c->finished) return;
    if (c->conn) {
      c->conn->streams.erase(c->stream);
      nghttp2_submit_rst_stream(c->conn->h2, NGHTTP2_FLAG_NONE, c->stream, NGHTTP2_CANCEL);
      c->conn = nullptr;
    } else {
      auto it = std::find(pending.begin(), pending.end(), c);
      if (it != pending.end()) pending.erase(it);
    }
    c->finished = true;
    c->complete(std::move(err));
  }

  std::optional<std::chrono::steady_clock::time_point> expireDeadlines() {
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::shared_ptr<Call>> late;
    auto look = [&](const std::shared_ptr<Call>& c) {
      if (!c->deadline) return;
      if (*c->deadline <= now)
        late.push_back(c);
      else if (!next || *c->deadline < *next)
        next = c->deadline;
    };
    for (auto& c : pending) look(c);
    for (auto& conn : conns) {
      for (auto& [id, c] : conn->streams) look(c);
    }
    for (auto& c : late) end(c, deadlineError());
    return next;
  }

  // Sends the calls that the server refused again, on a connection that takes new streams.
  void retryRefused() {
    std::vector<std::shared_ptr<Call>> again;
    for (auto& conn : conns) {
      for (auto& c : conn->refused) again.push_back(std::move(c));
      conn->refused.clear();
    }
    for (auto& c : again) start(c);
  }

  // Ends the calls of connections that broke, and drops connections that serve nothing more.
  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& conn = **it;
      if (conn.broken) {
        auto streams = std::move(conn.streams);
        conn.streams.clear();
        for (auto& [id, c] : streams) {
          c->conn = nullptr;
          c->finished = true;
          // A status the server sent stands, whatever became of the connection afterwards.
          if (c->hasStatus())
            c->complete(std::nullopt);
          else
            c->complete(connectionError(*conn.broken), true);
        }
        it = conns.erase(it);
      } else if (!conn.usable() && conn.streams.empty() && !conn.wantWrite) {
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Call>> add, drop;
      {
        MutexLock lock(mu);
        if (stopping) break;
        add.swap(incoming);
        drop.swap(cancels);
      }
      finishConnect();
      // What the connections have comes first: a connection the server closed is noticed before
      // a new call is put on it.
      for (auto& conn : conns) conn->readIn();
      retryRefused();
      reap();
      for (auto& c : add) start(c);
      for (auto& c : drop) end(c, statusError(Code::Canceled, "context canceled"));
      auto next = expireDeadlines();
      for (auto& conn : conns) conn->writeOut();
      retryRefused();
      reap();
      if (!pending.empty() && !connecting && !usableConn()) startConnect();

      std::vector<pollfd> fds;
      fds.push_back({wakeFd, POLLIN, 0});
      bool more = false;
      for (auto& conn : conns) {
        fds.push_back({conn->fd, static_cast<short>(POLLIN | (conn->wantWrite ? POLLOUT : 0)), 0});
        more = more || conn->moreToRead;
      }
      int timeout = -1;
      if (more) {
        timeout = 0;
      } else if (next) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
      }
      poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto n = read(wakeFd, &v, sizeof v);
      }
    }
    // Closing: every call still waiting ends, and the connector is stopped and joined.
    for (auto& conn : conns) {
      for (auto& [id, c] : conn->streams) {
        c->finished = true;
        c->complete(closingError());
      }
      for (auto& c : conn->refused) {
        c->finished = true;
        c->complete(closingError());
      }
      conn->streams.clear();
      conn->refused.clear();
    }
    conns.clear();
    failPending(closingError());
    if (connecting) {
      connector.stop();
      MutexLock lock(mu);
      if (connected) curl_easy_cleanup(connected);
      connected = nullptr;
    }
    MutexLock lock(mu);
    for (auto& c : incoming) c->complete(closingError());
    incoming.clear();
  }

  Result<std::shared_ptr<Call>> prepare(const Context& ctx, std::string_view method, std::string_view request,
                                        const CallOptions& opts) {
    auto c = std::make_shared<Call>();
    c->maxReceive = opts.maxReceiveMessageSize;
    // The I/O loop waits by the steady clock; the context's deadline is on the context's own clock.
    if (auto left = ctx.remaining()) c->deadline = std::chrono::steady_clock::now() + *left;

    const Compressor* comp = nullptr;
    if (!opts.compressor.empty()) {
      comp = findCompressor(opts.compressor);
      if (!comp)
        return statusError(
            Code::Internal,
            fmt::format("grpc: Compressor is not installed for requested grpc-encoding \"{}\"", opts.compressor));
    }
    c->body = comp ? frameMessage(comp->compress(request), true) : frameMessage(request, false);

    Fields& h = c->requestHeaders;
    h = {{":method", "POST"},
         {":scheme", "https"},
         {":path", std::string(method)},
         {":authority", options.address},
         {"content-type", "application/grpc"},
         {"user-agent", userAgent()},
         {"te", "trailers"},
         {"grpc-accept-encoding", std::string(kS2.name)}};
    if (comp) h.emplace_back("grpc-encoding", std::string(comp->name));
    if (auto left = ctx.remaining()) h.emplace_back("grpc-timeout", encodeTimeout(*left));
    for (const auto& [name, value] : outgoingMetadata(ctx)) {
      if (!validMetadata(name, value))
        return statusError(Code::Internal, fmt::format("grpc: invalid metadata entry {:?}", name));
      h.emplace_back(name, value);
    }
    return c;
  }

  static const std::string& userAgent() {
    static const std::string ua = fmt::format("{}/{} grpc-curl", settings::kAppName, settings::kVersion);
    return ua;
  }

  // Turns a finished call into the reply or the call's status error.
  static Result<std::string> interpret(Call& c, const Context& ctx) {
    // Past its deadline a call that the transport failed is a call that ran out of time.
    const bool late = ctx.deadline() && ctx.clock().now() >= *ctx.deadline();
    if (c.failure) {
      if (c.transportFailure && late) return deadlineError();
      return *c.failure;
    }
    return c.finish(late);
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
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return Error("could not create the HTTP/2 client");
  Impl* raw = impl.get();
  impl->io = Task("grpc-io", [raw] { raw->run(); });
  return std::shared_ptr<Http2Channel>(new Http2Channel(std::move(impl)));
}

const std::string& Http2Channel::address() const { return impl_->options.address; }

Result<std::string> Http2Channel::invoke(const Context& ctx, std::string_view method, std::string_view request) {
  return invoke(ctx, method, request, impl_->options.defaults);
}

Result<std::string> Http2Channel::invoke(const Context& ctx, std::string_view method, std::string_view request,
                                         const CallOptions& options) {
  if (ctx.stopToken().stop_requested()) return statusError(Code::Canceled, "context canceled");
  if (ctx.done()) return deadlineError();
  ASSIGN_OR_RETURN(std::shared_ptr<Call> call, impl_->prepare(ctx, method, request, options));
  impl_->submit(call);
  {
    Impl* impl = impl_.get();
    std::stop_callback onCancel(ctx.stopToken(), [impl, call] { impl->cancel(call); });
    MutexLock lock(call->mu);
    call->cv.wait(lock.native(), [&]() REQUIRES(call->mu) { return call->done; });
  }
  return Impl::interpret(*call, ctx);
}

}  // namespace tessor::grpc
