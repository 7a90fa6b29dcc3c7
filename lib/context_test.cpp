#include "lib/context.h"

#include <gtest/gtest.h>

#include "lib/manual_clock.h"

namespace tessor {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlineGoesByTheClockItWasMadeWith) {
  auto clock = std::make_shared<ManualClock>();
  Context ctx = Context(clock).withTimeout(5s);
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_EQ(*ctx.deadline(), clock->now() + 5s);
  EXPECT_EQ(ctx.remaining(), 5000ms);
  EXPECT_FALSE(ctx.done());

  clock->advance(4999ms);
  EXPECT_EQ(ctx.remaining(), 1ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err().empty());

  // Derived contexts share the clock: a later, longer timeout keeps the earlier deadline, a
  // shorter one starts from the clock's time now.
  Context longer = ctx.withTimeout(1h);
  EXPECT_EQ(longer.deadline(), ctx.deadline());
  Context shorter = ctx.withCancel().withTimeout(0ms);
  EXPECT_TRUE(shorter.done());
  EXPECT_EQ(&shorter.clock(), clock.get());

  clock->advance(1ms);
  for (const Context& c : {ctx, longer}) {
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.remaining(), 0ms);
    EXPECT_EQ(c.err().message(), "context deadline exceeded");
  }
  clock->advance(1h);
  EXPECT_EQ(ctx.remaining(), 0ms);  // never negative
}

TEST(Context, CancelReachesEveryDerivedContextAndNoParent) {
  Context root;
  EXPECT_FALSE(root.done());
  EXPECT_EQ(root.remaining(), std::nullopt);
  Context parent = root.withValue("authorization", "bearer a");
  Context child = parent.withCancel().withValue("x", "1");
  Context grandchild = child.withTimeout(1h);
  EXPECT_EQ(grandchild.value("authorization"), "bearer a");
  EXPECT_EQ(grandchild.value("x"), "1");
  EXPECT_EQ(parent.value("x"), std::nullopt);

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.stopToken().stop_requested());
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(parent.err().empty());
}

}  // namespace
}  // namespace tessor
