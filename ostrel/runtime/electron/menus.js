'use strict';
// Menus, the tray icon and notifications: what the app shows beside its windows. No menu is drawn and no status
// notifier host is there to show a tray icon, so these keep their state and events for the app (and tests act on
// them); notifications go to the desktop through the backend.

const EventEmitter = require('events');
const { notSupported, strict, PreventableEvent } = require('./surface');

function installMenus(ctx) {
  const { backend, invoke, instrument } = ctx;
  let nextMenuItemId = 1;
  class MenuItem {
    constructor(options = {}) {
      invoke('MenuItem.new', undefined, [options], () => undefined, false);
      const o = Object.assign({}, options);
      this.id = o.id !== undefined ? String(o.id) : `item-${nextMenuItemId++}`;
      this.label = o.label || '';
      this.sublabel = o.sublabel || '';
      this.role = o.role;
      this.accelerator = o.accelerator;
      this.icon = o.icon;
      this.toolTip = o.toolTip || '';
      this.enabled = o.enabled !== false;
      this.visible = o.visible !== false;
      this.checked = Boolean(o.checked);
      let sub = o.submenu;
      if (sub && !(sub instanceof Menu)) sub = Menu.buildFromTemplate(sub);
      this.submenu = sub || null;
      this.type = o.type || (sub ? 'submenu' : 'normal');
      this.menu = null;
      this._onClick = typeof o.click === 'function' ? o.click : null;
      return strict(this, 'MenuItem');
    }
    // What a user's click does: check boxes flip, a radio item becomes the checked one of its group, then the
    // item's own handler runs.
    click(event, focusedWin, focusedContents) {
      if (!this.enabled) return;
      if (this.type === 'checkbox') this.checked = !this.checked;
      if (this.type === 'radio' && this.menu) {
        const items = this.menu.items;
        const at = items.indexOf(this._self);
        let a = at;
        while (a > 0 && items[a - 1].type === 'radio') a--;
        let b = at;
        while (b < items.length - 1 && items[b + 1].type === 'radio') b++;
        for (let i = a; i <= b; i++) items[i].checked = false;
        this.checked = true;
      }
      if (this._onClick) {
        this._onClick(this._self, focusedWin === undefined ? ctx.BrowserWindow.getFocusedWindow() : focusedWin,
          event || { shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, triggeredByAccelerator: false },
          focusedContents);
      }
    }
  }
  instrument(MenuItem, 'MenuItem');

  class Menu extends EventEmitter {
    constructor() {
      super();
      invoke('Menu.new', undefined, [], () => undefined, false);
      this.items = [];
      this._open = null;
      return strict(this, 'Menu');
    }
    append(item) { this._insert(this.items.length, item); }
    insert(pos, item) { this._insert(pos, item); }
    _insert(pos, item) {
      const it = item instanceof MenuItem ? item : new MenuItem(item);
      it.menu = this;
      this.items.splice(pos, 0, it);
    }
    getMenuItemById(id) {
      for (const it of this.items) {
        if (it.id === id) return it;
        if (it.submenu) {
          const f = it.submenu.getMenuItemById(id);
          if (f) return f;
        }
      }
      return null;
    }
    // No menu is drawn: a pop-up is open until closePopup, and tests click items themselves.
    popup(options = {}) {
      if (this._open) return;
      this._open = Object.assign({}, options);
      this.emit('menu-will-show', new PreventableEvent());
    }
    closePopup() {
      if (!this._open) return;
      const cb = this._open.callback;
      this._open = null;
      this.emit('menu-will-close', new PreventableEvent());
      if (typeof cb === 'function') cb();
    }
    static buildFromTemplate(template) {
      if (!Array.isArray(template)) throw new TypeError('Invalid template for Menu: Menu template must be an array');
      const m = new Menu();
      for (const t of template) m._insert(m.items.length, t instanceof MenuItem ? t : new MenuItem(t));
      return m;
    }
    static setApplicationMenu(menu) { Menu._setApplicationMenu(menu); }
    static _setApplicationMenu(menu) { ctx.appState.applicationMenu = menu || null; }
    static getApplicationMenu() { return ctx.appState.applicationMenu; }
    static sendActionToFirstResponder() { throw notSupported('Menu.sendActionToFirstResponder'); }
  }
  instrument(Menu, 'Menu');
  instrument(Menu, 'Menu', undefined, [], true);

  // ---- tray ------------------------------------------------------------------------------------------------------
  // This machine has no status notifier host: as on such a Linux desktop, the icon is made and kept but nobody
  // sees it, so no click ever comes from the system. Tests make clicks by emitting.
  class Tray extends EventEmitter {
    constructor(image) {
      super();
      invoke('Tray.new', undefined, [image], () => undefined, false);
      this._image = image;
      this._toolTip = '';
      this._menu = null;
      this._destroyed = false;
      return strict(this, 'Tray');
    }
    setImage(image) { this._image = image; }
    setPressedImage() { }
    setToolTip(text) { this._toolTip = String(text); }
    setTitle() { }
    setContextMenu(menu) { this._menu = menu || null; }
    getBounds() { return { x: 0, y: 0, width: 0, height: 0 }; }
    popUpContextMenu(menu) { const m = menu || this._menu; if (m) Menu._raw.popup.call(m); }
    displayBalloon() { }
    setIgnoreDoubleClickEvents() { }
    destroy() { this._destroyed = true; }
    isDestroyed() { return this._destroyed; }
  }
  instrument(Tray, 'Tray');

  // ---- notifications ---------------------------------------------------------------------------------------------
  let notifySupported = null;
  class Notification extends EventEmitter {
    constructor(options = {}) {
      super();
      invoke('Notification.new', undefined, [options], () => undefined, false);
      this.title = options.title || '';
      this.subtitle = options.subtitle || '';
      this.body = options.body || '';
      this.silent = Boolean(options.silent);
      this.icon = options.icon;
      this._shown = false;
      this._child = null;
      return strict(this, 'Notification');
    }
    show() {
      if (!notificationsSupported()) return;
      backend.showNotification(this).then(() => {
        this._shown = true;
        this.emit('show', new PreventableEvent());
      }, () => { /* nothing shown, nothing said: Electron gives no failure event */ });
    }
    close() {
      if (!this._shown) return;
      this._shown = false;
      this.emit('close', new PreventableEvent());
    }
    static isSupported() { return notificationsSupported(); }
  }
  function notificationsSupported() {
    if (notifySupported === null) notifySupported = Boolean(backend.notificationSupported());
    return notifySupported;
  }
  instrument(Notification, 'Notification');
  instrument(Notification, 'Notification', undefined, [], true);

  Object.assign(ctx, { Menu, MenuItem, Tray, Notification });
}

module.exports = { installMenus };
