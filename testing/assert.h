#pragma once
// Assertions on Result and Status that print the error when they fail, where ASSERT_TRUE(r.ok())
// would print only "false".

#include <gtest/gtest.h>

#include "base/result.h"

namespace tessor::testing {

template <typename R>
::testing::AssertionResult isOk(const char* expr, const R& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << r.error().message();
}

}  // namespace tessor::testing

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::tessor::testing::isOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::tessor::testing::isOk, expr)
