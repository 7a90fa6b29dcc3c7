/*
 * Checks the status helpers. It covers the text and domain code of a status error, and how codeOf
 * sees through wrapping but not into other domains. It also covers the two-way percent coding of
 * grpc-message, the eight-digit rounded-up grpc-timeout form, the HTTP status mapping and the
 * outgoing metadata a request context carries.
 */
#include "api/grpc/status.h"

#include <gtest/gtest.h>

#include "api/grpc/metadata.h"

namespace tessor::grpc {
namespace {

TEST(GrpcStatus, ErrorTextAndCode) {
  Error e = statusError(Code::Unauthenticated, "token expired");
  EXPECT_EQ(e.message(), "rpc error: code = Unauthenticated desc = token expired");
  EXPECT_TRUE(e.is(ErrorDomain::Grpc, 16));
  // Wrapping keeps the Grpc-domain code, so codeOf still finds it under the added text.
  EXPECT_EQ(codeOf(Error::wrap("could not create playlist", e)), Code::Unauthenticated);
  EXPECT_EQ(codeOf(Error("plain")), Code::Unknown);
  // A code of another domain is no status code, whatever its number.
  for (ErrorDomain other : {ErrorDomain::Curl, ErrorDomain::Errno, ErrorDomain::Http, ErrorDomain::Own}) {
    Error foreign("could not connect", other, 7);
    EXPECT_EQ(codeOf(foreign), Code::Unknown) << static_cast<int>(other);
    EXPECT_EQ(codeOf(Error::wrap("dial", foreign)), Code::Unknown) << static_cast<int>(other);
  }
  EXPECT_EQ(codeName(17), "Code(17)");
  EXPECT_EQ(codeName(Code::DeadlineExceeded), "DeadlineExceeded");
}

TEST(GrpcStatus, MessagePercentCoding) {
  struct Case {
    std::string plain, wire;
  } cases[] = {
      {"", ""},
      {"plain text ~!", "plain text ~!"},
      {"50%", "50%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"line\nbreak", "line%0Abreak"},
      {"\x7f", "%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeGrpcMessage(c.plain), c.wire) << c.wire;
    EXPECT_EQ(decodeGrpcMessage(c.wire), c.plain) << c.wire;
  }
  // Malformed escapes are kept as they stand.
  EXPECT_EQ(decodeGrpcMessage("100%"), "100%");
  EXPECT_EQ(decodeGrpcMessage("%zz%4"), "%zz%4");
  EXPECT_EQ(decodeGrpcMessage("%41%"), "A%");
}

TEST(GrpcStatus, TimeoutsUseAtMostEightDigitsAndRoundUp) {
  using namespace std::chrono;
  EXPECT_EQ(encodeTimeout(nanoseconds(0)), "1n");
  // 99999999 ns is the largest nanosecond count that fits; one more switches to microseconds, and
  // 100000001 ns rounds up to 100001u.
  EXPECT_EQ(encodeTimeout(nanoseconds(99999999)), "99999999n");
  EXPECT_EQ(encodeTimeout(nanoseconds(100000000)), "100000u");
  EXPECT_EQ(encodeTimeout(seconds(10)), "10000000u");
  EXPECT_EQ(encodeTimeout(seconds(100000)), "100000S");
  EXPECT_EQ(encodeTimeout(nanoseconds(100000001)), "100001u");
  // 200000 hours overflows eight digits in seconds, so minutes are used; 2000000 hours fits in
  // hours directly.
  EXPECT_EQ(encodeTimeout(hours(200000)), "12000000M");
  EXPECT_EQ(encodeTimeout(hours(2000000)), "2000000H");
  // An encoded timeout never decodes to less than the original, since encoding rounds up.
  for (auto d : {nanoseconds(5), nanoseconds(123456789), nanoseconds(seconds(10)), nanoseconds(minutes(3))}) {
    auto back = decodeTimeout(encodeTimeout(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_GE(*back, d);
  }
  // Each is malformed: empty, too short, no digits, ten characters, an unknown unit, or a sign.
  for (const char* bad : {"", "1", "m", "123456789m", "12x", "-1S"}) EXPECT_FALSE(decodeTimeout(bad)) << bad;
}

TEST(GrpcStatus, HttpStatusMapping) {
  EXPECT_EQ(codeForHttpStatus(400), Code::Internal);
  EXPECT_EQ(codeForHttpStatus(401), Code::Unauthenticated);
  EXPECT_EQ(codeForHttpStatus(403), Code::PermissionDenied);
  EXPECT_EQ(codeForHttpStatus(404), Code::Unimplemented);
  for (long s : {429L, 502L, 503L, 504L}) EXPECT_EQ(codeForHttpStatus(s), Code::Unavailable) << s;
  // 500 has no mapping of its own and reads as Unknown, as a 200 or a redirect does.
  for (long s : {200L, 302L, 500L}) EXPECT_EQ(codeForHttpStatus(s), Code::Unknown) << s;
}

TEST(GrpcMetadata, RequestContextCarriesTheBearerToken) {
  auto md = outgoingMetadata(NewRequestContext("abc"));
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].first, "authorization");
  EXPECT_EQ(md[0].second, "bearer abc");
  // An empty token still yields the header, with nothing after the scheme.
  EXPECT_EQ(outgoingMetadata(NewRequestContext(""))[0].second, "bearer ");
  EXPECT_FALSE(NewRequestContext("abc").deadline().has_value());
  // Other context values are not metadata; names go out in lower case.
  Context c = withOutgoingMetadata(NewRequestContext("x").withValue("other", "v"), "X-Trace", "1");
  md = outgoingMetadata(c);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(md[1].first, "x-trace");
}

}  // namespace
}  // namespace tessor::grpc
