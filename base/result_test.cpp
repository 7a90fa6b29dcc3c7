#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/assert.h"

namespace tessor {
namespace {

TEST(Error, CodeTravelsWithItsDomainThroughWraps) {
  Error inner("connection refused", ErrorDomain::Curl, 7);
  Error outer = Error::wrap("upload chunk", Error::wrap("send", inner));
  EXPECT_EQ(outer.message(), "upload chunk: send: connection refused");
  EXPECT_TRUE(outer.is(ErrorDomain::Curl, 7));
  // The same number in another domain is another error.
  EXPECT_FALSE(outer.is(ErrorDomain::Grpc, 7));
  EXPECT_EQ(outer.codeIn(ErrorDomain::Grpc), std::nullopt);
  EXPECT_EQ(outer.codeIn(ErrorDomain::Curl), 7);
  EXPECT_EQ(outer.root().message(), "connection refused");
}

TEST(Error, MessageOnlyErrorsCarryNoCode) {
  Error e("plain");
  EXPECT_EQ(e.domain(), ErrorDomain::None);
  EXPECT_EQ(e.code(), 0);
  EXPECT_FALSE(Error("zero", ErrorDomain::Errno, 0).codeIn(ErrorDomain::Errno).has_value());
}

Result<int> parse(int v) {
  if (v < 0) return Error("negative", ErrorDomain::Errno, EINVAL);
  return v * 2;
}

Result<int> twiceParsed(int v) {
  ASSIGN_OR_RETURN(int a, parse(v));
  ASSIGN_OR_RETURN(auto b, parse(a));
  return b;
}

Status checked(int v) {
  TRY(parse(v));
  return {};
}

TEST(Result, MacrosReturnTheFirstErrorAndOtherwiseGoOn) {
  Result<int> ok = twiceParsed(3);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, 12);
  Result<int> bad = twiceParsed(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(ErrorDomain::Errno, EINVAL));
  EXPECT_OK(checked(1));
  EXPECT_FALSE(checked(-1).ok());
}

TEST(Result, FailedAssertionPrintsTheError) {
  ::testing::AssertionResult r = testing::isOk("checked(-1)", checked(-1));
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.message(), "checked(-1) failed: negative");
  ::testing::AssertionResult wrapped = testing::isOk("twiceParsed(-2)", twiceParsed(-2));
  ASSERT_FALSE(wrapped);
  EXPECT_STREQ(wrapped.message(), "twiceParsed(-2) failed: negative");
  EXPECT_TRUE(testing::isOk("twiceParsed(1)", twiceParsed(1)));
}

}  // namespace
}  // namespace tessor
