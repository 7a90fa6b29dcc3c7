#include "ostrel/event.h"

#include <gtest/gtest.h>

namespace tessor::ostrel {
namespace {

struct EncodeCase {
  const char* name;
  std::function<Event()> make;
  const char* line;
};

TEST(EventTest, EncodesKeysInRecordOrderWithTheirOwnEmptyRules) {
  const EncodeCase cases[] = {
      {"quit has no target but a badge", [] { return Event::make("app.cmd.quit"); },
       R"({"name":"app.cmd.quit","badge":""})"},
      {"set zero and false are written",
       [] {
         Event e = Event::make("n", "t");
         e.id = 0;
         e.index = 0;
         e.menuItemPosition = 0;
         e.authInfo = EventAuthInfo{};
         e.authInfo->isProxy = false;
         e.authInfo->port = 0;
         return e;
       },
       R"({"name":"n","targetID":"t","authInfo":{"isProxy":false,"port":0},"badge":"","id":0,"index":0,"menuItemPosition":0})"},
      {"supported writes an absent notification as null",
       [] {
         Event e = Event::make("n");
         e.supported = Supported{};
         return e;
       },
       R"({"name":"n","badge":"","supported":{"notification":null}})"},
      {"every text field in order, the token last",
       [] {
         Event e = Event::make("n", "t");
         e.badge = "b";
         e.bounceType = "critical";
         e.callbackID = "c";
         e.code = "1+1";
         e.filePath = "/f";
         e.image = "/i";
         e.password = "p";
         e.reply = "r";
         e.sessionID = "s";
         e.url = "u";
         e.urlNew = "nu";
         e.urlOld = "ou";
         e.username = "un";
         e.windowID = "w";
         e.token = "tk";
         return e;
       },
       R"({"name":"n","targetID":"t","badge":"b","bounceType":"critical","callbackId":"c","code":"1+1","filePath":"/f","image":"/i","password":"p","reply":"r","sessionId":"s","url":"u","newUrl":"nu","oldUrl":"ou","username":"un","windowId":"w","token":"tk"})"},
      {"a message is its value's JSON, a text as a string",
       [] {
         Event e = Event::make("window.cmd.message", "1");
         e.message = EventMessage(Json("a \"b\"\n"));
         e.bounds = RectangleOptions{1, 2, 3, 4};
         return e;
       },
       R"({"name":"window.cmd.message","targetID":"1","badge":"","bounds":{"x":1,"y":2,"height":3,"width":4},"message":"a \"b\"\n"})"},
      {"empty data and lists are left out",
       [] {
         Event e = Event::make("n");
         e.data.value = Json::object();
         e.displays = EventDisplays{};
         return e;
       },
       R"({"name":"n","badge":"","displays":{}})"},
  };
  for (const auto& c : cases) {
    auto text = encodeEvent(c.make());
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.line) << c.name;
  }
}

TEST(EventTest, ANumberJsonCannotHoldFailsToEncode) {
  Event e = Event::make("window.cmd.create");
  e.windowOptions = WindowOptions{};
  e.windowOptions->webPreferences = WebPreferences{};
  e.windowOptions->webPreferences->zoomFactor = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encodeEvent(e).ok());
}

TEST(EventTest, RejectsLinesThatAreNotEventObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"not json", "parse error"},
      {"[1,2]", "cannot unmarshal array into field Event of type object"},
      {R"({"name":"n","targetID":1})", "cannot unmarshal number into field Event.targetID of type string"},
      {R"({"name":"n","id":1.5})", "cannot unmarshal number into field Event.id of type int64"},
      {R"({"name":"n","data":[]})", "cannot unmarshal array into field Event.data of type object"},
      {R"({"name":"n","displays":{"all":[{"bounds":{"x":"0"}}]}})",
       "cannot unmarshal string into field Event.displays.all.bounds.x of type int64"},
      {R"({"name":"n","supported":{"notification":"yes"}})",
       "cannot unmarshal string into field Event.supported.notification of type bool"},
      {R"({"name":"n"} trailing)", "parse error"},
  };
  for (const auto& [line, why] : cases) {
    auto e = decodeEvent(line);
    ASSERT_FALSE(e.ok()) << line;
    EXPECT_NE(e.error().message().find(why), std::string::npos) << line << ": " << e.error().message();
  }
}

TEST(EventTest, ReadsKnownKeysIgnoresUnknownOnesAndTrims) {
  auto e = decodeEvent(
      " {\"name\":\"app.event.ready\",\"targetID\":\"app\",\"extra\":{\"deep\":[1]},\"id\":null,"
      "\"displays\":{\"all\":[{\"id\":7,\"bounds\":{\"x\":-1,\"y\":0,\"width\":800,\"height\":600},\"scaleFactor\":1.5}"
      "],"
      "\"primary\":{\"id\":7}},\"supported\":{\"notification\":true}}\r\n");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->name, "app.event.ready");
  EXPECT_EQ(e->targetID, "app");
  EXPECT_FALSE(e->id.has_value());
  ASSERT_TRUE(e->displays && e->displays->all.size() == 1);
  EXPECT_EQ(e->displays->all[0].bounds->x, -1);
  EXPECT_EQ(e->displays->all[0].bounds->width, 800);
  EXPECT_EQ(e->displays->all[0].scaleFactor, 1.5);
  EXPECT_EQ(e->displays->primary->id, 7);
  EXPECT_EQ(e->supported->notification, true);
}

TEST(EventTest, AMessageKeepsItsTextAsItStoodInTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"m","message" : { "b" : [1, 2.50],  "a":"x\"}" } ,"targetID":"1"})",
       R"({ "b" : [1, 2.50],  "a":"x\"}" })"},
      {R"({"name":"m","message":"hi \u00e9"})", R"("hi \u00e9")"},
      {R"({"name":"m","data":{"message":"inner"},"message":12})", "12"},
      {R"({"name":"m","messag\u0065":true})", "true"},
      {R"({"name":"m","message":1,"message":[true]})", "[true]"},
  };
  for (const auto& [line, raw] : cases) {
    auto e = decodeEvent(line);
    ASSERT_TRUE(e.ok()) << line << ": " << e.error().message();
    ASSERT_TRUE(e->message.has_value()) << line;
    ASSERT_TRUE(e->message->raw().has_value()) << line;
    EXPECT_EQ(*e->message->raw(), raw) << line;
  }
}

TEST(EventTest, UnmarshalReadsTheRawTextOnly) {
  auto e = decodeEvent(R"({"name":"window.event.message","targetID":"1","message":"the page's text"})");
  ASSERT_TRUE(e.ok());
  std::string text;
  ASSERT_TRUE(e->message->Unmarshal(text).ok());
  EXPECT_EQ(text, "the page's text");

  auto object = decodeEvent(R"({"name":"window.event.message","message":{"uuid":"u"}})");
  ASSERT_TRUE(object.ok());
  EXPECT_FALSE(object->message->Unmarshal(text).ok());
  Json j;
  ASSERT_TRUE(object->message->Unmarshal(j).ok());
  EXPECT_EQ(j, Json({{"uuid", "u"}}));

  EventMessage local(Json("made here"));
  Status s = local.Unmarshal(text);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "event message should []byte");
}

TEST(EventTest, WindowOptionsReadBackAsWritten) {
  const char* text =
      R"({"backgroundColor":"#1c1c1c","center":true,"frame":false,"height":640,"show":false,"title":"","webPreferences":{"defaultFontFamily":{"standard":"Arial"},"zoomFactor":2.0},"x":0,"custom":{"messageBoxOnClose":{"buttons":["a"],"confirmId":0}}})";
  WindowOptions w;
  ASSERT_TRUE(readRecord(Json::parse(text), w, "w").ok());
  EXPECT_EQ(w.frame, false);
  EXPECT_EQ(w.title, "");
  Json out;
  ASSERT_TRUE(writeRecord(out, w, "w").ok());
  EXPECT_EQ(out, Json::parse(text));
  EXPECT_EQ(
      dumpJson(out),
      R"({"backgroundColor":"#1c1c1c","center":true,"frame":false,"height":640,"show":false,"title":"","webPreferences":{"defaultFontFamily":{"standard":"Arial"},"zoomFactor":2.0},"x":0,"custom":{"messageBoxOnClose":{"buttons":["a"],"confirmId":0}}})");
}

TEST(EventTest, DescriptionsHideTokensAndPasswords) {
  Event e = Event::make("web.contents.event.login.callback", "1");
  e.password = "secret-password";
  e.token = "secret-token";
  std::string d = describeEvent(e);
  EXPECT_EQ(d.find("secret"), std::string::npos) << d;
  EXPECT_NE(d.find("web.contents.event.login.callback"), std::string::npos);
}

}  // namespace
}  // namespace tessor::ostrel
