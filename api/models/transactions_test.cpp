#include "api/models/transactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "lib/task.h"
#include "testing/assert.h"

namespace tessor::models {
namespace {

ResolvedTransaction nothing(std::string_view) { return {}; }

TEST(TransactionProviders, PaddleIsRegisteredAndASecondRegistrationIsRefused) {
  const Status again = RegisterTransactionProvider("paddle", nothing);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "transaction provider with id 'paddle' already registered");
  EXPECT_TRUE(again.error().is(ErrorDomain::Own, kProviderRegistered));

  // The first resolver stays.
  const auto resolver = transactionProviders().Find("paddle");
  ASSERT_TRUE(resolver.has_value());
  auto resolved = (*resolver)(R"({"amount": "9.99", "currency": "EUR", "status": "completed",
                                  "created_at": "2020-02-29 13:05:00"})");
  ASSERT_OK(resolved.error);
  ASSERT_NE(resolved.transaction, nullptr);
  EXPECT_DOUBLE_EQ(resolved.transaction->Amount(), 9.99);
  EXPECT_EQ(resolved.transaction->Currency(), "EUR");
  EXPECT_EQ(resolved.transaction->Status(), "completed");
  EXPECT_EQ(resolved.transaction->Date(), paddle::Time(std::chrono::milliseconds(1582981500000)));
}

TEST(TransactionProviders, TheResolverAnswersTheTransactionAndTheReadersError) {
  auto resolved = ResolvePaddleTransaction(R"({"currency": "USD", "amount": 9.99})");
  EXPECT_FALSE(resolved.error.ok());
  ASSERT_NE(resolved.transaction, nullptr);
  EXPECT_EQ(resolved.transaction->Currency(), "USD");
  // Without a creation time the date is the zero time.
  EXPECT_EQ(resolved.transaction->Date(), paddle::kZeroTime);
}

TEST(TransactionProviders, OneOfManyConcurrentRegistrationsWins) {
  TransactionProviders providers;
  std::atomic<int> won{0};
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back("register", [&providers, &won] {
      if (providers.Register("vendor", nothing).ok()) ++won;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_TRUE(providers.Find("vendor").has_value());
  EXPECT_FALSE(providers.Find("paddle").has_value());  // a registry of its own starts empty
  ASSERT_OK(providers.Register("other", ResolvePaddleTransaction));
}

}  // namespace
}  // namespace tessor::models
