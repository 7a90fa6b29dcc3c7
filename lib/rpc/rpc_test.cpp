#include "lib/rpc/rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testing/assert.h"

namespace tessor::rpc {
namespace {

TEST(Cmd, Identifiers) {
  struct Case {
    std::string cmd, type, name, id;
  } cases[] = {
      {"data.addFolder", "data", "addFolder", "data.addFolder"},
      {"data.addFolder.x", "data", "addFolder", "data.addFolder"},
      {"a.b.c", "a", "b", "a.b"},
      {"info", "", "info", "info"},
      {".x", "", "x", "x"},
      {"x.", "x", "", "x"},
      {"..x", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    Cmd cmd{"", c.cmd, Json::object()};
    EXPECT_EQ(cmd.Type(), c.type) << c.cmd;
    EXPECT_EQ(cmd.Name(), c.name) << c.cmd;
    EXPECT_EQ(cmd.ID(), c.id) << c.cmd;
  }
}

TEST(Cmd, ParamReaders) {
  auto parsed = Cmd::FromJson(R"({"uuid":"u1","cmd":"x.y","params":{
      "f":3.9,"n":-3.9,"s":"3","b":true,"i":5,"big":1e12,"huge":1e300,"nested":{"k":[1,2]}}})");
  ASSERT_OK(parsed);
  const Cmd& c = *parsed;
  EXPECT_EQ(c.UUID, "u1");
  EXPECT_EQ(c.CmdName, "x.y");

  struct IntCase {
    std::string name;
    int asInt;
    int64_t asInt64;
  } ints[] = {
      {"f", 3, 3},
      {"n", -3, -3},
      {"s", 0, 0},
      {"b", 0, 0},
      {"i", 5, 5},
      {"missing", 0, 0},
      {"nested", 0, 0},
      {"big", std::numeric_limits<int>::max(), 1000000000000},
      {"huge", std::numeric_limits<int>::max(), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& t : ints) {
    EXPECT_EQ(c.IntParam(t.name), t.asInt) << t.name;
    EXPECT_EQ(c.Int64Param(t.name), t.asInt64) << t.name;
  }
  EXPECT_EQ(c.StringParam("s"), "3");
  EXPECT_EQ(c.StringParam("f"), "");
  EXPECT_EQ(c.StringParam("missing"), "");
  EXPECT_EQ(c.Param("missing"), nullptr);
  ASSERT_NE(c.Param("b"), nullptr);
  EXPECT_TRUE(c.Param("b")->is_boolean());

  // The page's numbers are doubles, at any depth.
  EXPECT_TRUE(c.Param("i")->is_number_float());
  EXPECT_TRUE((*c.Param("nested"))["k"][0].is_number_float());

  Json filtered = c.FilterParams({"s", "absent"});
  EXPECT_EQ(dumpJson(filtered), R"({"s":"3","absent":null})");
}

TEST(Cmd, JsonForm) {
  EXPECT_EQ(dumpJson(Cmd{"", "app.info", Json::object()}.ToJson()), R"({"cmd":"app.info"})");
  EXPECT_EQ(dumpJson(Cmd{"7", "", Json{{"a", 1}}}.ToJson()), R"({"uuid":"7","cmd":"","params":{"a":1}})");

  for (const char* bad : {"", "[]", "\"text\"", "{\"cmd\":", "null"}) {
    auto r = Cmd::FromJson(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // Wrong kinds are ignored, never thrown.
  auto odd = Cmd::FromJson(R"({"uuid":5,"cmd":["x"],"params":[1]})");
  ASSERT_OK(odd);
  EXPECT_EQ(odd->UUID, "");
  EXPECT_EQ(odd->CmdName, "");
  EXPECT_TRUE(odd->Params.empty());
}

// The window's line is read before anything looks at it: a command nested deep enough to exhaust
// the stack of whatever copies it is refused as not JSON.
TEST(Cmd, DeeplyNestedLineIsRefused) {
  const std::string deep(100000, '[');
  auto r = Cmd::FromJson(R"({"cmd":"a.b","params":{"p":)" + deep + std::string(deep.size(), ']') + "}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid command: not a JSON object");
}

TEST(Message, JsonForm) {
  struct Case {
    Message m;
    std::string json;
  } cases[] = {
      {Message{}, "{}"},
      {Message{"u", "data.files", Json(false), ""}, R"({"uuid":"u","cmd":"data.files","data":false})"},
      {Message{"", "upload.ended", Json(0), ""}, R"({"cmd":"upload.ended","data":0})"},
      {Message{"", "x", Json(""), ""}, R"({"cmd":"x","data":""})"},
      {Message{"", "x", Json::array(), ""}, R"({"cmd":"x","data":[]})"},
      {Message{"u", "x", std::nullopt, "boom"}, R"({"uuid":"u","cmd":"x","error":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.ToText(), c.json);
}

TEST(Message, InvalidUtf8NeverThrows) {
  std::string bad =
      "a\xff\xfe"
      "b";
  Message m{bad, bad, Json(bad), bad};
  std::string text;
  ASSERT_NO_THROW(text = m.ToText());
  EXPECT_NE(text.find("a\xEF\xBF\xBD"), std::string::npos);  // U+FFFD stands for the bad bytes

  ASSERT_NO_THROW({
    auto r = Cmd::FromJson("{\"cmd\":\"data.files\",\"params\":{\"path\":\"/x/\xff\"}}");
    EXPECT_FALSE(r.ok());
  });
  Cmd c{bad, bad + ".y", Json{{"p", bad}}};
  ASSERT_NO_THROW(text = dumpJson(c.ToJson()));
  EXPECT_EQ(c.ID(), bad + ".y");
}

class FixedCmd : public CmdInterface {
 public:
  FixedCmd(std::string type, std::string name, CmdResult result)
      : type_(std::move(type)), name_(std::move(name)), result_(std::move(result)) {}
  CmdResult Execute(const Cmd& cmd) override {
    seen = cmd;
    return result_;
  }
  std::string Name() const override { return name_; }
  std::string Type() const override { return type_; }
  Cmd seen;

 private:
  std::string type_, name_;
  CmdResult result_;
};

TEST(Registry, RunsByIdentifier) {
  Registry r;
  auto add = std::make_shared<FixedCmd>("data", "addFolder", CmdResult(std::optional<Json>(Json(true))));
  auto fails = std::make_shared<FixedCmd>("data", "deleteFile", CmdResult(Error("file not found")));
  r.Register({add, fails});

  auto res = r.Execute("u1", "data.addFolder.x", Json{{"path", "/m"}});
  ASSERT_OK(res);
  ASSERT_TRUE(res->has_value());
  EXPECT_EQ(**res, Json(true));
  EXPECT_EQ(add->seen.UUID, "u1");
  EXPECT_EQ(add->seen.CmdName, "data.addFolder.x");
  EXPECT_EQ(add->seen.StringParam("path"), "/m");

  auto failed = r.Execute("u2", "data.deleteFile", Json::object());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "file not found");
  EXPECT_EQ(Reply(Cmd{"u2", "data.deleteFile", {}}, failed).ToText(),
            R"({"uuid":"u2","cmd":"data.deleteFile","error":"file not found"})");

  struct Unknown {
    std::string cmd, error;
  } unknown[] = {
      {"addFolder", "unknown command addFolder"}, {"", "unknown command "}, {"data.nope", "unknown command data.nope"}};
  for (const auto& u : unknown) {
    auto e = r.Execute("", u.cmd, Json::object());
    ASSERT_FALSE(e.ok()) << u.cmd;
    EXPECT_EQ(e.error().message(), u.error);
  }
}

TEST(Registry, FirstRegistrationStays) {
  Registry r;
  auto first = std::make_shared<FixedCmd>("app", "info", CmdResult(std::optional<Json>(Json("first"))));
  auto second = std::make_shared<FixedCmd>("app", "info", CmdResult(std::optional<Json>(Json("second"))));
  r.Register({first});
  r.Register({second});
  EXPECT_EQ(r.IDs(), (std::vector<std::string>{"app.info"}));
  auto res = r.Execute("", "app.info", Json::object());
  ASSERT_OK(res);
  EXPECT_EQ(**res, Json("first"));
}

TEST(Registry, ReplyCarriesPresentFalseAndOmitsNone) {
  Registry r;
  r.Register({std::make_shared<FixedCmd>("account", "isAuthorized", CmdResult(std::optional<Json>(Json(false)))),
              std::make_shared<FixedCmd>("account", "logout", CmdResult(std::optional<Json>()))});
  Cmd a{"1", "account.isAuthorized", {}};
  EXPECT_EQ(Reply(a, r.Execute(a)).ToText(), R"({"uuid":"1","cmd":"account.isAuthorized","data":false})");
  Cmd b{"2", "account.logout", {}};
  EXPECT_EQ(Reply(b, r.Execute(b)).ToText(), R"({"uuid":"2","cmd":"account.logout"})");
}

// A list of `count` items, each a text of `size` bytes with characters that JSON escapes and some
// that are not ASCII; it fails when it would make item `failAt`.
class NumberedList final : public ListCmd {
 public:
  NumberedList(size_t count, size_t size, std::optional<size_t> failAt = std::nullopt)
      : count_(count), size_(size), failAt_(failAt) {}
  Status List(const Cmd&, const ItemSink& each) override {
    for (size_t i = 0; i < count_; ++i) {
      if (failAt_ && i == *failAt_) return Error("bucket File: damaged record");
      std::string text = std::to_string(i) + " \"q\" \\ \t \xc3\xa9 ";
      text.resize(std::max(text.size(), size_), 'x');
      made = i + 1;
      TRY(each(Json{{"path", text}}));
    }
    return Status::Ok();
  }
  std::string Name() const override { return "files"; }
  std::string Type() const override { return "data"; }
  size_t made = 0;

 private:
  size_t count_, size_;
  std::optional<size_t> failAt_;
};

// A reply written by PendingReply is the reply Execute's result gives, in pieces; a list's pieces
// go out while its items are still being made, none much beyond the piece size, so a long list is
// never held whole. A list that fails once its reply is under way ends it with the error.
TEST(Registry, ARepliesTextIsWrittenAPieceAtATimeAsItsListIsMade) {
  const size_t longList = 4 * kReplyPieceBytes / 200;
  struct Case {
    std::string name;
    std::shared_ptr<CmdInterface> command;
    std::string cmd;
    size_t pieces;              // at least; 1: exactly one
    std::string error;          // the command's failure `failed` hears of; empty: none
    bool sameAsExecute = true;  // the joined pieces are Reply(cmd, Execute(cmd))'s text
  };
  const std::vector<Case> cases = {
      {"a command's value", std::make_shared<FixedCmd>("app", "info", CmdResult(std::optional<Json>(Json("v")))),
       "app.info", 1, ""},
      {"a command's failure", std::make_shared<FixedCmd>("data", "deleteFile", CmdResult(Error("file not found"))),
       "data.deleteFile", 1, "file not found"},
      {"an unknown command", nullptr, "data.nope", 1, "unknown command data.nope"},
      {"an empty list", std::make_shared<NumberedList>(0, 10), "data.files", 1, ""},
      {"a short list", std::make_shared<NumberedList>(3, 10), "data.files", 1, ""},
      {"a long list", std::make_shared<NumberedList>(longList, 200), "data.files", 4, ""},
      {"a list failing before any piece went out", std::make_shared<NumberedList>(longList, 200, 5), "data.files", 1,
       "bucket File: damaged record"},
      {"a list failing once its reply is under way", std::make_shared<NumberedList>(longList, 200, longList / 2),
       "data.files", 2, "bucket File: damaged record", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    if (c.command) r.Register({c.command});
    auto list = std::dynamic_pointer_cast<NumberedList>(c.command);
    Cmd cmd{"u1", c.cmd, Json::object()};
    std::vector<std::string> pieces;
    std::vector<size_t> madeAt;  // how many items were made when each piece went out
    std::vector<std::string> failures;
    PendingReply reply = r.Run(cmd);
    ASSERT_OK(reply.write(
        [&](std::string_view piece) {
          pieces.emplace_back(piece);
          madeAt.push_back(list ? list->made : 0);
          return Status::Ok();
        },
        [&](const Error& e) {
          failures.push_back(e.message());
          // Heard of before the reply that carries it is written.
          if (c.sameAsExecute) {
            EXPECT_TRUE(pieces.empty());
          }
        }));
    if (c.pieces == 1) {
      EXPECT_EQ(pieces.size(), 1u);
    } else {
      EXPECT_GE(pieces.size(), c.pieces);
      EXPECT_LT(madeAt.front(), longList / 2);
      for (const std::string& p : pieces) EXPECT_LT(p.size(), kReplyPieceBytes + 300);
    }
    EXPECT_EQ(failures, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    std::string text;
    for (const std::string& p : pieces) text += p;
    if (c.sameAsExecute) {
      EXPECT_EQ(text, Reply(cmd, r.Execute(cmd)).ToText());
    } else {
      Json j = Json::parse(text);
      EXPECT_EQ(j["uuid"], "u1");
      EXPECT_EQ(j["error"], c.error);
      ASSERT_TRUE(j["data"].is_array());
      EXPECT_EQ(j["data"].size(), longList / 2);
      EXPECT_EQ(j["data"].back()["path"].get<std::string>().rfind(std::to_string(longList / 2 - 1) + " ", 0), 0u);
    }
  }

  // A writer that fails ends the list: nothing more is made.
  Registry r;
  auto list = std::make_shared<NumberedList>(longList, 200);
  r.Register({list});
  size_t calls = 0;
  Status refused = r.Run(Cmd{"u1", "data.files", {}}).write([&](std::string_view) {
    ++calls;
    return Status(Error("the window is gone"));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the window is gone");
  EXPECT_EQ(calls, 1u);
  EXPECT_LT(list->made, longList / 2);
}

}  // namespace
}  // namespace tessor::rpc
