#include "lib/rpc/push.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace tessor::rpc {
namespace {

// The names PushName accepts are the table's pushes, all of them and nothing else: the list is
// read out of the table when the build is configured, and would otherwise drift from it unseen.
TEST(PushName, AcceptsExactlyTheTablesPushes) {
  std::ifstream in(TESSOR_SOURCE_DIR "/app/protocol/window.json");
  ASSERT_TRUE(in) << "no window protocol table";
  const Json table = Json::parse(in);
  std::vector<std::string> declared;
  for (const auto& [name, _] : table.at("pushes").items()) declared.push_back(name);
  std::vector<std::string> accepted(std::begin(generated::kWindowPushes), std::end(generated::kWindowPushes));
  std::sort(declared.begin(), declared.end());
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(accepted, declared);

  // Near misses of declared names, and a command's name, which is no push.
  for (std::string_view name : {"upload.Uploaded", "upload.uploaded ", "upload.", "upload", "", "data.folderscanned",
                                "data.addFolder", "upload.uploaded.x"}) {
    EXPECT_FALSE(isDeclaredPush(name)) << '"' << name << '"';
  }
}

// The bytes the page gets for each form of push the back end sends.
TEST(Push, WireForm) {
  struct Case {
    Message message;
    std::string text;
  } cases[] = {
      {push("upload.started"), R"({"cmd":"upload.started"})"},
      {push("account.loginStart", Json(nullptr)), R"({"cmd":"account.loginStart","data":null})"},
      {push("upload.uploaded", Json{{"path", "/m/a.flac"}, {"size", 7}}),
       R"({"cmd":"upload.uploaded","data":{"path":"/m/a.flac","size":7}})"},
      {push("upload.error", Json{{"file", Json::object()}, {"error", ""}}),
       R"({"cmd":"upload.error","data":{"file":{},"error":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.ToText(), c.text);
}

}  // namespace
}  // namespace tessor::rpc
