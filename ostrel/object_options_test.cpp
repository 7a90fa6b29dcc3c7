/*
 * Checks both wire forms by round trip: an accelerator's text splits at each "+" and joins back
 * unchanged, and a whole event holding a menu tree with menu item, pop-up, notification and tray
 * records decodes and encodes back to the very same line. Wrong JSON kinds at nested fields are
 * refused with messages that name the full field path.
 */
#include "ostrel/object_options.h"

#include <gtest/gtest.h>

#include "ostrel/event.h"

namespace tessor::ostrel {
namespace {

TEST(Accelerator, IsOneTextOfNamesJoinedByPlus) {
  // "Ctrl++" splits at both pluses into "Ctrl", "" and "", and "" gives one empty name; in each
  // case joining the names gives the same text back.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"CmdOrCtrl+Shift+Q", {"CmdOrCtrl", "Shift", "Q"}},
      {"F5", {"F5"}},
      {"", {""}},
      {"Ctrl++", {"Ctrl", "", ""}},
  };
  for (const auto& [text, keys] : cases) {
    Accelerator a;
    ASSERT_TRUE(a.fromJson(Json(text), "accelerator").ok()) << text;
    EXPECT_EQ(a.keys, keys) << text;
    Json back;
    ASSERT_TRUE(a.toJson(back).ok());
    EXPECT_EQ(back, Json(text));
  }
  Accelerator a;
  // Only null and strings are read, so a number fails.
  EXPECT_FALSE(a.fromJson(Json(3), "accelerator").ok());
}

TEST(MenuWireForms, ReadBackAsWrittenAndRefuseWrongKinds) {
  // "hasReply":false and "tooltip":"" are set optionals, so they are written again, while the
  // sub-menu without items must come back with no "items" key.
  const std::string line =
      R"({"name":"menu.cmd.create","targetID":"1","badge":"","menu":{"id":"1","items":[{"id":"2","options":{"accelerator":"Alt+F4","checked":true,"label":"Quit"},"rootId":"app","submenu":{"id":"3","rootId":"app"}}],"rootId":"app"},"menuItemOptions":{"visible":false},"menuPopupOptions":{"x":1,"positioningItem":0},"notificationOptions":{"hasReply":false,"title":"T"},"trayOptions":{"tooltip":""}})";
  auto e = decodeEvent(line);
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_TRUE(e->menu);
  ASSERT_EQ(e->menu->items.size(), 1u);
  const auto& item = e->menu->items[0];
  ASSERT_TRUE(item.options && item.options->accelerator);
  EXPECT_EQ(item.options->accelerator->keys, (std::vector<std::string>{"Alt", "F4"}));
  ASSERT_TRUE(item.submenu);
  EXPECT_EQ(item.submenu->id, "3");
  EXPECT_TRUE(item.submenu->items.empty());
  auto again = encodeEvent(*e);
  ASSERT_TRUE(again.ok());
  // Equality holds only while the line lists its keys in the order the writers emit them.
  EXPECT_EQ(*again, line);

  const std::pair<const char*, const char*> wrong[] = {
      {R"({"name":"n","menu":{"items":[{"submenu":{"id":1}}]}})",
       "json: cannot unmarshal number into field Event.menu.items.submenu.id of type string"},
      {R"({"name":"n","menu":{"items":{}}})", "json: cannot unmarshal object into field Event.menu.items of type list"},
      {R"({"name":"n","menuItem":[]})", "json: cannot unmarshal array into field Event.menuItem of type object"},
      {R"({"name":"n","menuItem":{"options":{"accelerator":["a"]}}})",
       "json: cannot unmarshal array into field Event.menuItem.options.accelerator of type string"},
      {R"({"name":"n","trayOptions":{"image":false}})",
       "json: cannot unmarshal bool into field Event.trayOptions.image of type string"},
  };
  for (const auto& [text, why] : wrong) {
    auto bad = decodeEvent(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().message(), why) << text;
  }
}

}  // namespace
}  // namespace tessor::ostrel
