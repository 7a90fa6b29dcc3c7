/*
 * Runs a loopback TLS server that speaks gRPC over HTTP/2 for tests, recording the requests it
 * gets and answering them from per-path handlers or from early replies registered for a path. An
 * acceptor thread polls the listening socket and two eventfds (stop and connection-ended), and
 * starts one thread per accepted connection. That thread does the TLS handshake, insists on h2,
 * and drives an nghttp2 session whose callbacks are Impl's static methods. A finished request is
 * decoded and answered either on the connection thread or on a growing worker pool, which posts
 * the reply back through the connection's wake eventfd. The mutex mu_ guards handlers, records and
 * counters, and cv_ wakes the waitFor helpers.
 */
#include "testing/grpc_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "api/compressor/s2.h"
#include "api/grpc/frame.h"
#include "api/grpc/status.h"
#include "testing/bounds.h"

namespace tessor::testing {

namespace {

// A gRPC server speaks h2 only: a client that does not offer it fails the handshake.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  // The client's list is ALPN wire format: each name is one length byte followed by that many
  // bytes, e.g. a 2 then "h2", then an 8 then "http/1.1"; i steps over the length byte plus the
  // name.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // A length that runs past the list ends the search, which then fails the handshake.
    if (i + 1 + len > inlen) break;
    if (len == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // No h2 entry: the fatal alert aborts the TLS handshake, so serve never gets to the HTTP/2 loop.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Splits the request body into messages; sets decodeError (and the status to answer) on failure.
int decodeBody(GrpcRequest& req, size_t maxSize) {
  // Each message has a 5-byte prefix: a flag byte (0 plain, 1 compressed) and a big-endian 32-bit
  // length; e.g. 00 00 00 00 03 followed by three bytes is one plain 3-byte message.
  std::string_view rest(req.body);
  bool first = true;
  while (!rest.empty()) {
    if (rest.size() < 5) {
      req.decodeError = "truncated message prefix";
      return static_cast<int>(grpc::Code::Internal);
    }
    auto flag = static_cast<unsigned char>(rest[0]);
    uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(rest[1])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(rest[2])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(rest[3])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(rest[4]));
    // Written as size - 5 < len instead of 5 + len > size so a huge len cannot wrap; rest holds at
    // least 5 bytes here.
    if (rest.size() - 5 < len) {
      req.decodeError = "truncated message";
      return static_cast<int>(grpc::Code::Internal);
    }
    std::string_view payload = rest.substr(5, len);
    rest.remove_prefix(5 + len);
    // Only the flag of the first message sets req.compressed.
    if (first) req.compressed = flag == 1;
    first = false;
    if (flag == 0) {
      // Plain payloads are measured directly; compressed ones are capped by passing maxSize to the
      // decoder.
      if (payload.size() > maxSize) {
        req.decodeError = "request message larger than max";
        return static_cast<int>(grpc::Code::ResourceExhausted);
      }
      req.messages.emplace_back(payload);
    } else if (flag == 1) {
      // The compressed flag is accepted only with grpc-encoding equal to the s2 name; a missing
      // header reads as empty text and gives Unimplemented.
      std::string enc = req.header("grpc-encoding");
      if (enc != s2::kName) {
        req.decodeError = "Decompressor is not installed for grpc-encoding \"" + enc + "\"";
        return static_cast<int>(grpc::Code::Unimplemented);
      }
      auto out = s2::Decode(payload, maxSize);
      if (!out.ok()) {
        req.decodeError = "could not decompress the request: " + out.error().message();
        return static_cast<int>(out.error().is(ErrorDomain::Own, s2::kOutputTooLarge) ? grpc::Code::ResourceExhausted
                                                                                      : grpc::Code::Internal);
      }
      req.messages.push_back(std::move(*out));
    } else {
      req.decodeError = "unexpected payload format";
      return static_cast<int>(grpc::Code::Internal);
    }
  }
  // 0 means every message decoded; any other value is the gRPC status code dispatch answers with.
  return 0;
}

// The entry points into the two strings; with NV_FLAG_NONE nghttp2 copies them during the submit
// call, so they need to live only until that call returns.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

void setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

// Returns the first value with exactly this name, or empty text, so a missing header and an empty
// one look alike here.
std::string GrpcRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

// Tells a present but empty header apart from a missing one, which header() cannot.
bool GrpcRequest::hasHeader(const std::string& name) const {
  for (const auto& kv : headers) {
    if (kv.first == name) return true;
  }
  return false;
}

// One HTTP/2 connection: owned by its thread; handlers post replies to it from theirs.
struct GrpcPeer::Impl {
  // Per-stream state, keyed by stream id; created when request headers begin and erased in
  // onClose.
  struct Stream {
    GrpcRequest request;
    GrpcReply reply;
    // The response body handed to nghttp2 by readBody, from offset onwards.
    std::string out;
    size_t offset = 0;
    // Set once a reply was submitted; any later reply for the stream, from a worker or from
    // expire, is dropped.
    bool answered = false;
    bool refused = false;  // answered before the request ended; the rest of it is dropped
    // Makes onFrameSent reset the stream once its response headers were sent.
    bool resetAfterAnswer = false;
    // The first message's length is checked against the maximum once, as soon as 5 body bytes
    // arrived.
    bool prefixChecked = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // from grpc-timeout
  };

  GrpcPeer* peer = nullptr;
  int id = 0;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  // Eventfd bumped by post() so the connection thread's poll wakes up and calls takePosted.
  int wake_fd = -1;
  std::map<int32_t, Stream> streams;
  // Bytes taken from nghttp2 but not yet accepted by SSL_write; out_pos marks how far writing got.
  std::string out;
  size_t out_pos = 0;
  bool failed = false;

  // Guards posted, which worker threads fill while the connection thread drains it.
  std::mutex mu;
  std::deque<std::pair<int32_t, GrpcReply>> posted;

  ~Impl() {
    if (session) nghttp2_session_del(session);
    if (wake_fd >= 0) close(wake_fd);
  }

  // Called from worker threads; only the queue is touched here, and the eventfd write wakes the
  // connection thread to submit the reply.
  void post(int32_t stream, GrpcReply reply) {
    std::lock_guard lock(mu);
    posted.emplace_back(stream, std::move(reply));
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  static Impl* of(void* user) { return static_cast<Impl*>(user); }

  // Only request HEADERS create a Stream, not trailers; the map size after insertion feeds the
  // peer's record of the most open streams.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl* c = of(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->streams[frame->hd.stream_id].request.connection = c->id;
      c->peer->noteOpenStreams(static_cast<int>(c->streams.size()));
    }
    return 0;
  }

  // Headers of unknown streams are ignored; request trailers of a known stream land in the same
  // list as its headers.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Impl* c = of(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    it->second.request.headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                            std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    Impl* c = of(user);
    auto it = c->streams.find(stream_id);
    // Once a stream is refused, the rest of its body is discarded.
    if (it == c->streams.end() || it->second.refused) return 0;
    Stream& s = it->second;
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    if (!s.prefixChecked && s.request.body.size() >= 5) {
      s.prefixChecked = true;
      const auto* p = reinterpret_cast<const unsigned char*>(s.request.body.data());
      // Big-endian length of the first message only; e.g. prefix 00 00 10 00 00 gives 1048576.
      size_t msgLen = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
      size_t max = c->peer->options_.maxRequestSize;
      // Too large: the request is recorded with a decodeError, its body freed, and it is answered
      // at once without waiting for the rest.
      if (msgLen > max) {
        GrpcRequest req = s.request;
        req.path = req.header(":path");
        req.decodeError = "request message larger than max";
        c->peer->record(std::move(req));
        s.request.body.clear();
        c->answerEarly(stream_id, GrpcReply::error(
                                      static_cast<int>(grpc::Code::ResourceExhausted),
                                      fmt::format("grpc: received message larger than max ({} vs. {})", msgLen, max)));
      }
    }
    return 0;
  }

  // Answers before the request ended, then resets the stream with NO_ERROR: the rest of the
  // request is not wanted. The reset is submitted once the answer went out (onFrameSent):
  // nghttp2 drops what is still queued for a stream that a reset was submitted for.
  void answerEarly(int32_t stream_id, GrpcReply reply) {
    auto it = streams.find(stream_id);
    // A stream already answered keeps its answer; refused then also stops onData and dispatch.
    if (it == streams.end() || it->second.answered) return;
    it->second.refused = true;
    it->second.resetAfterAnswer = true;
    // Early answers carry the status in the response headers and end the stream there.
    reply.trailersOnly = true;
    answer(stream_id, std::move(reply));
  }

  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Impl* c = of(user);
    // Only a sent HEADERS frame, the response headers, can trigger the deferred reset.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = c->streams.find(frame->hd.stream_id);
    if (it != c->streams.end() && it->second.resetAfterAnswer) {
      it->second.resetAfterAnswer = false;
      // NO_ERROR tells the client the call is over so it stops sending the body.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // Answers the streams whose grpc-timeout passed unanswered; gives the next such time.
  std::optional<std::chrono::steady_clock::time_point> expire() {
    // next becomes the earliest deadline still ahead, used as serve's poll timeout; e.g. deadlines
    // at now+5 ms and now+20 ms give now+5 ms.
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<int32_t> late;
    for (auto& [id, s] : streams) {
      if (s.answered || !s.deadline) continue;
      // A deadline equal to now already counts as passed.
      if (*s.deadline <= now)
        late.push_back(id);
      else if (!next || *s.deadline < *next)
        next = s.deadline;
    }
    for (int32_t id : late) {
      answerEarly(id, GrpcReply::error(static_cast<int>(grpc::Code::DeadlineExceeded), "context deadline exceeded"));
    }
    return next;
  }

  // Called for each whole frame received: request headers arm the grpc-timeout deadline when
  // enforceTimeouts is on, and may get an early reply registered for the path.
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl* c = of(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto it = c->streams.find(frame->hd.stream_id);
      if (it != c->streams.end() && c->peer->options_.enforceTimeouts) {
        if (auto t = grpc::decodeTimeout(it->second.request.header("grpc-timeout")))
          it->second.deadline = std::chrono::steady_clock::now() + *t;
      }
      // A request whose headers already end the stream gets no early reply; it goes straight to
      // dispatch below.
      if (it != c->streams.end() && !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        if (auto early = c->peer->earlyReplyFor(it->second.request.header(":path"))) {
          GrpcRequest req = it->second.request;
          req.path = req.header(":path");
          c->peer->record(req);
          c->answerEarly(frame->hd.stream_id, std::move(*early));
          // Returns before dispatch; the stream is refused, so its body is dropped.
          return 0;
        }
      }
    }
    // The request is complete when HEADERS (headers or trailers) or DATA carry END_STREAM.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->dispatch(frame->hd.stream_id);
    }
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    Impl* c = of(user);
    // Any close with a code other than NO_ERROR, from either side, counts as a reset.
    if (error_code != NGHTTP2_NO_ERROR) c->peer->resets_++;
    // With the Stream gone, answer drops any late reply for this id.
    c->streams.erase(stream_id);
    return 0;
  }

  static ssize_t readBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Impl* c = of(user);
    auto it = c->streams.find(stream_id);
    // The stream vanished: this failure ends only this stream, not the session.
    if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    // nghttp2 pulls at most length bytes per call; e.g. a 100-byte body and length 16384 give n =
    // 100 and the end at once, while an empty body returns 0 and ends at once.
    size_t n = std::min(length, s.out.size() - s.offset);
    std::memcpy(buf, s.out.data() + s.offset, n);
    s.offset += n;
    if (s.offset == s.out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // With trailers, the DATA frame must not end the stream: the submitted trailers end it
      // instead.
      if (!s.reply.omitTrailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto trailers = statusFields(s.reply);
        std::vector<nghttp2_nv> nva;
        for (const auto& [k, v] : trailers) nva.push_back(nv(k, v));
        nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  // grpc-status and, if set, the encoded grpc-message unless omitStatus, then the reply's own
  // trailers; used as trailers or, for trailers-only replies, as headers.
  static std::vector<std::pair<std::string, std::string>> statusFields(const GrpcReply& r) {
    std::vector<std::pair<std::string, std::string>> f;
    if (!r.omitStatus) {
      f.emplace_back("grpc-status", std::to_string(r.status));
      if (!r.statusMessage.empty()) f.emplace_back("grpc-message", grpc::encodeGrpcMessage(r.statusMessage));
    }
    for (const auto& kv : r.trailers) f.push_back(kv);
    return f;
  }

  // Runs on the connection thread when a request ended: copies, decodes and records it, then
  // builds a closure that picks the reply, a decode error first, Unimplemented when no handler
  // exists, else the handler's result.
  void dispatch(int32_t stream_id) {
    auto it = streams.find(stream_id);
    if (it == streams.end() || it->second.refused) return;
    GrpcRequest req = it->second.request;
    req.path = req.header(":path");
    int refuse = decodeBody(req, peer->options_.maxRequestSize);
    GrpcHandler handler = peer->handlerFor(req.path);
    peer->record(req);
    // The closure holds the Impl through a shared_ptr, so it stays alive for a worker even after
    // serve left its loop.
    std::shared_ptr<Impl> self = selfRef.lock();
    auto reply = [self, stream_id, req = std::move(req), refuse, handler] {
      GrpcReply reply;
      if (refuse != 0) {
        reply = GrpcReply::error(refuse, "grpc: " + req.decodeError);
      } else if (!handler) {
        reply = GrpcReply::error(static_cast<int>(grpc::Code::Unimplemented), "unknown method " + req.path);
      } else {
        reply = handler(req);
      }
      // A requested delay blocks the thread that builds the reply, the connection thread when
      // handlers run inline, and pause returns early once the peer stops.
      if (reply.delay.count() > 0) self->peer->pause(reply.delay);
      return reply;
    };
    // Inline handlers answer directly; otherwise a worker builds the reply and post() hands it
    // back to this thread.
    if (peer->options_.inlineHandlers) {
      answer(stream_id, reply());
    } else {
      peer->runHandler([self, stream_id, reply = std::move(reply)] { self->post(stream_id, reply()); });
    }
  }

  // Called only from the connection thread, by callbacks, expire and takePosted, so the session is
  // used without a lock.
  void answer(int32_t stream_id, GrpcReply reply) {
    auto it = streams.find(stream_id);
    // The client gave up on it, or it was answered already (at its deadline, say).
    if (it == streams.end() || it->second.answered) return;
    Stream& s = it->second;
    s.answered = true;
    // A reset code replaces any response: the stream is just reset with that code.
    if (reply.resetCode) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, *reply.resetCode);
      return;
    }
    // Compress when S2 is forced, or on Auto when the client's grpc-accept-encoding contains the
    // s2 name as a substring.
    bool compress = reply.compression == GrpcReply::Compression::S2 ||
                    (reply.compression == GrpcReply::Compression::Auto &&
                     s.request.header("grpc-accept-encoding").find(s2::kName) != std::string::npos);
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back(":status", std::to_string(reply.httpStatus));
    if (!reply.contentType.empty()) headers.emplace_back("content-type", reply.contentType);
    // A trailers-only reply has no body, so it announces no encoding.
    if (compress && !reply.trailersOnly) headers.emplace_back("grpc-encoding", std::string(s2::kName));
    for (const auto& kv : reply.headers) headers.push_back(kv);
    if (reply.trailersOnly) {
      for (auto& kv : statusFields(reply)) headers.push_back(std::move(kv));
    }
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : headers) nva.push_back(nv(k, v));
    if (reply.trailersOnly) {
      // No data provider: the headers frame ends the stream.
      nghttp2_submit_response(session, stream_id, nva.data(), nva.size(), nullptr);
      return;
    }
    // rawBody goes out unframed as given; otherwise one framed message only if sendMessage, and
    // with neither the body is empty and only trailers follow.
    if (reply.rawBody) {
      s.out = *reply.rawBody;
    } else if (reply.sendMessage) {
      s.out = compress ? grpc::frameMessage(s2::Encode(reply.message), true) : grpc::frameMessage(reply.message, false);
    }
    // Kept for readBody, which needs omitTrailers and the status fields when the body ends.
    s.reply = std::move(reply);
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    nghttp2_submit_response(session, stream_id, nva.data(), nva.size(), &provider);
  }

  void takePosted() {
    std::deque<std::pair<int32_t, GrpcReply>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(posted);
      uint64_t v;
      // Draining the eventfd inside the lock means any post after the swap writes it again, so no
      // reply waits without a wakeup.
      [[maybe_unused]] auto n = read(wake_fd, &v, sizeof v);
    }
    // Replies are submitted outside the lock, so workers can keep posting meanwhile.
    for (auto& [id, reply] : batch) answer(id, std::move(reply));
  }

  // Reads what TLS has; false once the peer closed or the session failed.
  bool readIn() {
    char buf[65536];
    for (;;) {
      // Loops until TLS has nothing more; WANT_READ or WANT_WRITE mean wait for poll, any other
      // result, a closed connection included, ends the connection.
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        // nghttp2 runs the callbacks synchronously here, so dispatch and early answers happen
        // inside this call.
        if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0)
          return false;
        continue;
      }
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      return false;
    }
  }

  // Writes what the session has; sets wantWrite when TLS could not take it all.
  bool writeOut(bool& wantWrite) {
    wantWrite = false;
    for (;;) {
      // A new batch is taken from nghttp2 only after the previous one was fully written; partial
      // writes resume from out_pos.
      if (out_pos == out.size()) {
        out.clear();
        out_pos = 0;
        // Collects chunks until at least 1 MiB or nghttp2 has nothing; e.g. three 400 KiB chunks
        // make one 1200 KiB batch.
        while (out.size() < (1u << 20)) {
          const uint8_t* data = nullptr;
          ssize_t n = nghttp2_session_mem_send(session, &data);
          if (n < 0) return false;
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (out.empty()) return true;
      }
      int n = SSL_write(ssl, out.data() + out_pos, static_cast<int>(out.size() - out_pos));
      if (n > 0) {
        out_pos += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl, n);
      // TLS cannot take more now; wantWrite makes serve poll the socket for POLLOUT.
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        wantWrite = true;
        return true;
      }
      return false;
    }
  }

  // Weak self-reference set in serve, so dispatch can give workers a shared_ptr without a
  // reference cycle.
  std::weak_ptr<Impl> selfRef;
};

// Builds the TLS context shared by all connections: TLS 1.2 or newer, the given certificate, and
// h2-only ALPN.
GrpcPeer::GrpcPeer(Leaf tls, GrpcPeerOptions options) : options_(options) {
  // TLS writes to a client that went away would otherwise end the test process (the program
  // itself ignores SIGPIPE from its start).
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("test gRPC peer: no TLS context");
  ssl_ctx_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let writeOut advance out_pos by what was sent on the non-blocking socket.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!useLeaf(*ctx, tls)) throw std::runtime_error("test gRPC peer: bad certificate");
  SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
  // stop_fd_ is never read, so once written it stays readable for every poll that watches it: the
  // acceptor, handshakes and connection loops.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Non-blocking, so the acceptor's drain read cannot block.
  ended_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

GrpcPeer::~GrpcPeer() {
  // Stops first, so no thread still polls the eventfds when they are closed.
  stop();
  if (stop_fd_ >= 0) close(stop_fd_);
  if (ended_fd_ >= 0) close(ended_fd_);
}

void GrpcPeer::handle(const std::string& path, GrpcHandler handler) {
  std::lock_guard lock(mu_);
  // A later handler for the same path replaces the earlier one.
  handlers_[path] = std::move(handler);
}

void GrpcPeer::refuseEarly(const std::string& path, GrpcReply reply) {
  std::lock_guard lock(mu_);
  // Registers a reply sent as soon as request headers for path arrive while the body is still
  // open.
  early_[path] = std::move(reply);
}

std::optional<GrpcReply> GrpcPeer::earlyReplyFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = early_.find(path);
  if (it == early_.end()) return std::nullopt;
  return it->second;
}

GrpcHandler GrpcPeer::handlerFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(path);
  return it == handlers_.end() ? GrpcHandler() : it->second;
}

// Called from connection threads; wakes anyone in waitForRequests.
void GrpcPeer::record(GrpcRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
  cv_.notify_all();
}

std::vector<GrpcRequest> GrpcPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool GrpcPeer::waitForRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] { return requests_.size() >= n; });
}

bool GrpcPeer::waitForHandshakes(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] { return handshakes_.load() >= n; });
}

void GrpcPeer::pause(std::chrono::milliseconds d) {
  // Sleeps for d but returns early when stop() sets stopping_; mu_ is released while waiting.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void GrpcPeer::noteOpenStreams(int n) {
  // Lock-free maximum: a failed exchange reloads seen and the loop ends once seen is at least n;
  // e.g. seen 3, n 5, while another thread stores 6 ends the loop because 5 > 6 is false.
  int seen = maxOpenStreams_.load();
  while (n > seen && !maxOpenStreams_.compare_exchange_weak(seen, n)) {
  }
}

// port_ is the port actually bound, known only after start().
std::string GrpcPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void GrpcPeer::start() {
  // Listens on loopback only; options port 0 lets the kernel pick a free port, read back with
  // getsockname.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 128) != 0)
    throw std::runtime_error("test gRPC peer could not bind 127.0.0.1");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = Task("grpc-peer", [this] { acceptLoop(); });
}

void GrpcPeer::acceptLoop() {
  int next = 0;
  for (;;) {
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {ended_fd_, POLLIN, 0}};
    // A failed poll, e.g. an interrupted one, just retries.
    if (poll(fds, 3, -1) < 0) continue;
    // Stop is checked before new connections, so a pending accept is not served after stop.
    if (fds[1].revents) return;
    if (fds[2].revents & POLLIN) {
      uint64_t v;
      // One read resets the eventfd counter, and joinConnections(false) then joins every thread
      // marked finished, so several endings are handled at once.
      [[maybe_unused]] auto n = read(ended_fd_, &v, sizeof v);
      joinConnections(false);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int id = ++next;
    // mu_ stays held until this iteration ends, through the thread's creation, so its own later
    // lock of mu_ waits until its map entry exists.
    std::lock_guard lock(mu_);
    ++unjoined_;
    ++accepted_;
    cv_.notify_all();
    connection_threads_[id].thread = Task("grpc-peer-conn", [this, fd, id] {
      serve(fd, id);
      {
        std::lock_guard done(mu_);
        auto it = connection_threads_.find(id);
        // Marked finished before signalling ended_fd_, so the acceptor's join finds it.
        if (it != connection_threads_.end()) it->second.finished = true;
      }
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(ended_fd_, &one, sizeof one);
    });
  }
}

void GrpcPeer::joinConnections(bool all) {
  // Threads are taken from the map under the lock but joined outside it, since finishing threads
  // lock mu_ themselves; all=true joins running ones too, which stop() does after stop_fd_ told
  // them to end.
  std::vector<Task> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = connection_threads_.begin(); it != connection_threads_.end();) {
      if (all || it->second.finished) {
        ended.push_back(std::move(it->second.thread));
        it = connection_threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t.join();
  std::lock_guard lock(mu_);
  // unjoined_ counts accepted connection threads not yet joined.
  unjoined_ -= ended.size();
  cv_.notify_all();
}

bool GrpcPeer::waitForAccepted(int n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] { return accepted_ >= n; });
}

bool GrpcPeer::waitForConnectionThreads(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, testing::bound(bound), [&] { return unjoined_ <= n; });
}

// Runs on a connection's own thread: a non-blocking TLS handshake driven by poll, then the HTTP/2
// loop until the session ends or the peer stops, then teardown.
void GrpcPeer::serve(int fd, int id) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setBlocking(fd, false);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_.get()));
  SSL_set_fd(ssl, fd);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  // The handshake gives up when the peer stops or the client stays silent for 10 s.
  int accepted = 0;
  for (;;) {
    accepted = SSL_accept(ssl);
    if (accepted == 1) break;
    int err = SSL_get_error(ssl, accepted);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    // Polls in the direction the handshake is waiting for, plus the stop eventfd.
    pollfd fds[2] = {{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0}, {stop_fd_, POLLIN, 0}};
    // 0 means 10 s passed; stop or a poll error also end the handshake.
    if (poll(fds, 2, 10000) <= 0 || fds[1].revents) break;
  }
  if (accepted == 1) {
    {
      std::lock_guard lock(mu_);
      handshakes_++;
      cv_.notify_all();
    }
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  }
  // A failed handshake leaves alpnLen 0, so this check also drops it; only h2 connections are
  // served.
  if (alpnLen != 2 || std::memcmp(alpn, "h2", 2) != 0) {
    // Empties this thread's OpenSSL error queue.
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    return;
  }
  connections_++;

  // Shared because worker closures may still hold it after serve returns.
  auto conn = std::make_shared<Impl>();
  conn->selfRef = conn;
  conn->peer = this;
  conn->id = id;
  conn->ssl = ssl;
  conn->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Impl::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Impl::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Impl::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Impl::onClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Impl::onFrameSent);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // "authorization: bearer " (an empty token) ends in a blank; real gRPC servers accept it.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  // Some clients reset every stream they have finished with (libcurl 7.88's HTTP/2 does);
  // nghttp2's guard against reset floods would end such a connection after a thousand calls.
  nghttp2_option_set_stream_reset_rate_limit(opt, UINT64_MAX / 2, UINT64_MAX / 2);
  // The user pointer is conn.get(); the callbacks turn it back into the Impl with Impl::of.
  nghttp2_session_server_new2(&conn->session, cbs, conn.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  // Per-stream initial window of 16 MiB, and below a connection window of 1 GiB (stream 0), so
  // flow control does not stall large bodies.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16u << 20},
  };
  nghttp2_submit_settings(conn->session, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(conn->session, NGHTTP2_FLAG_NONE, 0, 1 << 30);

  for (;;) {
    // Streams whose grpc-timeout passed are answered first, so that the answers go out now.
    auto next = conn->expire();
    bool wantWrite = false;
    if (!conn->writeOut(wantWrite)) break;
    // The loop ends when nghttp2 wants neither to read nor to write and TLS has nothing pending.
    if (!wantWrite && !nghttp2_session_want_read(conn->session) && !nghttp2_session_want_write(conn->session)) break;
    pollfd fds[3] = {{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                     {conn->wake_fd, POLLIN, 0},
                     {stop_fd_, POLLIN, 0}};
    int timeout = -1;
    if (next) {
      // The poll waits until the next deadline, rounded up; e.g. 2.3 ms left gives 3 ms, a passed
      // deadline gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (poll(fds, 3, timeout) < 0) continue;
    if (fds[2].revents) break;
    // POLLHUP and POLLERR also go to readIn, so SSL_read sees the close and the loop ends.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!conn->readIn()) break;
    }
    if (fds[1].revents & POLLIN) conn->takePosted();
  }

  // Handlers still running keep `conn` alive and post into it; nothing reads their replies.
  {
    std::lock_guard lock(conn->mu);
    nghttp2_session_del(conn->session);
    // Cleared so ~Impl, which may run later on a worker, does not delete the session again.
    conn->session = nullptr;
    conn->streams.clear();
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  conn->ssl = nullptr;
  close(fd);
}

void GrpcPeer::runHandler(std::function<void()> job) {
  // A worker is started whenever queued jobs outnumber idle workers, else one is woken; e.g. with
  // one idle worker, the first job wakes it (1 > 1 is false), and a second job queued before it
  // wakes makes 2 > 1 and starts another.
  std::lock_guard lock(pool_mu_);
  // After stop() closed the pool, new jobs are dropped.
  if (pool_closed_) return;
  jobs_.push_back(std::move(job));
  if (static_cast<int>(jobs_.size()) > idle_workers_) {
    workers_.emplace_back("grpc-peer-work", [this] {
      std::unique_lock lock(pool_mu_);
      for (;;) {
        // A worker counts as idle for as long as it waits.
        ++idle_workers_;
        pool_cv_.wait(lock, [&] { return !jobs_.empty() || pool_closed_; });
        --idle_workers_;
        // Queued jobs are still run after the pool closes; an empty queue then ends the worker.
        if (jobs_.empty()) return;
        auto next = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs without the lock, so others can queue meanwhile.
        lock.unlock();
        next();
        lock.lock();
      }
    });
  } else {
    pool_cv_.notify_one();
  }
}

void GrpcPeer::stop() {
  // Does nothing unless the acceptor runs.
  if (!acceptor_.running()) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so pausing handlers see it and wake up.
    stopping_ = true;
    cv_.notify_all();
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  // Connection threads also watch stop_fd_, so joining all of them returns.
  joinConnections(true);
  std::vector<Task> workers;
  {
    std::lock_guard lock(pool_mu_);
    pool_closed_ = true;
    workers.swap(workers_);
  }
  // Workers finish what is left in the queue before they see the closed pool.
  pool_cv_.notify_all();
  for (auto& t : workers) t.join();
  // The listening socket is closed only after the acceptor that polls it was joined.
  close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace tessor::testing
