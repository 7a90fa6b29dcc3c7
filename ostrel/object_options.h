#pragma once
// Option records of menus, trays and notifications as they travel to Electron, and the wire form
// of a menu tree. Optional fields follow options.h: absent ones are left out, set ones written.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/fields.h"
#include "ostrel/options.h"

namespace tessor::ostrel {

struct Event;
// Receives its own copy of the event; true removes it once this call is over.
using Listener = std::function<bool(Event)>;

// Key names of a menu item's shortcut; on the wire one text, the names joined by "+".
struct Accelerator {
  std::vector<std::string> keys;
  Status toJson(Json& out) const;
  // Splits at every "+"; an empty text gives one empty name.
  Status fromJson(const Json& in, const std::string& path);
  bool operator==(const Accelerator&) const = default;
};

// Electron's menu item roles and types.
inline constexpr const char* kMenuItemRoles[] = {"close", "copy", "cut", "delete", "editMenu", "forcereload",
                                                 "minimize", "paste", "pasteandmatchstyle", "quit", "redo", "reload",
                                                 "resetzoom", "selectall", "toggledevtools", "togglefullscreen", "undo",
                                                 "windowMenu", "zoomout", "zoomin",
                                                 // macOS only
                                                 "about", "hide", "hideothers", "unhide", "startspeaking",
                                                 "stopspeaking", "front", "zoom", "window", "help", "services"};
inline constexpr const char* kMenuItemTypeNormal = "normal";
inline constexpr const char* kMenuItemTypeSeparator = "separator";
inline constexpr const char* kMenuItemTypeCheckbox = "checkbox";
inline constexpr const char* kMenuItemTypeRadio = "radio";

struct MenuItemOptions {
  std::optional<Accelerator> accelerator;
  OptBool checked;
  OptBool enabled;
  OptText icon;
  OptText label;
  // Called for "menu.item.event.clicked" on the item; not written.
  Listener onClick;
  OptText position;
  OptText role;
  OptText subLabel;
  // The items of the item's sub-menu; not written (the sub-menu travels as objects of its own).
  std::vector<MenuItemOptions> subMenu;
  OptText type;
  OptBool visible;
  static constexpr auto fields() {
    using M = MenuItemOptions;
    return std::make_tuple(field("accelerator", &M::accelerator), field("checked", &M::checked),
                           field("enabled", &M::enabled), field("icon", &M::icon), field("label", &M::label),
                           field("position", &M::position), field("role", &M::role), field("sublabel", &M::subLabel),
                           field("type", &M::type), field("visible", &M::visible));
  }
};

// Where a pop-up opens; every field optional.
struct MenuPopupOptions {
  OptInt x, y;
  OptInt positioningItem;
  static constexpr auto fields() {
    using P = MenuPopupOptions;
    return std::make_tuple(field("x", &P::x), field("y", &P::y), field("positioningItem", &P::positioningItem));
  }
};

struct TrayOptions {
  OptText image;  // path of the icon image
  OptText tooltip;
  static constexpr auto fields() {
    return std::make_tuple(field("image", &TrayOptions::image), field("tooltip", &TrayOptions::tooltip));
  }
};

// Every key left out when empty or absent.
struct NotificationOptions {
  std::string body;
  OptBool hasReply;
  std::string icon;
  std::string replyPlaceholder;
  OptBool silent;
  std::string sound;
  std::string subtitle;
  std::string title;
  static constexpr auto fields() {
    using N = NotificationOptions;
    return std::make_tuple(field("body", &N::body), field("hasReply", &N::hasReply), field("icon", &N::icon),
                           field("replyPlaceholder", &N::replyPlaceholder), field("silent", &N::silent),
                           field("sound", &N::sound), field("subtitle", &N::subtitle), field("title", &N::title));
  }
};

struct EventSubMenu;

// {"id", "options", "rootId", "submenu"}: "id" and "rootId" always, the others when present.
struct EventMenuItem {
  std::string id;
  std::optional<MenuItemOptions> options;
  std::string rootId;
  std::shared_ptr<const EventSubMenu> submenu;
  Status toJson(Json& out) const;
  Status fromJson(const Json& in, const std::string& path);
};

// {"id", "items", "rootId"}: "items" left out when empty. A menu travels in this form too.
struct EventSubMenu {
  std::string id;
  std::vector<EventMenuItem> items;
  std::string rootId;
  static constexpr auto fields() {
    using S = EventSubMenu;
    return std::make_tuple(field("id", &S::id, Keep::Always), field("items", &S::items),
                           field("rootId", &S::rootId, Keep::Always));
  }
};
using EventMenu = EventSubMenu;

inline Status Accelerator::toJson(Json& out) const {
  std::string text;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += '+';
    text += keys[i];
  }
  out = text;
  return Status::Ok();
}

inline Status Accelerator::fromJson(const Json& in, const std::string& path) {
  if (in.is_null()) return Status::Ok();
  if (!in.is_string()) return fields_detail::wrongKind(in, path, "string");
  const auto& text = in.get_ref<const std::string&>();
  keys.clear();
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    keys.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return Status::Ok();
}

inline Status EventMenuItem::toJson(Json& out) const {
  out = Json::object();
  out["id"] = id;
  if (options) TRY(writeValue(out["options"], *options, "menuItem.options"));
  out["rootId"] = rootId;
  if (submenu) TRY(writeValue(out["submenu"], *submenu, "menuItem.submenu"));
  return Status::Ok();
}

inline Status EventMenuItem::fromJson(const Json& in, const std::string& path) {
  if (in.is_null()) return Status::Ok();
  if (!in.is_object()) return fields_detail::wrongKind(in, path, "object");
  if (auto it = in.find("id"); it != in.end()) TRY(readValue(*it, id, path + ".id"));
  if (auto it = in.find("options"); it != in.end()) TRY(readValue(*it, options, path + ".options"));
  if (auto it = in.find("rootId"); it != in.end()) TRY(readValue(*it, rootId, path + ".rootId"));
  if (auto it = in.find("submenu"); it != in.end() && !it->is_null()) {
    auto sub = std::make_shared<EventSubMenu>();
    TRY(readValue(*it, *sub, path + ".submenu"));
    submenu = std::move(sub);
  }
  return Status::Ok();
}

}  // namespace tessor::ostrel
