#include "ostrel/event.h"

#include <gtest/gtest.h>

namespace tessor::ostrel {
namespace {

TEST(EventTest, QuitHasOnlyNameAndBadge) {
  Event e;
  e.name = "app.cmd.quit";
  auto text = encodeEvent(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"name":"app.cmd.quit","badge":""})");
}

}  // namespace
}  // namespace tessor::ostrel
