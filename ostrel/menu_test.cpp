#include "ostrel/menu.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "ostrel/test_peer_test.h"
#include "ostrel/tray.h"

namespace tessor::ostrel {
namespace {

using testing::Connected;
using testing::kLineBound;
using testing::startConnected;

MenuItemOptions item(std::string label, std::vector<MenuItemOptions> sub = {}) {
  MenuItemOptions o;
  o.label = std::move(label);
  o.subMenu = std::move(sub);
  return o;
}

std::string answer(const std::string& name, const std::string& target) {
  return dumpJson(Json{{"name", name}, {"targetID", target}});
}

// Runs a command on a thread of its own while the test plays Electron.
struct Running {
  Status status;
  Task task;
  template <typename F>
  explicit Running(F f) : task("menu-test-op", [this, f] { status = f(); }) {}
  Status wait() {
    task.join();
    return status;
  }
};

struct BridgeFixture : ::testing::Test {
  void SetUp() override {
    b = startConnected();
    ASSERT_TRUE(b.peer);
  }
  // A wait that ended at the bound passes for an answered one.
  void TearDown() override {
    if (b.log) {
      EXPECT_EQ(b.unanswered(), std::vector<std::string>{}) << "a wait was not ended by its answer";
    }
  }
  // Every line the bridge still writes, once it has closed its end.
  std::vector<std::string> restAfterClose() {
    b.bridge->Close();
    std::vector<std::string> rest;
    while (auto line = b.peer->readLine()) rest.push_back(*line);
    return rest;
  }
  // Reads the command line, answers it and returns what the operation gave.
  Status answered(const std::function<Status()>& op, const std::string& reply, const std::string& target,
                  std::string* line = nullptr) {
    Running r(op);
    auto got = b.peer->readLine();
    EXPECT_TRUE(got.has_value()) << "nothing written";
    if (line && got) *line = *got;
    EXPECT_TRUE(b.peer->sendLine(answer(reply, target)));
    return r.wait();
  }
  Connected b;
};

// A: B, C under it; D.
std::vector<MenuItemOptions> tree() { return {item("A", {item("B"), item("C")}), item("D")}; }

TEST_F(BridgeFixture, IdsAreDrawnMenuFirstThenEachItemWithItsSubMenuTree) {
  auto menu = b.bridge->NewMenu(tree());
  EXPECT_EQ(menu->id(), "1");
  auto items = menu->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->id(), "2");
  ASSERT_TRUE(items[0]->subMenu());
  EXPECT_EQ(items[0]->subMenu()->id(), "3");
  EXPECT_EQ(items[0]->subMenu()->items()[0]->id(), "4");
  EXPECT_EQ(items[0]->subMenu()->items()[1]->id(), "5");
  EXPECT_EQ(items[1]->id(), "6");
  EXPECT_EQ(items[1]->subMenu(), nullptr);
  for (const auto& i : items) EXPECT_EQ(i->rootId(), "app");
  EXPECT_EQ(b.bridge->NewMenu({})->id(), "7");
}

TEST_F(BridgeFixture, LookupsFollowIndexesAndNameWhereTheyStopped) {
  auto menu = b.bridge->NewMenu(tree());
  struct Case {
    std::vector<size_t> indexes;
    bool item;
    std::string found;  // the label of the item, or the id of the sub-menu
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, false, "1", ""},
      {{0}, false, "3", ""},
      {{0, 2}, false, "", "submenu at 0 has 2 items, invalid index 2"},
      {{2}, false, "", "submenu at  has 2 items, invalid index 2"},
      {{1}, false, "", "no submenu at 1"},
      {{0, 1}, false, "", "no submenu at 0:1"},
      {{0, 1, 0}, false, "", "no submenu at 0:1"},
      {{1}, true, "D", ""},
      {{0, 1}, true, "C", ""},
      {{0, 2}, true, "", "submenu has 2 items, invalid index 2"},
      {{3}, true, "", "submenu has 2 items, invalid index 3"},
      {{1, 0}, true, "", "no submenu at 1"},
      {{0, 5, 0}, true, "", "submenu at 0 has 2 items, invalid index 5"},
      {{}, true, "", "no index of an item given"},
  };
  for (const auto& c : cases) {
    std::string where = fmt::format("{} {}", c.item ? "item" : "submenu", fmt::join(c.indexes, ":"));
    if (c.item) {
      auto got = menu->ItemAt(c.indexes);
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << where << ": " << got.error().message();
        EXPECT_EQ((*got)->options().label.value_or(""), c.found) << where;
      } else {
        ASSERT_FALSE(got.ok()) << where;
        EXPECT_EQ(got.error().message(), c.error) << where;
      }
    } else {
      auto got = menu->SubMenuAt(c.indexes);
      if (c.error.empty()) {
        ASSERT_TRUE(got.ok()) << where << ": " << got.error().message();
        EXPECT_EQ((*got)->id(), c.found) << where;
      } else {
        ASSERT_FALSE(got.ok()) << where;
        EXPECT_EQ(got.error().message(), c.error) << where;
      }
    }
  }
}

TEST_F(BridgeFixture, InsertRefusesAPositionPastTheEndAndAppendsAtTheEnd) {
  auto menu = b.bridge->NewMenu(tree());  // ids 1 to 6
  auto late = menu->NewItem(item("Late"));
  EXPECT_EQ(late->id(), "7");
  EXPECT_EQ(menu->items().size(), 2u) << "a new item is not added by itself";
  Status refused = menu->Insert(3, late);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "submenu has 2 items, position 3 is invalid");
  EXPECT_FALSE(menu->Insert(-1, late).ok());

  std::string line;
  ASSERT_TRUE(answered([&] { return menu->Insert(2, late); }, "sub.menu.event.inserted", "1", &line).ok());
  EXPECT_EQ(
      line,
      R"({"name":"sub.menu.cmd.insert","targetID":"1","badge":"","menuItem":{"id":"7","options":{"label":"Late"},"rootId":"app"},"menuItemPosition":2})");
  auto first = menu->NewItem(item("First"));
  ASSERT_TRUE(answered([&] { return menu->Insert(0, first); }, "sub.menu.event.inserted", "1").ok());
  auto sub = menu->SubMenuAt({1});
  ASSERT_TRUE(sub.ok());
  auto last = (*sub)->NewItem(item("E"));
  ASSERT_TRUE(answered([&] { return (*sub)->Append(last); }, "sub.menu.event.appended", "3").ok());
  std::vector<std::string> labels;
  for (const auto& i : menu->items()) labels.push_back(i->options().label.value_or(""));
  EXPECT_EQ(labels, (std::vector<std::string>{"First", "A", "D", "Late"}));
  ASSERT_TRUE(menu->ItemAt({1, 2}).ok());
  EXPECT_EQ((*menu->ItemAt({1, 2}))->id(), last->id());
  // The refused inserts wrote nothing: the three answered commands were all.
  EXPECT_TRUE(restAfterClose().empty());
}

TEST_F(BridgeFixture, SettersKeepTheirValueForTheNextCreateAndSendOnlyThatValue) {
  auto menu = b.bridge->NewMenu({item("Quit")});
  auto quit = *menu->ItemAt({0});
  std::string line;
  ASSERT_TRUE(answered([&] { return quit->SetLabel("Exit"); }, "menu.item.event.label.set", "2", &line).ok());
  EXPECT_EQ(line, R"({"name":"menu.item.cmd.set.label","targetID":"2","badge":"","menuItemOptions":{"label":"Exit"}})");
  ASSERT_TRUE(answered([&] { return quit->SetEnabled(false); }, "menu.item.event.enabled.set", "2").ok());
  ASSERT_TRUE(answered([&] { return menu->Create(); }, "menu.event.created", "1", &line).ok());
  EXPECT_EQ(
      line,
      R"({"name":"menu.cmd.create","targetID":"1","badge":"","menu":{"id":"1","items":[{"id":"2","options":{"enabled":false,"label":"Exit"},"rootId":"app"}],"rootId":"app"}})");
}

TEST_F(BridgeFixture, ClicksReachTheItemsListenerAndLeaveItsOptionsAlone) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> clicks;
  MenuItemOptions check = item("Check");
  check.type = kMenuItemTypeCheckbox;
  check.checked = false;
  check.onClick = [&](Event e) {
    std::lock_guard lock(mu);
    clicks.push_back(std::move(e));
    cv.notify_all();
    return false;
  };
  auto menu = b.bridge->NewMenu({check});
  ASSERT_TRUE(b.peer->sendLine(
      R"({"name":"menu.item.event.clicked","targetID":"2","menuItemOptions":{"checked":true,"enabled":true,"label":"Check","visible":true}})"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kLineBound, [&] { return !clicks.empty(); }));
  ASSERT_TRUE(clicks[0].menuItemOptions.has_value());
  EXPECT_EQ(clicks[0].menuItemOptions->checked, true);
  EXPECT_EQ((*menu->ItemAt({0}))->options().checked, false);
}

TEST_F(BridgeFixture, ADestroyedMenuRefusesEveryOperationWithoutWriting) {
  auto menu = b.bridge->NewMenu(tree());
  ASSERT_TRUE(answered([&] { return menu->Destroy(); }, "menu.event.destroyed", "1").ok());
  auto b0 = *menu->ItemAt({0, 0});
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"Append", [&] { return menu->Append(menu->NewItem(item("X"))); }},
      {"Insert", [&] { return menu->Insert(0, menu->NewItem(item("X"))); }},
      {"SetLabel", [&] { return b0->SetLabel("Y"); }},
      {"Popup", [&] { return (*menu->SubMenuAt({0}))->Popup({}); }},
      {"Create", [&] { return menu->Create(); }},
  };
  for (const auto& [name, op] : ops) {
    Status s = op();
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().message(), "context canceled") << name;
  }
  EXPECT_EQ(b0->options().label, "B") << "a refused setter keeps nothing";
  EXPECT_TRUE(restAfterClose().empty());
}

// A command waiting on an object wakes as soon as that object's context ends (its wait holds a
// callback on it); whatever hangs under the object must have ended by then, or the caller's next
// operation on it would still be written.
TEST_F(BridgeFixture, WhenAnObjectEndsEverythingUnderItHasEndedAlready) {
  auto window = *b.bridge->NewWindow("http://127.0.0.1:1/index.html", {});  // 1, session 2
  auto windowMenu = window->NewMenu(tree());                                // 3 ...
  auto tray = b.bridge->NewTray({});
  auto trayMenu = tray->NewMenu(tree());
  auto menu = b.bridge->NewMenu(tree());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> notYetEnded;
    int ends = 0;
  } seen;
  auto watch = [&](const Object& top, const std::vector<const Object*>& under) {
    return std::make_unique<std::stop_callback<std::function<void()>>>(
        top.context().stopToken(), std::function<void()>([&seen, under, id = top.id()] {
          std::lock_guard lock(seen.mu);
          for (const Object* o : under) {
            if (!o->context().done()) seen.notYetEnded.push_back(id + " before " + o->id());
          }
          ++seen.ends;
          seen.cv.notify_all();
        }));
  };
  auto deepest = [](const std::shared_ptr<Menu>& m) { return (*m->ItemAt({0, 1})).get(); };
  auto w = watch(*window, {window->session().get(), windowMenu.get(), deepest(windowMenu)});
  auto t = watch(*tray, {trayMenu.get(), deepest(trayMenu)});
  auto m = watch(*menu, {(*menu->SubMenuAt({0})).get(), deepest(menu)});
  ASSERT_TRUE(b.peer->sendLine(answer("window.event.closed", window->id())));
  ASSERT_TRUE(b.peer->sendLine(answer("tray.event.destroyed", tray->id())));
  ASSERT_TRUE(b.peer->sendLine(answer("menu.event.destroyed", menu->id())));
  std::unique_lock lock(seen.mu);
  ASSERT_TRUE(seen.cv.wait_for(lock, kLineBound, [&] { return seen.ends == 3; }));
  EXPECT_EQ(seen.notYetEnded, std::vector<std::string>{});
}

TEST_F(BridgeFixture, AWindowsOrATraysMenuEndsWithIt) {
  auto window = *b.bridge->NewWindow("http://127.0.0.1:1/index.html", {});  // 1, session 2
  auto windowMenu = window->NewMenu({item("W")});                           // 3, item 4
  EXPECT_EQ(windowMenu->rootId(), "1");
  auto tray = b.bridge->NewTray({});           // 5
  auto trayMenu = tray->NewMenu({item("T")});  // 6, item 7
  EXPECT_EQ(trayMenu->rootId(), "5");
  // Listeners of the bridge's own run in the order they were registered: these run once the
  // window's and the tray's own have ended their contexts.
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  for (auto [target, name] :
       {std::pair<const char*, const char*>{"1", "window.event.closed"}, {"5", "tray.event.destroyed"}}) {
    b.bridge->dispatcher().addListener(
        target, name,
        [&](Event) {
          std::lock_guard lock(mu);
          ++ended;
          cv.notify_all();
          return true;
        },
        Delivery::Inline);
  }
  ASSERT_TRUE(b.peer->sendLine(answer("window.event.closed", "1")));
  ASSERT_TRUE(b.peer->sendLine(answer("tray.event.destroyed", "5")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kLineBound, [&] { return ended == 2; }));
  }
  for (const auto& m : {windowMenu, trayMenu}) {
    for (Status s : {m->Create(), (*m->ItemAt({0}))->SetLabel("late")}) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), "context canceled");
    }
  }
  Status s = tray->SetImage("/tmp/late.png");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "context canceled");
}

TEST_F(BridgeFixture, TrayKeepsItsImageAndEndsWhenDestroyed) {
  TrayOptions o;
  o.image = "/tmp/a.png";
  auto tray = b.bridge->NewTray(o);
  std::string line;
  ASSERT_TRUE(answered([&] { return tray->SetImage("/tmp/b.png"); }, "tray.event.image.set", "1", &line).ok());
  EXPECT_EQ(line, R"({"name":"tray.cmd.set.image","targetID":"1","badge":"","image":"/tmp/b.png"})");
  EXPECT_EQ(tray->options().image, "/tmp/b.png");
  ASSERT_TRUE(answered([&] { return tray->Destroy(); }, "tray.event.destroyed", "1").ok());
  Status s = tray->SetImage("/tmp/c.png");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_EQ(tray->options().image, "/tmp/b.png");
  EXPECT_TRUE(restAfterClose().empty());
}

TEST_F(BridgeFixture, BounceGivesTheIdOfItsAnswerOrZero) {
  auto dock = b.bridge->GetDock();
  ASSERT_TRUE(dock);
  EXPECT_EQ(dock->id(), "dock");
  for (auto [reply, want] :
       {std::pair<const char*, int64_t>{R"({"name":"dock.event.bouncing","targetID":"dock","id":7})", 7},
        {R"({"name":"dock.event.bouncing","targetID":"dock"})", 0}}) {
    Result<int64_t> got = Error("not run");
    Task op("bounce", [&] { got = dock->Bounce("informational"); });
    auto line = b.peer->readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"name":"dock.cmd.bounce","targetID":"dock","badge":"","bounceType":"informational"})");
    ASSERT_TRUE(b.peer->sendLine(reply));
    op.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
}

// Starts a bridge whose Electron says `supported` (a JSON value, or nothing) when it is ready.
Connected startSaying(std::optional<Json> supported) {
  Connected c;
  auto made = Ostrel::New({}, testing::fixedPaths(Paths{}));
  c.bridge = std::move(made.first);
  c.bridge->SetProvisioner(std::make_shared<testing::NoProvisioner>());
  auto* peer = &c.peer;
  c.bridge->SetExecuter([peer, supported](Ostrel& bridge, const ElectronCommand& command) -> Status {
    Status s = testing::PeerExecuter{peer, true, false}(bridge, command);
    if (!s.ok()) return s;
    Json ready = {{"name", "app.event.ready"}, {"targetID", "app"}};
    if (supported) ready["supported"] = *supported;
    (*peer)->send(ready);
    return Status::Ok();
  });
  if (!c.bridge->Start().ok()) c.peer.reset();
  return c;
}

TEST(Notifications, WithoutSupportNothingIsWrittenAndBothSucceed) {
  for (const auto& said :
       {std::optional<Json>{}, std::optional<Json>(Json::object()),
        std::optional<Json>(Json{{"notification", nullptr}}), std::optional<Json>(Json{{"notification", false}})}) {
    Connected b = startSaying(said);
    ASSERT_TRUE(b.peer);
    NotificationOptions o;
    o.title = "Done";
    auto n = b.bridge->NewNotification(o);
    EXPECT_FALSE(n->supported());
    EXPECT_TRUE(n->Create().ok());
    EXPECT_TRUE(n->Show().ok());
    b.bridge->Close();
    EXPECT_FALSE(b.peer->readLine().has_value()) << (said ? dumpJson(*said) : "no supported record");
  }
  Connected b = startSaying(Json{{"notification", true}});
  ASSERT_TRUE(b.peer);
  EXPECT_TRUE(b.bridge->NewNotification({})->supported());
}

}  // namespace
}  // namespace tessor::ostrel
