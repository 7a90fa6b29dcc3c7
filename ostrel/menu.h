#pragma once
// Menus: a tree of bridge objects, the menu, its items and the sub-menus of items, each with its
// own id. The menu's root id names what it belongs to: "app" (the application menu), "dock", a
// tray's id (its context menu) or a window's id (its menu bar). Every object of a tree hangs
// under the menu's context, so destroying the menu, or closing what it belongs to, ends them all.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "ostrel/object.h"
#include "ostrel/object_options.h"

namespace tessor::ostrel {

class MenuItem;
class Window;

// A list of items under an item, or (as a Menu) the root of a tree.
class SubMenu : public Object, public std::enable_shared_from_this<SubMenu> {
 public:
  // Makes the sub-menu and its items (and theirs, to any depth) under `parent`; sends nothing.
  static std::shared_ptr<SubMenu> make(std::shared_ptr<Shared> shared, const Context& parent, std::string rootId,
                                       const std::vector<MenuItemOptions>& items);

  // Makes an item (and its sub-menus) under the same root without adding it: Append or Insert do.
  std::shared_ptr<MenuItem> NewItem(const MenuItemOptions& options);
  // On success the item is added at the end of the local list.
  Status Append(std::shared_ptr<MenuItem> item, const Bound& bound = {});
  // A position equal to the number of items appends; above it is an error and writes nothing.
  Status Insert(int64_t position, std::shared_ptr<MenuItem> item, const Bound& bound = {});
  Status Popup(const MenuPopupOptions& options, const Bound& bound = {});
  Status PopupInWindow(const Window& window, const MenuPopupOptions& options, const Bound& bound = {});
  Status ClosePopup(const Bound& bound = {});
  Status ClosePopupInWindow(const Window& window, const Bound& bound = {});

  // Follows the items at the indexes, one level per index, and gives the sub-menu of the last;
  // no indexes: this one.
  Result<std::shared_ptr<SubMenu>> SubMenuAt(const std::vector<size_t>& indexes);
  // All indexes but the last as SubMenuAt does, then the item at the last.
  Result<std::shared_ptr<MenuItem>> ItemAt(const std::vector<size_t>& indexes);

  const std::string& rootId() const { return rootId_; }
  std::vector<std::shared_ptr<MenuItem>> items() const;
  // Ends the context of every object under this one, deepest first, then its own. A command that
  // waits on an object of the tree may return as soon as that object's context ends; by then
  // everything under it has ended too, so the caller's next operation anywhere in the tree is
  // refused.
  void end();
  // The wire form of this sub-menu and everything under it.
  EventSubMenu toEvent() const;

 protected:
  SubMenu(std::shared_ptr<Shared> shared, std::string id, Context ctx, std::string rootId)
      : Object(std::move(shared), std::move(id), std::move(ctx)), rootId_(std::move(rootId)) {}
  void fill(const std::vector<MenuItemOptions>& items);
  static std::shared_ptr<MenuItem> makeItem(const std::shared_ptr<Shared>& shared, const Context& parent,
                                            const std::string& rootId, const MenuItemOptions& options);
  Status popup(const std::string& windowId, const MenuPopupOptions& options, const Bound& bound);
  Status closePopup(const std::string& windowId, const Bound& bound);

  std::string rootId_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<MenuItem>> items_ GUARDED_BY(mu_);
};

// The root of a tree.
class Menu : public SubMenu {
 public:
  static std::shared_ptr<Menu> make(std::shared_ptr<Shared> shared, const Context& parent, std::string rootId,
                                    const std::vector<MenuItemOptions>& items);
  // Electron builds the menu and sets it on its root.
  Status Create(const Bound& bound = {});
  // Electron drops it from its root if it is still the root's menu; its context ends.
  Status Destroy(const Bound& bound = {});

 private:
  using SubMenu::SubMenu;
};

// The menus made for one owner (a window's menu bar, a tray's context menu). They are held weakly,
// so a menu its caller dropped is not kept alive, and ended with the owner.
class OwnedMenus {
 public:
  // Keeps the menu and gives it back.
  std::shared_ptr<Menu> add(std::shared_ptr<Menu> menu);
  // Ends every menu still alive.
  void end();

 private:
  Mutex mu_;
  std::vector<std::weak_ptr<Menu>> menus_ GUARDED_BY(mu_);
};

class MenuItem : public Object {
 public:
  // The four setters keep the new value in the item's options (so a later Create writes it),
  // then send options holding only that value.
  Status SetChecked(bool checked, const Bound& bound = {});
  Status SetEnabled(bool enabled, const Bound& bound = {});
  Status SetLabel(const std::string& label, const Bound& bound = {});
  Status SetVisible(bool visible, const Bound& bound = {});

  // Its sub-menu, or none.
  std::shared_ptr<SubMenu> subMenu() const { return subMenu_; }
  // A copy of the options as they stand.
  MenuItemOptions options() const;
  const std::string& rootId() const { return rootId_; }
  EventMenuItem toEvent() const;

 private:
  friend class SubMenu;
  MenuItem(std::shared_ptr<Shared> shared, std::string id, Context ctx, std::string rootId, MenuItemOptions options)
      : Object(std::move(shared), std::move(id), std::move(ctx)),
        rootId_(std::move(rootId)),
        options_(std::move(options)) {}
  // An item that has ended keeps its options as they were.
  template <class T>
  Status set(std::optional<T> MenuItemOptions::*field, T value, const char* cmd, const char* awaited,
             const Bound& bound);

  std::string rootId_;
  mutable Mutex mu_;
  MenuItemOptions options_ GUARDED_BY(mu_);
  std::shared_ptr<SubMenu> subMenu_;  // set while the item is made, before anyone else sees it
};

}  // namespace tessor::ostrel
