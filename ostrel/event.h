#pragma once
// The record that travels on the bridge's connection in both directions, one JSON object per line.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "lib/json.h"
#include "ostrel/fields.h"
#include "ostrel/object_options.h"
#include "ostrel/options.h"

namespace tessor::ostrel {

// An HTTP authentication request of a page.
struct EventAuthInfo {
  std::string host;
  OptBool isProxy;
  OptInt port;
  std::string realm, scheme;
  static constexpr auto fields() {
    using A = EventAuthInfo;
    return std::make_tuple(field("host", &A::host), field("isProxy", &A::isProxy), field("port", &A::port),
                           field("realm", &A::realm), field("scheme", &A::scheme));
  }
};

// The page request behind such an authentication.
struct EventRequest {
  std::string method, referrer, url;
  static constexpr auto fields() {
    using R = EventRequest;
    return std::make_tuple(field("method", &R::method), field("referrer", &R::referrer), field("url", &R::url));
  }
};

struct EventDisplays {
  std::vector<DisplayOptions> all;
  std::optional<DisplayOptions> primary;
  static constexpr auto fields() {
    return std::make_tuple(field("all", &EventDisplays::all), field("primary", &EventDisplays::primary));
  }
};

// What the running Electron supports, sent once with "app.event.ready".
struct Supported {
  OptBool notification;
  static constexpr auto fields() {
    return std::make_tuple(field("notification", &Supported::notification, Keep::Always));
  }
};

// The payload of a page message. Made here for sending, it holds a value and is written as that
// value's JSON. Read from a line, it keeps the "message" value's JSON text exactly as it stood
// there, so the receiver decides what to read it as.
class EventMessage {
 public:
  EventMessage() = default;
  explicit EventMessage(Json value) : value_(std::move(value)) {}
  static EventMessage fromRaw(std::string text) {
    EventMessage m;
    m.raw_ = std::move(text);
    return m;
  }

  const std::optional<std::string>& raw() const { return raw_; }
  const std::optional<Json>& value() const { return value_; }

  // Decodes the raw text into `out`. A message made here has no raw text.
  Status Unmarshal(Json& out) const;
  Status Unmarshal(std::string& out) const;

  Status toJson(Json& out) const;
  Status fromJson(const Json& in, const std::string& path);

 private:
  std::optional<Json> value_;
  std::optional<std::string> raw_;
};

struct Event {
  std::string name;
  std::string targetID;
  JsonObject data;
  std::optional<EventAuthInfo> authInfo;
  std::string badge;
  std::string bounceType;
  std::optional<RectangleOptions> bounds;
  std::string callbackID;
  std::string code;
  std::optional<EventDisplays> displays;
  std::string filePath;
  OptInt id;
  std::string image;
  OptInt index;
  std::optional<EventMenu> menu;
  std::optional<EventMenuItem> menuItem;
  std::optional<MenuItemOptions> menuItemOptions;
  OptInt menuItemPosition;
  std::optional<MenuPopupOptions> menuPopupOptions;
  std::optional<EventMessage> message;
  std::optional<NotificationOptions> notificationOptions;
  std::string password;
  std::string reply;
  std::optional<EventRequest> request;
  std::string sessionID;
  std::optional<Supported> supported;
  std::optional<TrayOptions> trayOptions;
  std::string url;
  std::string urlNew;
  std::string urlOld;
  std::string username;
  std::string windowID;
  std::optional<WindowOptions> windowOptions;
  // Only the peer's first line, which proves it is the process the bridge started, fills it.
  std::string token;

  static Event make(std::string name, std::string targetID = {}) {
    Event e;
    e.name = std::move(name);
    e.targetID = std::move(targetID);
    return e;
  }

  static constexpr auto fields() {
    using E = Event;
    return std::make_tuple(
        field("name", &E::name, Keep::Always), field("targetID", &E::targetID), field("data", &E::data),
        field("authInfo", &E::authInfo), field("badge", &E::badge, Keep::Always), field("bounceType", &E::bounceType),
        field("bounds", &E::bounds), field("callbackId", &E::callbackID), field("code", &E::code),
        field("displays", &E::displays), field("filePath", &E::filePath), field("id", &E::id),
        field("image", &E::image), field("index", &E::index), field("menu", &E::menu), field("menuItem", &E::menuItem),
        field("menuItemOptions", &E::menuItemOptions), field("menuItemPosition", &E::menuItemPosition),
        field("menuPopupOptions", &E::menuPopupOptions), field("message", &E::message),
        field("notificationOptions", &E::notificationOptions), field("password", &E::password),
        field("reply", &E::reply), field("request", &E::request), field("sessionId", &E::sessionID),
        field("supported", &E::supported), field("trayOptions", &E::trayOptions), field("url", &E::url),
        field("newUrl", &E::urlNew), field("oldUrl", &E::urlOld), field("username", &E::username),
        field("windowId", &E::windowID), field("windowOptions", &E::windowOptions), field("token", &E::token));
  }
};

// The compact JSON text of the event, without the line feed.
Result<std::string> encodeEvent(const Event& e);
// One line (trimmed) into a fresh event. Not a JSON object of the event's shape, a known key with a
// value of the wrong kind included, is an error.
Result<Event> decodeEvent(std::string_view line);
// The event's set fields in a readable field-and-value form, for error messages. The token and the
// password never show.
std::string describeEvent(const Event& e);

// The JSON text of the value of `key` in the top-level object `text` (which must be valid JSON), as
// it stands there; the last one when the key repeats.
std::optional<std::string_view> topLevelValueText(std::string_view text, std::string_view key);

}  // namespace tessor::ostrel
