#include "lib/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tessor {
namespace {

std::string nested(int depth, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(PeerJson, DocumentsDeeperThanTheBoundAreDiscardedLikeTextThatIsNotJson) {
  struct Case {
    std::string text;
    bool discarded;
  } cases[] = {
      {nested(kMaxPeerJsonDepth), false},
      {nested(kMaxPeerJsonDepth + 1), true},
      {nested(kMaxPeerJsonDepth - 1, R"({"a":1})"), false},
      {nested(kMaxPeerJsonDepth, R"({"a":1})"), true},
      // Brackets in texts, escaped quotes among them, are no nesting.
      {R"({"a":")" + std::string(2000, '[') + R"("})", false},
      {R"({"a":"\"[[[\\"})", false},
      {"[" + std::string(R"("\")") + "]", true},  // an unterminated text: not JSON
      {"not json", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePeerJson(c.text).is_discarded(), c.discarded) << c.text.substr(0, 60);
  }
  EXPECT_EQ(parsePeerJson(R"({"a":[1,{"b":"]]"}]})"), Json::parse(R"({"a":[1,{"b":"]]"}]})"));
}

}  // namespace
}  // namespace tessor
