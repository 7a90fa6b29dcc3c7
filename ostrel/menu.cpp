#include "ostrel/menu.h"

#include "ostrel/window.h"

namespace tessor::ostrel {

namespace {

std::string joined(const std::vector<size_t>& indexes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += std::to_string(indexes[i]);
  }
  return out;
}

}  // namespace

std::shared_ptr<SubMenu> SubMenu::make(std::shared_ptr<Shared> shared, const Context& parent, std::string rootId,
                                       const std::vector<MenuItemOptions>& items) {
  std::string id = shared->identifier.next();
  std::shared_ptr<SubMenu> s(new SubMenu(shared, std::move(id), parent.withCancel(), std::move(rootId)));
  s->fill(items);
  return s;
}

void SubMenu::fill(const std::vector<MenuItemOptions>& items) {
  std::vector<std::shared_ptr<MenuItem>> made;
  made.reserve(items.size());
  // One item after the other, each followed by its sub-menu tree: the order the ids are drawn in.
  for (const auto& options : items) made.push_back(makeItem(shared_, ctx_, rootId_, options));
  MutexLock lock(mu_);
  items_ = std::move(made);
}

std::shared_ptr<MenuItem> SubMenu::makeItem(const std::shared_ptr<Shared>& shared, const Context& parent,
                                            const std::string& rootId, const MenuItemOptions& options) {
  std::string id = shared->identifier.next();
  std::shared_ptr<MenuItem> item(new MenuItem(shared, std::move(id), parent.withCancel(), rootId, options));
  if (!options.subMenu.empty()) item->subMenu_ = SubMenu::make(shared, item->context(), rootId, options.subMenu);
  if (options.onClick) item->On("menu.item.event.clicked", options.onClick);
  return item;
}

std::shared_ptr<MenuItem> SubMenu::NewItem(const MenuItemOptions& options) {
  return makeItem(shared_, ctx_, rootId_, options);
}

std::vector<std::shared_ptr<MenuItem>> SubMenu::items() const {
  MutexLock lock(mu_);
  return items_;
}

void SubMenu::end() {
  for (const auto& item : items()) {
    if (auto sub = item->subMenu()) sub->end();
    item->context().cancel();
  }
  ctx_.cancel();
}

EventSubMenu SubMenu::toEvent() const {
  EventSubMenu e;
  e.id = id_;
  e.rootId = rootId_;
  for (const auto& item : items()) e.items.push_back(item->toEvent());
  return e;
}

Status SubMenu::Append(std::shared_ptr<MenuItem> item, const Bound& bound) {
  if (!item) return Error("no menu item to append");
  Event e = Event::make("sub.menu.cmd.append");
  e.menuItem = item->toEvent();
  TRY(command(std::move(e), "sub.menu.event.appended", bound));
  MutexLock lock(mu_);
  items_.push_back(std::move(item));
  return Status::Ok();
}

Status SubMenu::Insert(int64_t position, std::shared_ptr<MenuItem> item, const Bound& bound) {
  TRY(usable());
  if (!item) return Error("no menu item to insert");
  size_t count = items().size();
  if (position < 0 || static_cast<uint64_t>(position) > count) {
    return Error::format("submenu has {} items, position {} is invalid", count, position);
  }
  Event e = Event::make("sub.menu.cmd.insert");
  e.menuItem = item->toEvent();
  e.menuItemPosition = position;
  TRY(command(std::move(e), "sub.menu.event.inserted", bound));
  MutexLock lock(mu_);
  // Others may have changed the list meanwhile; a position past its end appends.
  size_t at = std::min(static_cast<size_t>(position), items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  return Status::Ok();
}

Status SubMenu::popup(const std::string& windowId, const MenuPopupOptions& options, const Bound& bound) {
  Event e = Event::make("sub.menu.cmd.popup");
  e.menuPopupOptions = options;
  e.windowID = windowId;
  return command(std::move(e), "sub.menu.event.popped.up", bound);
}

Status SubMenu::Popup(const MenuPopupOptions& options, const Bound& bound) { return popup({}, options, bound); }

Status SubMenu::PopupInWindow(const Window& window, const MenuPopupOptions& options, const Bound& bound) {
  return popup(window.id(), options, bound);
}

Status SubMenu::closePopup(const std::string& windowId, const Bound& bound) {
  Event e = Event::make("sub.menu.cmd.close.popup");
  e.windowID = windowId;
  return command(std::move(e), "sub.menu.event.closed.popup", bound);
}

Status SubMenu::ClosePopup(const Bound& bound) { return closePopup({}, bound); }

Status SubMenu::ClosePopupInWindow(const Window& window, const Bound& bound) { return closePopup(window.id(), bound); }

Result<std::shared_ptr<SubMenu>> SubMenu::SubMenuAt(const std::vector<size_t>& indexes) {
  std::shared_ptr<SubMenu> at = shared_from_this();
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto list = at->items();
    if (indexes[i] >= list.size()) {
      return Error::format("submenu at {} has {} items, invalid index {}", joined(indexes, i), list.size(), indexes[i]);
    }
    auto sub = list[indexes[i]]->subMenu();
    if (!sub) return Error::format("no submenu at {}", joined(indexes, i + 1));
    at = std::move(sub);
  }
  return at;
}

Result<std::shared_ptr<MenuItem>> SubMenu::ItemAt(const std::vector<size_t>& indexes) {
  if (indexes.empty()) return Error("no index of an item given");
  auto sub = SubMenuAt(std::vector<size_t>(indexes.begin(), indexes.end() - 1));
  if (!sub.ok()) return sub.error();
  auto list = (*sub)->items();
  size_t last = indexes.back();
  if (last >= list.size()) return Error::format("submenu has {} items, invalid index {}", list.size(), last);
  return list[last];
}

std::shared_ptr<Menu> Menu::make(std::shared_ptr<Shared> shared, const Context& parent, std::string rootId,
                                 const std::vector<MenuItemOptions>& items) {
  std::string id = shared->identifier.next();
  std::shared_ptr<Menu> m(new Menu(shared, std::move(id), parent.withCancel(), std::move(rootId)));
  Context ctx = m->ctx_;
  std::weak_ptr<SubMenu> weak = m;
  m->listen(
      "menu.event.destroyed",
      [ctx, weak](Event) {
        if (auto menu = weak.lock()) menu->end();
        ctx.cancel();
        return true;
      },
      Delivery::Inline);
  m->fill(items);
  return m;
}

Status Menu::Create(const Bound& bound) {
  Event e = Event::make("menu.cmd.create");
  e.menu = toEvent();
  return command(std::move(e), "menu.event.created", bound);
}

Status Menu::Destroy(const Bound& bound) {
  Event e = Event::make("menu.cmd.destroy");
  e.menu = toEvent();
  return command(std::move(e), "menu.event.destroyed", bound);
}

std::shared_ptr<Menu> OwnedMenus::add(std::shared_ptr<Menu> menu) {
  MutexLock lock(mu_);
  std::erase_if(menus_, [](const auto& m) { return m.expired(); });
  menus_.push_back(menu);
  return menu;
}

void OwnedMenus::end() {
  std::vector<std::weak_ptr<Menu>> menus;
  {
    MutexLock lock(mu_);
    menus = menus_;
  }
  // Without the lock: ending a menu runs the callbacks of its contexts.
  for (const auto& m : menus) {
    if (auto menu = m.lock()) menu->end();
  }
}

MenuItemOptions MenuItem::options() const {
  MutexLock lock(mu_);
  return options_;
}

EventMenuItem MenuItem::toEvent() const {
  EventMenuItem e;
  e.id = id_;
  e.options = options();
  e.rootId = rootId_;
  if (subMenu_) e.submenu = std::make_shared<EventSubMenu>(subMenu_->toEvent());
  return e;
}

template <class T>
Status MenuItem::set(std::optional<T> MenuItemOptions::*field, T value, const char* cmd, const char* awaited,
                     const Bound& bound) {
  TRY(usable());
  {
    MutexLock lock(mu_);
    options_.*field = value;
  }
  MenuItemOptions only;
  only.*field = std::move(value);
  Event e = Event::make(cmd);
  e.menuItemOptions = std::move(only);
  return command(std::move(e), awaited, bound);
}

Status MenuItem::SetChecked(bool checked, const Bound& bound) {
  return set(&MenuItemOptions::checked, checked, "menu.item.cmd.set.checked", "menu.item.event.checked.set", bound);
}

Status MenuItem::SetEnabled(bool enabled, const Bound& bound) {
  return set(&MenuItemOptions::enabled, enabled, "menu.item.cmd.set.enabled", "menu.item.event.enabled.set", bound);
}

Status MenuItem::SetLabel(const std::string& label, const Bound& bound) {
  return set(&MenuItemOptions::label, label, "menu.item.cmd.set.label", "menu.item.event.label.set", bound);
}

Status MenuItem::SetVisible(bool visible, const Bound& bound) {
  return set(&MenuItemOptions::visible, visible, "menu.item.cmd.set.visible", "menu.item.event.visible.set", bound);
}

}  // namespace tessor::ostrel
