#pragma once
// The application settings, kept at the settings service and mirrored in the store: the window's
// changes go to both, and a sign-in pulls the service's settings into the store.
//
// Thread safety: holds nothing that changes after construction; Set and Pull may run on any
// thread at once (the window's requests, the session's event task), each store write being a
// transaction of its own.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/ebus/ebus.h"
#include "lib/json.h"
#include "library/data/db.h"
#include "library/session/service.h"

namespace tessor::session {

// The application id of this program at the settings service.
inline constexpr std::string_view kAppId = "tessoruploader";

class SettingsSync {
 public:
  struct Options {
    std::shared_ptr<data::DB> db;  // required
    ebus::Bus* bus = nullptr;      // default: ebus::Default()
    Service service;
    // Error reporting; default: none.
    std::function<void(const Error&)> captureError;
  };

  explicit SettingsSync(Options options);

  // Stores the setting and then sends it to the settings service; the service's failure is
  // returned after the local record has changed. A whole number (the window sends doubles) is
  // kept and sent as an integer.
  Status Set(const std::string& name, const Json& value);
  // Pulls the application's settings from the settings service into the store, item by item;
  // local settings the service does not name are kept. A token the service no longer takes asks
  // for a sign-out (LogoutRequested).
  void Pull();

 private:
  Options o_;
  ebus::Bus& bus_;
};

}  // namespace tessor::session
