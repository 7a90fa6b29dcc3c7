/*
 * Exercises Http2Channel end to end against loopback servers: GrpcPeer, which answers each method
 * with a handler's GrpcReply and records every request it receives, and RawH2Server, which writes
 * fixed bytes after agreeing to h2. A typical test registers handlers, starts the peer, dials it
 * with the shared test root, makes calls, and then checks the reply or the status error's code and
 * exact text, what the peer received, and that the peer counted a single connection. Deadlines
 * come from two helpers: withDeadline for ones meant to expire, safetyNet for ones that only stop
 * a hang. Handlers that must block wait on a Latch that the test sets before the peer goes out of
 * scope, so no handler is left waiting.
 */
#include "api/grpc/channel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <random>
#include <thread>

#include "api/compressor/s2.h"
#include "api/grpc/metadata.h"
#include "api/grpc/status.h"
#include "lib/task.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/grpc_peer.h"
#include "testing/http_server.h"
#include "testing/latch.h"

namespace tessor::grpc {
namespace {

using testing::GrpcPeer;
using testing::GrpcReply;
using testing::GrpcRequest;

// The method path most tests register and call; other tests use their own paths under the same
// service.
constexpr const char* kEcho = "/test.v1.Service/Echo";

// Trusts the shared test root by default. Dial only sets the channel up and makes no connection,
// so a server that cannot be reached shows up only at the first invoke.
std::shared_ptr<Http2Channel> dial(const std::string& address, CallOptions defaults = {},
                                   std::string caPem = testing::sharedPki().root().certPem) {
  DialOptions o;
  o.address = address;
  o.caPem = std::move(caPem);
  o.defaults = std::move(defaults);
  auto ch = Http2Channel::Dial(o);
  EXPECT_TRUE(ch.ok()) << ch.error().message();
  return *ch;
}

// A deadline the test is about: it is meant to run out.
Context withDeadline(std::chrono::milliseconds d) { return NewRequestContext("token-1").withTimeout(d); }
// A deadline that only keeps a call that should succeed from hanging the test: scaled with the
// suite's other bounds, so a busy machine does not make it run out.
Context safetyNet(std::chrono::milliseconds d = std::chrono::seconds(10)) {
  return NewRequestContext("token-1").withTimeout(tessor::testing::bound(d));
}

TEST(Http2Channel, RoundTripCarriesGrpcHeadersAndS2BothWays) {
  GrpcPeer peer;
  // The handler prefixes "echo:", so the check below tells a decoded reply apart from the request
  // body returned unread.
  peer.handle(kEcho, [](const GrpcRequest& r) { return GrpcReply::ok("echo:" + r.message()); });
  peer.start();
  auto ch = dial(peer.address());

  // A 1000-byte body. The peer records whether it arrived compressed and whether it decoded, so s2
  // is checked in both directions.
  auto reply = ch->invoke(safetyNet(), kEcho, std::string(1000, 'x'));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "echo:" + std::string(1000, 'x'));

  ASSERT_EQ(peer.requests().size(), 1u);
  const GrpcRequest r = peer.requests().at(0);
  EXPECT_EQ(r.header(":method"), "POST");
  EXPECT_EQ(r.header(":scheme"), "https");
  EXPECT_EQ(r.header(":path"), kEcho);
  EXPECT_EQ(r.header("content-type"), "application/grpc");
  EXPECT_EQ(r.header("te"), "trailers");
  EXPECT_EQ(r.header("grpc-encoding"), "s2");
  EXPECT_EQ(r.header("grpc-accept-encoding"), "s2");
  // The token given to NewRequestContext becomes the bearer authorization header.
  EXPECT_EQ(r.header("authorization"), "bearer token-1");
  EXPECT_FALSE(r.hasHeader("expect"));
  EXPECT_TRUE(r.compressed);
  EXPECT_TRUE(r.decodeError.empty()) << r.decodeError;
  // grpc-timeout carries the call's remaining time. With safetyNet's scaled 10 s, it must lie
  // within the last second below bound(10 s), which allows for the time spent before the request
  // left.
  auto timeout = decodeTimeout(r.header("grpc-timeout"));
  ASSERT_TRUE(timeout.has_value()) << r.header("grpc-timeout");
  EXPECT_GT(*timeout, tessor::testing::bound(std::chrono::seconds(10)) - std::chrono::seconds(1));
  EXPECT_LE(*timeout, tessor::testing::bound(std::chrono::seconds(10)));
}

TEST(Http2Channel, IdentityRequestsAndUncompressedReplies) {
  GrpcPeer peer;
  peer.handle(kEcho, [](const GrpcRequest& r) {
    GrpcReply reply = GrpcReply::ok(r.message());
    reply.compression = GrpcReply::Compression::Identity;
    return reply;
  });
  peer.start();
  // An empty compressor sends requests uncompressed, yet the request still offers s2 in
  // grpc-accept-encoding.
  CallOptions identity;
  identity.compressor = "";
  auto ch = dial(peer.address(), identity);
  auto reply = ch->invoke(safetyNet(), kEcho, "plain");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "plain");
  const GrpcRequest r = peer.requests().at(0);
  EXPECT_FALSE(r.compressed);
  EXPECT_FALSE(r.hasHeader("grpc-encoding"));
  EXPECT_EQ(r.header("grpc-accept-encoding"), "s2");
  // An empty message is a valid reply too.
  auto empty = ch->invoke(safetyNet(), kEcho, "");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

TEST(Http2Channel, EmptyTokenSendsBearerWithItsTrailingBlank) {
  GrpcPeer peer;
  peer.handle(kEcho, [](const GrpcRequest&) { return GrpcReply::ok(""); });
  peer.start();
  auto ch = dial(peer.address());
  // The same scaled deadline as safetyNet but with an empty token, so the header is "bearer " with
  // nothing after the blank.
  auto reply =
      ch->invoke(NewRequestContext("").withTimeout(tessor::testing::bound(std::chrono::seconds(10))), kEcho, "");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(peer.requests().at(0).header("authorization"), "bearer ");
}

TEST(Http2Channel, MetadataThatCouldInjectHeadersIsRefused) {
  GrpcPeer peer;
  peer.handle(kEcho, [](const GrpcRequest&) { return GrpcReply::ok(""); });
  peer.start();
  auto ch = dial(peer.address());
  // The value holds CR LF followed by a header line. The call fails with Internal before any
  // stream opens, so the peer records no request at all.
  auto ctx = withOutgoingMetadata(safetyNet(), "authorization", "bearer x\r\nx-evil: 1");
  auto reply = ch->invoke(ctx, kEcho, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(codeOf(reply.error()), Code::Internal);
  EXPECT_TRUE(peer.requests().empty());
}

// One row of the status table: the reply the peer sends, the code expected, and the exact message,
// or an empty text to check the code alone.
struct StatusCase {
  const char* name;
  GrpcReply reply;
  Code code;
  std::string text;
};

// Every case starts from a well-formed OK reply with body "body", and the lambda spoils one part
// of it, so each row differs from success only in the way its name says.
GrpcReply with(std::function<void(GrpcReply&)> f) {
  GrpcReply r = GrpcReply::ok("body");
  f(r);
  return r;
}

TEST(Http2Channel, StatusesFromTrailersHeadersAndHttp) {
  const std::vector<StatusCase> cases = {
      {"trailers-only", GrpcReply::error(16, "token expired"), Code::Unauthenticated,
       "rpc error: code = Unauthenticated desc = token expired"},
      {"status in trailers after a message", with([](GrpcReply& r) {
         r.status = 5;
         r.statusMessage = "no such artist";
       }),
       Code::NotFound, "rpc error: code = NotFound desc = no such artist"},
      {"percent-decoded message", with([](GrpcReply& r) {
         // The trailers are written out in full so grpc-message can carry escapes: %C3%A9 and %25
         // decode, while the bare % at the end stays as it is, per the expected text.
         r.status = 3;
         r.omitStatus = true;
         r.trailers = {{"grpc-status", "3"}, {"grpc-message", "caf%C3%A9 50%25 done%"}};
       }),
       Code::InvalidArgument, "rpc error: code = InvalidArgument desc = caf\xC3\xA9 50% done%"},
      {"404 html", with([](GrpcReply& r) {
         // An HTTP error with a non-gRPC body and no trailers. The code follows the HTTP status
         // (404 gives Unimplemented), and the message names both the status and the content type.
         r.httpStatus = 404;
         r.contentType = "text/html";
         r.rawBody = "<html>no</html>";
         r.omitTrailers = true;
       }),
       Code::Unimplemented,
       "rpc error: code = Unimplemented desc = unexpected HTTP status code received from server: 404 (Not Found); "
       "transport: received unexpected content-type \"text/html\""},
      {"503", with([](GrpcReply& r) {
         // A 503 whose trailers-only grpc-status is 0. The HTTP status still decides, giving
         // Unavailable rather than OK.
         r.httpStatus = 503;
         r.trailersOnly = true;
         r.status = 0;
       }),
       Code::Unavailable,
       "rpc error: code = Unavailable desc = unexpected HTTP status code received from server: 503 (Service "
       "Unavailable)"},
      {"401", with([](GrpcReply& r) { r.httpStatus = 401; }), Code::Unauthenticated, ""},
      {"403", with([](GrpcReply& r) { r.httpStatus = 403; }), Code::PermissionDenied, ""},
      {"500 is unknown", with([](GrpcReply& r) { r.httpStatus = 500; }), Code::Unknown, ""},
      {"200 without gRPC content type", with([](GrpcReply& r) { r.contentType = "application/json"; }), Code::Unknown,
       ""},
      {"no trailers", with([](GrpcReply& r) { r.omitTrailers = true; }), Code::Internal,
       "rpc error: code = Internal desc = server closed the stream without sending trailers"},
      {"trailers without status", with([](GrpcReply& r) {
         // Trailers that lack grpc-status map to Unknown, while a grpc-status that is not a number
         // (the next case) is Internal.
         r.omitStatus = true;
         r.trailers = {{"x-a", "b"}};
       }),
       Code::Unknown, ""},
      {"malformed status", with([](GrpcReply& r) {
         r.omitStatus = true;
         r.trailers = {{"grpc-status", "abc"}};
       }),
       Code::Internal, "rpc error: code = Internal desc = transport: malformed grpc-status: abc"},
      {"OK without a message", with([](GrpcReply& r) { r.sendMessage = false; }), Code::Internal, ""},
      {"two messages", with([](GrpcReply& r) {
         // With identity compression, rawBody replaces the framed body as written, so a case can
         // send frames the peer would never build itself. Here that is two one-byte messages,
         // where a unary reply allows one.
         r.compression = GrpcReply::Compression::Identity;
         r.rawBody = std::string("\0\0\0\0\1a\0\0\0\0\1b", 12);
       }),
       Code::Internal, ""},
      {"truncated message", with([](GrpcReply& r) {
         r.compression = GrpcReply::Compression::Identity;
         // The prefix claims a longer message than the two bytes that follow, so the stream ends
         // inside it: unexpected EOF.
         r.rawBody = std::string("\0\0\0\0\5ab", 7);
       }),
       Code::Internal, "rpc error: code = Internal desc = grpc: failed to receive the message: unexpected EOF"},
      {"unknown payload flag", with([](GrpcReply& r) {
         r.compression = GrpcReply::Compression::Identity;
         // The leading byte is the payload flag. The value 2 is rejected, and the message names
         // it.
         r.rawBody = std::string("\2\0\0\0\1a", 6);
       }),
       Code::Internal, "rpc error: code = Internal desc = grpc: received unexpected payload format 2"},
      {"compressed flag without encoding", with([](GrpcReply& r) {
         r.compression = GrpcReply::Compression::Identity;
         // The flag marks the message compressed, but with no grpc-encoding header there is
         // nothing to decompress it with.
         r.rawBody = std::string("\1\0\0\0\1a", 6);
       }),
       Code::Internal, "rpc error: code = Internal desc = grpc: compressed flag set with identity or empty encoding"},
      {"unknown encoding", with([](GrpcReply& r) {
         r.compression = GrpcReply::Compression::Identity;
         // A compressed message under an encoding the channel has no decompressor for fails as
         // Unimplemented rather than Internal.
         r.headers = {{"grpc-encoding", "gzip"}};
         r.rawBody = std::string("\1\0\0\0\1a", 6);
       }),
       Code::Unimplemented,
       "rpc error: code = Unimplemented desc = grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
      {"corrupt s2", with([](GrpcReply& r) {
         r.compression = GrpcReply::Compression::Identity;
         r.headers = {{"grpc-encoding", "s2"}};
         // The s2 encoding is known, but the four bytes do not decompress, so the call fails with
         // Internal.
         r.rawBody = std::string("\1\0\0\0\4abcd", 9);
       }),
       Code::Internal, ""},
      {"server resets the stream", with([](GrpcReply& r) { r.resetCode = 2; }), Code::Internal,
       "rpc error: code = Internal desc = stream terminated by RST_STREAM with error code: INTERNAL_ERROR"},
      {"server cancels the stream", with([](GrpcReply& r) { r.resetCode = 8; }), Code::Canceled, ""},
  };
  GrpcPeer peer;
  // The handler runs on the peer's threads, so the case to answer with is passed through an atomic
  // index that the loop sets before each call.
  std::atomic<size_t> index{0};
  peer.handle(kEcho, [&](const GrpcRequest&) { return cases[index.load()].reply; });
  peer.start();
  auto ch = dial(peer.address());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    index = i;
    auto reply = ch->invoke(safetyNet(), kEcho, "");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(codeOf(reply.error()), cases[i].code) << reply.error().message();
    EXPECT_TRUE(reply.error().is(ErrorDomain::Grpc, static_cast<int>(cases[i].code))) << reply.error().message();
    // An empty text means the row checks only the code and the error domain.
    if (!cases[i].text.empty()) {
      EXPECT_EQ(reply.error().message(), cases[i].text);
    }
  }
  // None of these failures cost the connection.
  EXPECT_EQ(peer.connections(), 1);
}

// Servers refuse some calls at the request headers (an unknown method) and reset the stream
// with NO_ERROR before the request body went out. The status they sent is the call's, and the
// connection goes on serving.
TEST(Http2Channel, RefusalBeforeTheRequestBodyFailsTheCallWithTheServersStatus) {
  // Each pair is a path the peer refuses at its request headers and the status it refuses with.
  const std::pair<const char*, GrpcReply> refusals[] = {
      {kEcho, GrpcReply::error(12, "unknown method Echo")},
      // A server that gave up on the call at its own deadline.
      {"/test.v1.Service/Late", GrpcReply::error(4, "context deadline exceeded")},
  };
  GrpcPeer peer;
  for (const auto& [path, reply] : refusals) peer.refuseEarly(path, reply);
  peer.handle("/test.v1.Service/Other", [](const GrpcRequest&) { return GrpcReply::ok("fine"); });
  peer.start();
  CallOptions identity;
  identity.compressor = "";
  auto ch = dial(peer.address(), identity);
  for (const auto& [path, refusal] : refusals) {
    // Bodies range from empty to 8 MiB. Each refused call is followed at once by an ordinary one,
    // which shows the reset stream left the connection serving: 2 paths times 4 sizes gives 8
    // refusals.
    for (size_t size : {size_t{0}, size_t{1000}, size_t{100000}, size_t{8} << 20}) {
      SCOPED_TRACE(fmt::format("{} {}", path, size));
      auto reply = ch->invoke(safetyNet(), path, std::string(size, 'q'));
      ASSERT_FALSE(reply.ok());
      // The text must equal exactly what statusError builds from the refusal's code and message,
      // so nothing of the reset that follows leaks into it.
      EXPECT_EQ(reply.error().message(),
                statusError(static_cast<Code>(refusal.status), refusal.statusMessage).message());
      auto other = ch->invoke(safetyNet(), "/test.v1.Service/Other", "");
      ASSERT_TRUE(other.ok()) << other.error().message();
    }
  }
  EXPECT_EQ(peer.connections(), 1);
}

// A request over the server's limit is answered as soon as its prefix arrives, while most of it
// is still to be sent; the call gets that answer, not the reset that follows it.
TEST(Http2Channel, RequestOverTheServersLimitGetsTheEarlyAnswer) {
  GrpcPeer peer;
  peer.handle(kEcho, [](const GrpcRequest& r) { return GrpcReply::ok(std::to_string(r.message().size())); });
  peer.start();
  CallOptions identity;
  identity.compressor = "";
  auto ch = dial(peer.address(), identity);
  // 90 MiB (94371840 bytes), far above the 64 MiB limit named in the peer's answer. The 60 s bound
  // allows for the time a body this large can take.
  const size_t size = 90u << 20;
  auto reply = ch->invoke(safetyNet(std::chrono::seconds(60)), kEcho, std::string(size, 'r'));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            fmt::format("rpc error: code = ResourceExhausted desc = grpc: received message larger than max ({} vs. {})",
                        size, 64u << 20));
  // The handler answers with the length of what it received, so "abc" gives "3" on the same
  // connection.
  auto small = ch->invoke(safetyNet(), kEcho, "abc");
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(*small, "3");
  EXPECT_EQ(peer.connections(), 1);
}

// Calls that outlive their deadline while other callers keep the connection busy with large
// messages: the server gives up on them at their grpc-timeout (a status, then a reset), the
// channel at their deadline; either way they fail as DeadlineExceeded.
TEST(Http2Channel, DeadlinesHoldUnderLoad) {
  // enforceTimeouts makes the peer honour grpc-timeout on its side too, so either end may be the
  // one that ends a slow call.
  testing::GrpcPeerOptions options;
  options.enforceTimeouts = true;
  GrpcPeer peer(testing::sharedPki().issueLeaf(), options);
  // Slow handlers block until the gate is set after the loop, so no Slow call can succeed within
  // its deadline.
  testing::Latch gate;
  peer.handle("/test.v1.Service/Slow", [&](const GrpcRequest&) {
    gate.waitFor(std::chrono::seconds(10));
    return GrpcReply::ok("late");
  });
  peer.handle(kEcho, [](const GrpcRequest& r) {
    GrpcReply reply = GrpcReply::ok(r.message());
    reply.compression = GrpcReply::Compression::Identity;
    return reply;
  });
  peer.start();
  CallOptions identity;
  identity.compressor = "";
  auto ch = dial(peer.address(), identity);
  std::atomic<bool> loading{true};
  std::atomic<int> loadFailures{0};
  std::vector<Task> load;
  // Four threads keep 1 MiB echo calls in flight for as long as the deadline calls run, and every
  // one must come back whole.
  for (int t = 0; t < 4; ++t) {
    load.emplace_back("load", [&] {
      const std::string big(1 << 20, 'L');
      while (loading) {
        auto r = ch->invoke(safetyNet(std::chrono::seconds(60)), kEcho, big);
        if (!r.ok() || r->size() != big.size()) loadFailures++;
      }
    });
  }
  std::vector<std::string> wrong;
  for (int i = 0; i < 30; ++i) {
    // Deadlines cycle through 20, 30, 40, 50 and 60 ms. Odd i sends an 8 MiB body and even i a
    // 10-byte one, giving 30 calls in all.
    auto r = ch->invoke(withDeadline(std::chrono::milliseconds(20 + i % 5 * 10)), "/test.v1.Service/Slow",
                        std::string(i % 2 ? 8u << 20 : 10u, 's'));
    // Records any call that succeeded or failed with another code, keeping its message for the
    // report.
    if (r.ok() || codeOf(r.error()) != Code::DeadlineExceeded) wrong.push_back(r.ok() ? "ok" : r.error().message());
  }
  // The load stops and its threads are joined before the gate opens, so Slow handlers still
  // blocked are released only at the end.
  loading = false;
  for (auto& th : load) th.join();
  gate.set();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 30 did not fail as DeadlineExceeded, the first: " << wrong.front();
  EXPECT_EQ(loadFailures.load(), 0);
}

// A stream the server refused unanswered (REFUSED_STREAM) never reached the service: the call
// is sent again, a few times at most.
TEST(Http2Channel, RefusedStreamsAreSentAgain) {
  GrpcPeer peer;
  // fetch_sub returns the old count. With refuse = 2, the first two requests are reset (2 and 1
  // are above zero) and the third is answered: three requests in all.
  std::atomic<int> refuse{0};
  peer.handle(kEcho, [&](const GrpcRequest& r) {
    if (refuse.fetch_sub(1) > 0) {
      GrpcReply reply;
      reply.resetCode = 7;  // REFUSED_STREAM
      return reply;
    }
    return GrpcReply::ok(r.message());
  });
  peer.start();
  auto ch = dial(peer.address());
  refuse = 2;
  auto reply = ch->invoke(safetyNet(), kEcho, "again");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "again");
  EXPECT_EQ(peer.requests().size(), 3u);

  // Every attempt is now refused. Four more requests reach the peer, the first send plus three
  // more, before the call gives up with Unavailable and the REFUSED_STREAM text.
  refuse = 100;
  auto refused = ch->invoke(safetyNet(), kEcho, "never");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "rpc error: code = Unavailable desc = stream terminated by RST_STREAM with error code: REFUSED_STREAM");
  EXPECT_EQ(peer.requests().size(), 3u + 4u);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(Http2Channel, ReplySizeLimitHoldsBeforeAndAfterDecompression) {
  GrpcPeer peer;
  // The handler reads these atomics on the peer's thread, and the test sets them between calls.
  std::atomic<size_t> size{0};
  std::atomic<bool> compress{false};
  peer.handle(kEcho, [&](const GrpcRequest&) {
    GrpcReply r = GrpcReply::ok(std::string(size.load(), 'a'));
    r.compression = compress ? GrpcReply::Compression::S2 : GrpcReply::Compression::Identity;
    return r;
  });
  peer.start();
  auto ch = dial(peer.address());
  for (bool c : {false, true}) {
    SCOPED_TRACE(c ? "s2" : "identity");
    compress = c;
    // Exactly kMaxReceiveMessageSize bytes pass, and one byte more fails with ResourceExhausted,
    // both for an identity reply and for an s2 reply that only reaches the size after
    // decompression.
    size = kMaxReceiveMessageSize;
    auto ok = ch->invoke(safetyNet(std::chrono::seconds(30)), kEcho, "");
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->size(), kMaxReceiveMessageSize);
    size = kMaxReceiveMessageSize + 1;
    auto big = ch->invoke(safetyNet(std::chrono::seconds(30)), kEcho, "");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(codeOf(big.error()), Code::ResourceExhausted) << big.error().message();
  }
  // The oversized identity reply was refused at its prefix; the connection still serves.
  size = 3;
  EXPECT_OK(ch->invoke(safetyNet(), kEcho, ""));
}

TEST(Http2Channel, DeadlineEndsTheCallAndResetsTheStream) {
  GrpcPeer peer;
  testing::Latch gate;
  std::atomic<int> calls{0};
  peer.handle(kEcho, [&](const GrpcRequest&) {
    // The first call is answered at once; the next one waits past its caller's deadline.
    if (calls++ == 0) return GrpcReply::ok("at once");
    gate.waitFor(std::chrono::seconds(10));
    return GrpcReply::ok("late");
  });
  peer.start();
  auto ch = dial(peer.address());
  // The time a call has left travels in its grpc-timeout header. This call also opens the
  // connection, so the short deadline below is spent waiting for the answer alone, however busy
  // the machine: the opening cannot eat it before the request has left.
  ASSERT_OK(ch->invoke(withDeadline(std::chrono::seconds(60)), kEcho, ""));
  // The first request's grpc-timeout lies between zero and the 60 s deadline it came from.
  auto sentTimeout = decodeTimeout(peer.requests().at(0).header("grpc-timeout"));
  ASSERT_TRUE(sentTimeout.has_value());
  EXPECT_GT(*sentTimeout, std::chrono::milliseconds(0));
  EXPECT_LE(*sentTimeout, std::chrono::seconds(60));

  // A context whose deadline already passed sends nothing.
  auto expired = ch->invoke(withDeadline(std::chrono::milliseconds(0)), kEcho, "");
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(codeOf(expired.error()), Code::DeadlineExceeded);
  EXPECT_EQ(peer.requests().size(), 1u);

  // The call must wait nearly all of its 300 ms (at least 250 ms) before failing, with the
  // context's deadline text, which shows it ends at its deadline and not earlier.
  auto start = std::chrono::steady_clock::now();
  auto reply = ch->invoke(withDeadline(std::chrono::milliseconds(300)), kEcho, "");
  auto took = std::chrono::steady_clock::now() - start;
  // The gate opens after the timing is taken, so the blocked handler can finish and the peer can
  // shut down.
  gate.set();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_GE(took, std::chrono::milliseconds(250));
}

TEST(Http2Channel, CancelEndsAWaitingCall) {
  GrpcPeer peer;
  testing::Latch gate;
  peer.handle(kEcho, [&](const GrpcRequest&) {
    gate.waitFor(std::chrono::seconds(10));
    return GrpcReply::ok("late");
  });
  peer.start();
  auto ch = dial(peer.address());
  // The 10 s bound from safetyNet only ends the call if the cancel never comes.
  Context ctx = safetyNet().withCancel();
  Task canceller("canceller", [&] {
    // Cancels only once the peer holds the request, so the cancel hits a call already waiting for
    // its reply. If waitForRequests fails, nothing cancels and the bound ends the call.
    if (peer.waitForRequests(1)) ctx.cancel();
  });
  auto reply = ch->invoke(ctx, kEcho, "");
  canceller.join();
  gate.set();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "rpc error: code = Canceled desc = context canceled");
  // The channel still serves other calls afterwards.
  peer.handle(kEcho, [](const GrpcRequest&) { return GrpcReply::ok("next"); });
  auto next = ch->invoke(safetyNet(), kEcho, "");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, "next");
}

TEST(Http2Channel, ConcurrentCallsShareOneMultiplexedConnection) {
  constexpr int kCallers = 16;
  constexpr int kRounds = 5;
  GrpcPeer peer;
  // The first round's handlers all wait until every caller's stream is open at once.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  peer.handle(kEcho, [&](const GrpcRequest& r) {
    // Round-zero messages start with "0:", so only the first call of each caller blocks here until
    // all 16 have arrived.
    if (r.message().rfind("0:", 0) == 0) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // The scaled bound keeps a stream that never opens from hanging the test; the counts below
      // then fail instead.
      cv.wait_for(lock, tessor::testing::bound(std::chrono::seconds(10)), [&] { return arrived >= kCallers; });
    }
    return GrpcReply::ok(r.message());
  });
  peer.start();
  auto ch = dial(peer.address());
  std::atomic<int> failures{0};
  std::vector<Task> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back("caller", [&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string msg = std::to_string(round) + ":" + std::to_string(t);
        auto reply = ch->invoke(safetyNet(), kEcho, msg);
        if (!reply.ok() || *reply != msg) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // arrived counts only round zero, so it must be exactly kCallers. maxOpenStreams of at least 16
  // shows that the 16 blocked calls were open together on the one connection.
  EXPECT_EQ(arrived, kCallers);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_GE(peer.maxOpenStreams(), kCallers);
  // 16 callers times 5 rounds gives 80 requests.
  EXPECT_EQ(peer.requests().size(), static_cast<size_t>(kCallers * kRounds));
}

// Large replies beside small ones on the one connection: every call gets the status its
// reply carried, whichever stream finishes while another is still receiving.
TEST(Http2Channel, MixedLargeAndSmallCallsAllGetTheirStatus) {
  constexpr int kCallers = 8;
  constexpr int kCallsEach = 60;
  const std::string big(1 << 20, 'b');
  GrpcPeer peer;
  peer.handle(kEcho, [](const GrpcRequest& r) {
    GrpcReply reply = GrpcReply::ok(r.message());
    // Incompressible enough that the large replies stay large on the wire.
    reply.compression = GrpcReply::Compression::Identity;
    return reply;
  });
  peer.start();
  auto ch = dial(peer.address());
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<Task> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back("caller", [&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        // For each thread, one call in three sends a 1 MiB body, staggered by t; the rest send
        // short "t:i" strings, so large and small calls overlap across threads.
        const bool large = (i + t) % 3 == 0;
        const std::string msg = large ? big : fmt::format("{}:{}", t, i);
        auto reply = ch->invoke(safetyNet(std::chrono::seconds(60)), kEcho, msg);
        if (!reply.ok() || *reply != msg) {
          std::lock_guard lock(mu);
          // Failures are collected under the mutex as a short description, since a wrong large
          // reply would be too long to print.
          failures.push_back(reply.ok() ? fmt::format("wrong reply of {} bytes", reply->size())
                                        : reply.error().message());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kCallers * kCallsEach
                                << " calls failed, the first: " << failures.front();
  EXPECT_EQ(peer.connections(), 1);
}

// A TLS server on 127.0.0.1 that agrees to h2 and then writes the bytes a test gives it,
// whatever the client sent, one connection at a time; "close" ends the connection after them.
class RawH2Server {
 public:
  RawH2Server(std::string bytes, bool close) : bytes_(std::move(bytes)), close_(close) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    testing::useLeaf(*ctx_, testing::sharedPki().issueLeaf());
    // The ALPN callback answers h2 whatever the client offered, so the connection always proceeds
    // as HTTP/2.
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned int, void*) {
          static const unsigned char h2[] = {'h', '2'};
          *out = h2;
          *outlen = 2;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listen_, 8), 0);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The destructor writes to this eventfd to wake the poll in readable and end run.
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = Task("raw-h2-server", [this] { run(); });
  }
  // Writing the eventfd ends run at its next poll. The thread is joined before the sockets and SSL
  // context it uses are released.
  ~RawH2Server() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    thread_.join();
    close(listen_);
    close(stop_);
    SSL_CTX_free(ctx_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits for `fd` to be readable; false once the server stops.
  bool readable(int fd) {
    // Polls the socket and the stop eventfd together with no timeout. It returns false when poll
    // fails or the stop event fires, even if the socket is readable too.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && !fds[1].revents;
  }
  void run() {
    while (readable(listen_)) {
      // A failed accept is skipped, and the loop polls again.
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        // The whole script goes out in one write right after the handshake, before anything the
        // client sends is read.
        SSL_write(ssl, bytes_.data(), static_cast<int>(bytes_.size()));
        char buf[16384];
        // Without close, this reads and discards client data until the client ends the connection
        // or the server stops, keeping the connection open for the silent case.
        while (!close_ && readable(fd) && SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(fd);
    }
  }
  std::string bytes_;
  bool close_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_ = -1;
  int port_ = 0;
  Task thread_;
};

// Builds one frame: a 24-bit big-endian length, the type and flags bytes, a 4-byte big-endian
// stream id, then the payload. claimed overrides only the length field, so a frame can announce
// more than it carries: h2Frame(0, 0, 1, "abc", 100) claims 100 bytes but carries 3.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload, size_t claimed = SIZE_MAX) {
  size_t n = claimed == SIZE_MAX ? payload.size() : claimed;
  std::string f = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                   static_cast<char>(flags)};
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  return f + std::string(payload);
}

// Whatever a server sends, the call ends with a status by its deadline.
TEST(Http2Channel, AnyBytesFromTheServerEndTheCallWithAStatus) {
  // The fixed seed makes the noise the same on every run, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  // An empty frame on stream 0, which the cases below call settings.
  const std::string settings = h2Frame(4, 0, 0, "");
  const std::string okHeaders =
      "\x88\x5f\x10"
      "application/grpc";  // :status 200, content-type
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    bool silent;  // the server sends nothing that ends the call: its deadline does
  } cases[] = {
      {"noise", noise, false, false},
      {"noise, then closed", noise, true, false},
      {"closed at once", "", true, false},
      {"settings, then silence", settings, false, true},
      {"headers of a stream never opened", settings + h2Frame(1, 4, 7, okHeaders), false, false},
      {"undecodable header block", settings + h2Frame(1, 4, 1, "\xff\xff\xff\xff\xff"), false, false},
      {"frame larger than allowed", settings + h2Frame(0, 0, 1, "", 1 << 20) + std::string(1000, 'd'), false, false},
      {"truncated frame, then closed", settings + h2Frame(0, 0, 1, "abc", 100), true, false},
      {"reply cut after its headers", settings + h2Frame(1, 4, 1, okHeaders), true, false},
      {"data before headers", settings + h2Frame(0, 1, 1, std::string("\0\0\0\0\1x", 6)), false, false},
      {"goaway", settings + h2Frame(7, 0, 0, std::string(8, '\0')), false, false},
      {"window overflow", settings + h2Frame(8, 0, 0, "\x7f\xff\xff\xff") + h2Frame(8, 0, 0, "\x7f\xff\xff\xff"), false,
       false},
  };
  // Each case gets a fresh server and a fresh channel, so no case inherits a broken connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2Server server(c.bytes, c.close);
    auto ch = dial(server.address());
    // Silent cases get a 200 ms deadline that is meant to run out; the others must fail on their
    // own before the bound.
    auto reply = ch->invoke(c.silent ? withDeadline(std::chrono::milliseconds(200)) : safetyNet(), kEcho, "q");
    ASSERT_FALSE(reply.ok());
    if (c.silent) {
      EXPECT_EQ(codeOf(reply.error()), Code::DeadlineExceeded) << reply.error().message();
    } else {
      // Whatever the bytes, the call fails as Unavailable or Internal and with no other code.
      EXPECT_TRUE(codeOf(reply.error()) == Code::Unavailable || codeOf(reply.error()) == Code::Internal)
          << reply.error().message();
    }
  }
}

// A server that takes two streams at a time: further calls wait for a free one on the same
// connection, and one whose deadline passes while it waits ends then, without reaching it.
TEST(Http2Channel, CallsBeyondTheServersStreamLimitWaitForAFreeStream) {
  testing::GrpcPeerOptions options;
  // The peer allows at most two concurrent streams.
  options.maxConcurrentStreams = 2;
  GrpcPeer peer(testing::sharedPki().issueLeaf(), options);
  testing::Latch gate;
  peer.handle("/test.v1.Service/Hold", [&](const GrpcRequest&) {
    gate.waitFor(std::chrono::seconds(10));
    return GrpcReply::ok("held");
  });
  peer.handle(kEcho, [](const GrpcRequest& r) { return GrpcReply::ok(r.message()); });
  peer.start();
  auto ch = dial(peer.address());
  // Eight callers each make five echo calls, forty in all, with at most two streams open at a
  // time, so most calls wait for a stream.
  auto burst = [&] {
    std::atomic<int> failures{0};
    std::vector<Task> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back("caller", [&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string msg = fmt::format("{}:{}", t, i);
          auto r = ch->invoke(safetyNet(), kEcho, msg);
          if (!r.ok() || *r != msg) failures++;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures.load(), 0);
  };
  ASSERT_OK(ch->invoke(safetyNet(), kEcho, "warm"));  // the server's limit is known from here on
  burst();

  // Both streams held: a call behind them runs out of time without being sent.
  std::vector<Task> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back("holder", [&] { EXPECT_OK(ch->invoke(safetyNet(), "/test.v1.Service/Hold", "")); });
  }
  // 1 warm call plus 40 from the burst plus the two Hold calls gives 43 requests, which means both
  // streams are now held.
  ASSERT_TRUE(peer.waitForRequests(43));
  // With both streams taken, this call waits in the channel until its 100 ms run out. The last
  // check confirms the peer never saw "queued".
  auto queued = ch->invoke(withDeadline(std::chrono::milliseconds(100)), kEcho, "queued");
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(codeOf(queued.error()), Code::DeadlineExceeded) << queued.error().message();
  gate.set();
  for (auto& t : holders) t.join();
  // A second burst after the holders finish shows that the freed streams serve again.
  burst();
  EXPECT_EQ(peer.maxOpenStreams(), 2);
  EXPECT_EQ(peer.connections(), 1);
  for (const auto& r : peer.requests()) EXPECT_NE(r.message(), "queued");
}

TEST(Http2Channel, PeerThatIsNotHttp2IsUnavailableAndGetsNoRequest) {
  testing::HttpServer http1(testing::sharedPki().issueLeaf());
  // An HTTP server that answers every POST, used here as a server that is not HTTP/2.
  http1.raw().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  http1.start();
  auto ch = dial(http1.address());
  auto reply = ch->invoke(safetyNet(), kEcho, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(codeOf(reply.error()), Code::Unavailable) << reply.error().message();
  // The message mentions HTTP/2, and the server records no request, so nothing was sent to it.
  EXPECT_NE(reply.error().message().find("HTTP/2"), std::string::npos) << reply.error().message();
  EXPECT_TRUE(http1.requests().empty());
}

TEST(Http2Channel, UntrustedServerAndClosedPortAreUnavailable) {
  // A peer whose leaf the dialled root does not accept: the call fails with Unavailable, and the
  // peer records no request.
  GrpcPeer rogue(testing::sharedPki().issueLeaf({"127.0.0.1"}, /*rogue=*/true));
  rogue.handle(kEcho, [](const GrpcRequest&) { return GrpcReply::ok(""); });
  rogue.start();
  auto reply = dial(rogue.address())->invoke(safetyNet(), kEcho, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(codeOf(reply.error()), Code::Unavailable) << reply.error().message();
  EXPECT_TRUE(rogue.requests().empty());

  // A peer started and destroyed at once leaves a port with nothing listening. The call reports
  // Unavailable with "connection error" in its message.
  int port = 0;
  {
    GrpcPeer gone;
    gone.start();
    port = gone.port();
  }
  auto closed = dial("127.0.0.1:" + std::to_string(port))->invoke(safetyNet(), kEcho, "");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(codeOf(closed.error()), Code::Unavailable) << closed.error().message();
  EXPECT_NE(closed.error().message().find("rpc error: code = Unavailable desc = connection error"), std::string::npos);
}

// The channel outlives its connection: a server that was down, or went away and came back, is
// reached again by the next call.
TEST(Http2Channel, NextCallConnectsAgainAfterTheServerComesBack) {
  // Takes a port from a peer that then goes away, so the first call finds the server down.
  int port = 0;
  {
    GrpcPeer probe;
    probe.start();
    port = probe.port();
  }
  auto ch = dial("127.0.0.1:" + std::to_string(port));
  auto down = ch->invoke(safetyNet(), kEcho, "");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(codeOf(down.error()), Code::Unavailable) << down.error().message();

  testing::GrpcPeerOptions fixed;
  // Each life starts a new peer on the same port and makes three calls over one connection. The
  // second life shows the channel connects again after the previous peer went away, without a new
  // Dial.
  fixed.port = port;
  for (int life = 0; life < 2; ++life) {
    SCOPED_TRACE(life);
    GrpcPeer peer(testing::sharedPki().issueLeaf(), fixed);
    peer.handle(kEcho, [life](const GrpcRequest&) { return GrpcReply::ok(std::to_string(life)); });
    peer.start();
    for (int i = 0; i < 3; ++i) {
      auto up = ch->invoke(safetyNet(), kEcho, "");
      ASSERT_TRUE(up.ok()) << up.error().message();
      EXPECT_EQ(*up, std::to_string(life));
    }
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST(Http2Channel, DialRefusesMalformedAddresses) {
  // Refused at Dial: an empty address, no port, an empty host or port, a port out of range, a port
  // that is not a number, and a slash in the host.
  for (const char* bad : {"", "host", "host:", ":443", "host:99999", "host:44a", "a/b:443"}) {
    DialOptions o;
    o.address = bad;
    EXPECT_FALSE(Http2Channel::Dial(o).ok()) << bad;
  }
  DialOptions o;
  // A bracketed IPv6 literal with a port is accepted. Dial makes no connection, so no server is
  // needed.
  o.address = "[::1]:443";
  EXPECT_OK(Http2Channel::Dial(o));
}

}  // namespace
}  // namespace tessor::grpc
