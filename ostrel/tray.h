#pragma once
// The remaining bridge objects: a tray icon, the dock (only macOS has one; elsewhere every dock
// command is still answered) and desktop notifications (nothing is sent where the system has
// none). Each command waits for Electron's answer on the object's id.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "ostrel/menu.h"
#include "ostrel/object.h"
#include "ostrel/object_options.h"

namespace tessor::ostrel {

class Tray : public Object {
 public:
  // Sends nothing; its context ends with "tray.event.destroyed" or with the bridge.
  static std::shared_ptr<Tray> make(std::shared_ptr<Shared> shared, TrayOptions options);

  Status Create(const Bound& bound = {});
  Status Destroy(const Bound& bound = {});
  // Keeps the new path in the options before it sends.
  Status SetImage(const std::string& path, const Bound& bound = {});
  // Its context menu.
  std::shared_ptr<Menu> NewMenu(const std::vector<MenuItemOptions>& items);

  TrayOptions options() const;

 private:
  Tray(std::shared_ptr<Shared> shared, std::string id, Context ctx, TrayOptions options)
      : Object(std::move(shared), std::move(id), std::move(ctx)), options_(std::move(options)) {}
  mutable Mutex mu_;
  TrayOptions options_ GUARDED_BY(mu_);
  OwnedMenus menus_;
};

// One per bridge, id "dock", made when Electron reports ready.
class Dock : public Object {
 public:
  Dock(std::shared_ptr<Shared> shared, Context ctx) : Object(std::move(shared), "dock", std::move(ctx)) {}

  // The bounce's id, which CancelBounce takes; 0 where there is no dock.
  Result<int64_t> Bounce(const std::string& bounceType, const Bound& bound = {});
  Status BounceDownloads(const std::string& filePath, const Bound& bound = {});
  Status CancelBounce(int64_t id, const Bound& bound = {});
  Status Hide(const Bound& bound = {});
  Status Show(const Bound& bound = {});
  Status SetBadge(const std::string& badge, const Bound& bound = {});
  Status SetIcon(const std::string& path, const Bound& bound = {});
  // The dock's menu.
  std::shared_ptr<Menu> NewMenu(const std::vector<MenuItemOptions>& items);
};

class Notification : public Object {
 public:
  // `supported`: what Electron said when it reported ready (false when it said nothing).
  Notification(std::shared_ptr<Shared> shared, std::string id, Context ctx, NotificationOptions options, bool supported)
      : Object(std::move(shared), std::move(id), std::move(ctx)), options_(std::move(options)), supported_(supported) {}

  // Both do nothing and succeed where notifications are not supported.
  Status Create(const Bound& bound = {});
  // Waits until the system has shown it: a notification it never shows keeps the caller waiting
  // until the bound passes or the object ends.
  Status Show(const Bound& bound = {});

  const NotificationOptions& options() const { return options_; }
  bool supported() const { return supported_; }

 private:
  const NotificationOptions options_;
  const bool supported_;
};

}  // namespace tessor::ostrel
