#include "ostrel/tray.h"

namespace tessor::ostrel {

std::shared_ptr<Tray> Tray::make(std::shared_ptr<Shared> shared, TrayOptions options) {
  std::string id = shared->identifier.next();
  Context ctx = shared->run.withCancel();
  std::shared_ptr<Tray> t(new Tray(shared, std::move(id), ctx, std::move(options)));
  std::weak_ptr<Tray> weak = t;
  t->listen(
      "tray.event.destroyed",
      [ctx, weak](Event) {
        // Its menus first, so that everything under the tray has ended once a wait on it ends.
        if (auto tray = weak.lock()) tray->menus_.end();
        ctx.cancel();
        return true;
      },
      Delivery::Inline);
  return t;
}

TrayOptions Tray::options() const {
  MutexLock lock(mu_);
  return options_;
}

Status Tray::Create(const Bound& bound) {
  Event e = Event::make("tray.cmd.create");
  e.trayOptions = options();
  return command(std::move(e), "tray.event.created", bound);
}

Status Tray::Destroy(const Bound& bound) {
  return command(Event::make("tray.cmd.destroy"), "tray.event.destroyed", bound);
}

Status Tray::SetImage(const std::string& path, const Bound& bound) {
  TRY(usable());
  {
    MutexLock lock(mu_);
    options_.image = path;
  }
  Event e = Event::make("tray.cmd.set.image");
  e.image = path;
  return command(std::move(e), "tray.event.image.set", bound);
}

std::shared_ptr<Menu> Tray::NewMenu(const std::vector<MenuItemOptions>& items) {
  return menus_.add(Menu::make(shared_, ctx_, id_, items));
}

Result<int64_t> Dock::Bounce(const std::string& bounceType, const Bound& bound) {
  TRY(usable());
  Event e = Event::make("dock.cmd.bounce", id_);
  e.bounceType = bounceType;
  auto got =
      synchronousEvent(ctx_, *this, shared_->writer(), e, "dock.event.bouncing", shared_->bound(bound), shared_->log);
  if (!got.ok()) return got.error();
  return got->id.value_or(0);
}

Status Dock::BounceDownloads(const std::string& filePath, const Bound& bound) {
  Event e = Event::make("dock.cmd.bounce.downloads");
  e.filePath = filePath;
  return command(std::move(e), "dock.event.download.bouncing", bound);
}

Status Dock::CancelBounce(int64_t id, const Bound& bound) {
  Event e = Event::make("dock.cmd.cancel.bounce");
  e.id = id;
  return command(std::move(e), "dock.event.bouncing.cancelled", bound);
}

Status Dock::Hide(const Bound& bound) { return command(Event::make("dock.cmd.hide"), "dock.event.hidden", bound); }
Status Dock::Show(const Bound& bound) { return command(Event::make("dock.cmd.show"), "dock.event.shown", bound); }

Status Dock::SetBadge(const std::string& badge, const Bound& bound) {
  Event e = Event::make("dock.cmd.set.badge");
  e.badge = badge;
  return command(std::move(e), "dock.event.badge.set", bound);
}

Status Dock::SetIcon(const std::string& path, const Bound& bound) {
  Event e = Event::make("dock.cmd.set.icon");
  e.image = path;
  return command(std::move(e), "dock.event.icon.set", bound);
}

std::shared_ptr<Menu> Dock::NewMenu(const std::vector<MenuItemOptions>& items) {
  return Menu::make(shared_, ctx_, id_, items);
}

Status Notification::Create(const Bound& bound) {
  if (!supported_) return Status::Ok();
  Event e = Event::make("notification.cmd.create");
  e.notificationOptions = options_;
  return command(std::move(e), "notification.event.created", bound);
}

Status Notification::Show(const Bound& bound) {
  if (!supported_) return Status::Ok();
  return command(Event::make("notification.cmd.show"), "notification.event.shown", bound);
}

}  // namespace tessor::ostrel
