// Runs the bridge's contract table (ostrel/contract/cases.json, shared with the bridge script's
// tests) against a test peer over loopback TCP: each case's operation must write exactly its wire
// line, and the peer's answer must give exactly its result.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ostrel/test_peer_test.h"

namespace tessor::ostrel {
namespace {

using testing::Connected;
using testing::startConnected;

Json loadCases() {
  std::ifstream in(std::string(TESSOR_SOURCE_DIR) + "/ostrel/contract/cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Menu item options as the table writes them: the record's keys, and "submenu" for the items of
// the item's sub-menu.
Status itemOptions(const Json& j, MenuItemOptions& out) {
  TRY(readRecord(j, out, "item"));
  for (const auto& sub : j.value("submenu", Json::array())) {
    MenuItemOptions child;
    TRY(itemOptions(sub, child));
    out.subMenu.push_back(std::move(child));
  }
  return Status::Ok();
}

Result<std::vector<MenuItemOptions>> itemsOf(const Json& list) {
  std::vector<MenuItemOptions> items;
  for (const auto& j : list) {
    MenuItemOptions o;
    TRY(itemOptions(j, o));
    items.push_back(std::move(o));
  }
  return items;
}

// What a case's operation gave, in the form of the table's "result".
struct Outcome {
  Status status;
  std::optional<int64_t> id;
  std::vector<Json> callbacks;
  std::vector<Json> received;
  std::mutex mu;
  std::condition_variable cv;
};

Json resultOf(Outcome& o, const Json& expected) {
  Json r = Json::object();
  r["ok"] = o.status.ok();
  if (!o.status.ok()) r["error"] = o.status.error().message();
  std::lock_guard lock(o.mu);
  if (expected.contains("callbacks")) r["callbacks"] = o.callbacks;
  if (expected.contains("received")) r["received"] = o.received;
  if (o.id) r["id"] = *o.id;
  return r;
}

std::vector<size_t> pathOf(const Json& op) {
  std::vector<size_t> path;
  for (const auto& i : op.value("path", Json::array())) path.push_back(i.get<size_t>());
  return path;
}

// The menu the case names, made where its root says.
Result<std::shared_ptr<Menu>> makeMenu(const Json& spec, Ostrel& bridge, Window& window) {
  auto items = itemsOf(spec.value("items", Json::array()));
  if (!items.ok()) return items.error();
  const std::string root = spec.value("root", "app");
  if (root == "app") return bridge.NewMenu(*items);
  if (root == "window") return window.NewMenu(*items);
  if (root == "tray") return bridge.NewTray({})->NewMenu(*items);
  if (root == "dock") {
    auto dock = bridge.GetDock();
    if (!dock) return Error("no dock");
    return dock->NewMenu(*items);
  }
  return Error::format("the table names an unknown menu root {}", root);
}

Status runMenuOp(const Json& op, Ostrel& bridge, Window& window) {
  auto menu = makeMenu(op.value("menu", Json::object()), bridge, window);
  if (!menu.ok()) return menu.error();
  const std::string call = op.at("call");
  const Json args = op.value("args", Json::array());
  const std::string on = op.value("on", "menu");
  if (on == "item") {
    auto item = (*menu)->ItemAt(pathOf(op));
    if (!item.ok()) return item.error();
    if (call == "SetChecked") return (*item)->SetChecked(args.at(0));
    if (call == "SetEnabled") return (*item)->SetEnabled(args.at(0));
    if (call == "SetLabel") return (*item)->SetLabel(args.at(0));
    if (call == "SetVisible") return (*item)->SetVisible(args.at(0));
    return Error::format("the table names an unknown operation {} on an item", call);
  }
  if (call == "Create") return (*menu)->Create();
  if (call == "Destroy") return (*menu)->Destroy();
  auto sub = (*menu)->SubMenuAt(pathOf(op));
  if (!sub.ok()) return sub.error();
  MenuPopupOptions popup;
  if (call == "Append" || call == "Insert") {
    MenuItemOptions o;
    TRY(itemOptions(args.at(call == "Append" ? 0 : 1), o));
    auto item = (*sub)->NewItem(o);
    if (call == "Append") return (*sub)->Append(item);
    return (*sub)->Insert(args.at(0).get<int64_t>(), item);
  }
  if (call == "Popup" || call == "PopupInWindow") TRY(readRecord(args.at(0), popup, "popup"));
  if (call == "Popup") return (*sub)->Popup(popup);
  if (call == "PopupInWindow") return (*sub)->PopupInWindow(window, popup);
  if (call == "ClosePopup") return (*sub)->ClosePopup();
  if (call == "ClosePopupInWindow") return (*sub)->ClosePopupInWindow(window);
  return Error::format("the table names an unknown operation {} on a menu", call);
}

Status runObjectOp(const Json& op, Ostrel& bridge, Outcome& out) {
  const std::string call = op.at("call");
  const Json args = op.value("args", Json::array());
  const std::string on = op.at("on");
  if (on == "tray") {
    TrayOptions o;
    TRY(readRecord(op.value("tray", Json::object()), o, "tray"));
    auto tray = bridge.NewTray(o);
    if (call == "Create") return tray->Create();
    if (call == "Destroy") return tray->Destroy();
    if (call == "SetImage") return tray->SetImage(args.at(0));
  } else if (on == "notification") {
    NotificationOptions o;
    TRY(readRecord(op.value("notification", Json::object()), o, "notification"));
    auto n = bridge.NewNotification(o);
    if (call == "Create") return n->Create();
    if (call == "Show") return n->Show();
  } else if (on == "dock") {
    auto dock = bridge.GetDock();
    if (!dock) return Error("no dock");
    if (call == "Bounce") {
      auto id = dock->Bounce(args.at(0));
      if (!id.ok()) return id.error();
      out.id = *id;
      return Status::Ok();
    }
    if (call == "BounceDownloads") return dock->BounceDownloads(args.at(0));
    if (call == "CancelBounce") return dock->CancelBounce(args.at(0));
    if (call == "Hide") return dock->Hide();
    if (call == "Show") return dock->Show();
    if (call == "SetBadge") return dock->SetBadge(args.at(0));
    if (call == "SetIcon") return dock->SetIcon(args.at(0));
  }
  return Error::format("the table names an unknown operation {} on {}", call, on);
}

Status runOp(const Json& op, Ostrel& bridge, Window& window, Outcome& out) {
  const std::string call = op.at("call");
  const Json args = op.value("args", Json::array());
  const std::string on = op.value("on", "window");
  if (on == "menu" || on == "item") return runMenuOp(op, bridge, window);
  if (on == "tray" || on == "notification" || on == "dock") return runObjectOp(op, bridge, out);
  if (on == "bridge") {
    if (call == "Quit") return bridge.Quit();
  } else if (on == "session") {
    if (call == "ClearCache") return window.session()->ClearCache();
    if (call == "FlushStorage") return window.session()->FlushStorage();
  } else {
    if (call == "Create") return window.Create();
    if (call == "Show") return window.Show();
    if (call == "Hide") return window.Hide();
    if (call == "Focus") return window.Focus();
    if (call == "Blur") return window.Blur();
    if (call == "Center") return window.Center();
    if (call == "Close") return window.Close();
    if (call == "Destroy") return window.Destroy();
    if (call == "Maximize") return window.Maximize();
    if (call == "Minimize") return window.Minimize();
    if (call == "Unmaximize") return window.Unmaximize();
    if (call == "Restore") return window.Restore();
    if (call == "Move") return window.Move(args.at(0), args.at(1));
    if (call == "MoveInDisplay") {
      DisplayOptions d;
      TRY(readRecord(args.at(0), d, "display"));
      return window.MoveInDisplay(d, args.at(1), args.at(2));
    }
    if (call == "Resize") return window.Resize(args.at(0), args.at(1));
    if (call == "SetBounds") {
      RectangleOptions r;
      TRY(readRecord(args.at(0), r, "bounds"));
      return window.SetBounds(r);
    }
    if (call == "ExecuteJavaScript") return window.ExecuteJavaScript(args.at(0));
    if (call == "Log") return window.Log(args.at(0));
    if (call == "OpenDevTools") return window.OpenDevTools();
    if (call == "CloseDevTools") return window.CloseDevTools();
    if (call == "SendMessage") {
      std::vector<CallbackMessage> callbacks;
      for (int i = 0; i < op.value("callbacks", 0); ++i) {
        callbacks.push_back([&out](const EventMessage& m) {
          Json j;
          if (m.Unmarshal(j).ok()) {
            std::lock_guard lock(out.mu);
            out.callbacks.push_back(j);
            out.cv.notify_all();
          }
        });
      }
      return window.SendMessage(args.at(0), std::move(callbacks));
    }
  }
  return Error::format("the table names an unknown operation {} on {}", call, on);
}

class ContractTest : public ::testing::TestWithParam<Json> {};

TEST_P(ContractTest, WritesTheWireLineAndGivesTheResult) {
  const Json& c = GetParam();
  const Json& op = c.at("op");
  Options options;
  options.appName = "Tessor Uploader";
  Connected bridge = startConnected(options);
  ASSERT_TRUE(bridge.peer) << "the bridge did not start";

  WindowOptions wo;
  std::string url = "http://127.0.0.1:5000/index.html";
  if (op.contains("window")) {
    url = op["window"].value("url", url);
    ASSERT_TRUE(readRecord(op["window"].value("options", Json::object()), wo, "options").ok());
  }
  Result<std::shared_ptr<Window>> window = Error("not made");
  if (op.contains("window") && op["window"].contains("display")) {
    DisplayOptions d;
    ASSERT_TRUE(readRecord(op["window"]["display"], d, "display").ok());
    window = bridge.bridge->NewWindowInDisplay(d, url, wo);
  } else {
    window = bridge.bridge->NewWindow(url, wo);
  }
  ASSERT_TRUE(window.ok()) << window.error().message();
  ASSERT_EQ((*window)->id(), "1");
  ASSERT_EQ((*window)->session()->id(), "2");

  Outcome outcome;
  std::unique_ptr<Task> running;
  if (op.at("call") == "OnMessage") {
    // A page message comes in; the handler's reply goes back as the wire line.
    Json reply = op.at("reply");
    (*window)->OnMessage([&outcome, reply](const EventMessage& m) -> std::optional<Json> {
      Json j;
      if (m.Unmarshal(j).ok()) {
        std::lock_guard lock(outcome.mu);
        outcome.received.push_back(j);
      }
      if (reply.is_null()) return std::nullopt;
      return reply;
    });
    ASSERT_TRUE(bridge.peer->send(op.at("incoming")));
  } else {
    running =
        std::make_unique<Task>("contract-op", [&] { outcome.status = runOp(op, *bridge.bridge, **window, outcome); });
  }

  auto line = bridge.peer->readLine();
  ASSERT_TRUE(line.has_value()) << "no line written";
  EXPECT_EQ(*line, c.at("wire").get<std::string>());
  if (!c.at("answer").is_null()) {
    ASSERT_TRUE(bridge.peer->send(c.at("answer")));
  }
  if (running) running->join();

  if (c.at("result").contains("callbacks")) {
    // The callbacks run on a dispatch thread once the answer has been read.
    std::unique_lock lock(outcome.mu);
    outcome.cv.wait_for(lock, testing::kLineBound,
                        [&] { return outcome.callbacks.size() >= c.at("result").at("callbacks").size(); });
  }
  EXPECT_EQ(resultOf(outcome, c.at("result")), c.at("result"));
  // A wait that ended at the bound gives the same result as an answered one.
  EXPECT_EQ(bridge.unanswered(), std::vector<std::string>{}) << "a wait was not ended by its answer";
}

std::vector<Json> cppCases() {
  std::vector<Json> out;
  for (const auto& c : loadCases()) {
    if (c.value("cpp", true)) {
      out.push_back(c);
    }
  }
  return out;
}

std::string caseName(const ::testing::TestParamInfo<Json>& info) {
  std::string name;
  for (char ch : info.param.at("case").get<std::string>()) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ContractTest, ::testing::ValuesIn(cppCases()), caseName);

}  // namespace
}  // namespace tessor::ostrel
