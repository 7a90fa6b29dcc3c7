'use strict';
// BrowserWindow: a window's state (bounds within its screen, shown, focused, minimised, maximised, full screen), its
// events on real changes only, and its close, which may quit the app when it is the last. The backend is told of
// every change so that a real window follows; its web contents are in contents.js.

const EventEmitter = require('events');
const screens = require('./screens');
const { strict, PreventableEvent } = require('./surface');
const { loadIcon } = require('./icon');

// The images of a window's icon, or null, saying on standard error why a given icon has none.
function iconImages(source) {
  try {
    return loadIcon(source);
  } catch (e) {
    process.stderr.write(`window runtime: ${e.message}; the window has no icon of its own\n`);
    return null;
  }
}

function installWindows(ctx) {
  const { invoke, instrument } = ctx;
  const windows = [];
  let nextWindowId = 1;
  let focusedWindow = null;
  const displays = () => ctx.displays();
  const displayMatching = (rect) => ctx.displayMatching(rect);

  const WINDOW_DEFAULTS = { width: 800, height: 600 };
  class BrowserWindow extends EventEmitter {
    constructor(options = {}) {
      super();
      const self = strict(this, 'BrowserWindow');
      this._self = self;
      this.id = nextWindowId++;
      invoke('BrowserWindow.new', this.id, [options], () => undefined, false);
      this._options = options;
      this._destroyed = false;
      const width = Number.isFinite(options.width) ? options.width : WINDOW_DEFAULTS.width;
      const height = Number.isFinite(options.height) ? options.height : WINDOW_DEFAULTS.height;
      this._min = { width: options.minWidth || 0, height: options.minHeight || 0 };
      this._max = { width: options.maxWidth || 0, height: options.maxHeight || 0 };
      const size = this._clamp({ width, height });
      const centered = options.center || !Number.isFinite(options.x) || !Number.isFinite(options.y);
      // A new window lies within the work area of its screen (the primary one when centred).
      const work = centered ? displays()[0].workArea
        : screens.displayMatching(displays(), { x: options.x, y: options.y, width: size.width, height: size.height }).workArea;
      this._bounds = screens.placeWindow(size, { x: options.x, y: options.y, centered }, work);
      this._normalBounds = null;
      this._visible = options.show !== false;
      this._focused = false;
      this._minimized = false;
      this._maximized = false;
      this._fullscreen = false;
      this._title = options.title || ctx.appState.name;
      this._resizable = options.resizable !== false;
      this._alwaysOnTop = Boolean(options.alwaysOnTop);
      this._menu = null;
      this._menuBarVisible = !options.autoHideMenuBar;
      this._skipTaskbar = Boolean(options.skipTaskbar);
      // The icon's images, decoded once; the backend puts them on the real window.
      this._icon = options.icon === undefined || options.icon === null ? null : iconImages(options.icon);
      windows.push(this);
      this.webContents = strict(new ctx.WebContents(this, options), 'webContents');
      // A window shown at creation takes the focus; Electron gives no events for what happens in the constructor.
      if (this._visible && options.focusable !== false) this._takeFocus(false);
      this._page().windowChanged();
      return self;
    }
    _page() { return this.webContents._page; }
    _clamp(s) {
      let { width, height } = s;
      if (this._min.width) width = Math.max(width, this._min.width);
      if (this._min.height) height = Math.max(height, this._min.height);
      if (this._max.width) width = Math.min(width, this._max.width);
      if (this._max.height) height = Math.min(height, this._max.height);
      return { width, height };
    }
    _takeFocus(emit) {
      if (focusedWindow === this && this._focused) return;
      const prev = focusedWindow;
      if (prev && prev !== this && prev._focused) {
        prev._focused = false;
        prev.emit('blur');
      }
      focusedWindow = this;
      this._focused = true;
      if (emit) this.emit('focus');
    }
    _loseFocus() {
      if (!this._focused) return;
      this._focused = false;
      if (focusedWindow === this) focusedWindow = null;
      this.emit('blur');
    }
    _setBounds(next) {
      const size = this._clamp({ width: next.width, height: next.height });
      const b = { x: Math.round(next.x), y: Math.round(next.y), width: Math.round(size.width), height: Math.round(size.height) };
      const resized = b.width !== this._bounds.width || b.height !== this._bounds.height;
      const moved = b.x !== this._bounds.x || b.y !== this._bounds.y;
      this._bounds = b;
      if (resized || moved) this._page().windowChanged();
      if (resized) this.emit('resize');
      if (moved) this.emit('move');
    }
    _check() {
      if (this._destroyed) throw new TypeError('Object has been destroyed');
    }

    show() {
      this._check();
      if (!this._visible) {
        this._visible = true;
        this._page().windowChanged();
        this.emit('show');
      }
      this._takeFocus(true);
    }
    showInactive() {
      this._check();
      if (this._visible) return;
      this._visible = true;
      this._page().windowChanged();
      this.emit('show');
    }
    hide() {
      this._check();
      if (!this._visible) return;
      this._visible = false;
      this._loseFocus();
      this._page().windowChanged();
      this.emit('hide');
    }
    focus() { this._check(); this._focus(); }
    _focus() {
      if (!this._visible || this._options.focusable === false) return;
      this._takeFocus(true);
    }
    blur() { this._check(); this._loseFocus(); }
    isVisible() { return !this._destroyed && this._visible && !this._minimized; }
    isFocused() { return !this._destroyed && this._focused; }
    isDestroyed() { return this._destroyed; }
    minimize() {
      this._check();
      if (this._minimized) return;
      this._minimized = true;
      this._loseFocus();
      this._page().windowChanged();
      this.emit('minimize');
    }
    restore() {
      this._check();
      if (!this._minimized) return;
      this._minimized = false;
      if (!this._visible) {
        this._visible = true;
        this.emit('show');
      }
      this._page().windowChanged();
      this.emit('restore');
      this._takeFocus(true);
    }
    isMinimized() { return this._minimized; }
    maximize() {
      this._check();
      if (!this._visible) {
        this._visible = true;
        this.emit('show');
      }
      if (this._maximized) return;
      this._maximized = true;
      this._normalBounds = Object.assign({}, this._bounds);
      this.emit('maximize');
      this._setBounds(displayMatching(this._bounds).workArea);
    }
    unmaximize() {
      this._check();
      if (!this._maximized) return;
      this._maximized = false;
      this.emit('unmaximize');
      if (this._normalBounds) this._setBounds(this._normalBounds);
    }
    isMaximized() { return this._maximized; }
    setFullScreen(flag) {
      this._check();
      if (Boolean(flag) === this._fullscreen) return;
      if (flag && this._options.fullscreenable === false) return;
      this._fullscreen = Boolean(flag);
      this.emit(flag ? 'enter-full-screen' : 'leave-full-screen');
    }
    isFullScreen() { return this._fullscreen; }
    setBounds(bounds) {
      this._check();
      this._setBounds(Object.assign({}, this._bounds, bounds));
    }
    getBounds() { return Object.assign({}, this._bounds); }
    getContentBounds() { return this.getBounds(); }
    setContentBounds(b) { this.setBounds(b); }
    getNormalBounds() { return Object.assign({}, this._normalBounds || this._bounds); }
    setSize(width, height) { this.setBounds({ width, height }); }
    getSize() { return [this._bounds.width, this._bounds.height]; }
    setContentSize(width, height) { this.setBounds({ width, height }); }
    getContentSize() { return this.getSize(); }
    setPosition(x, y) { this.setBounds({ x, y }); }
    getPosition() { return [this._bounds.x, this._bounds.y]; }
    center() {
      this._check();
      const w = displayMatching(this._bounds).workArea;
      this._setBounds(Object.assign({}, this._bounds, {
        x: Math.round(w.x + (w.width - this._bounds.width) / 2),
        y: Math.round(w.y + (w.height - this._bounds.height) / 2),
      }));
    }
    setMinimumSize(width, height) {
      this._check();
      this._min = { width, height };
      this._setBounds(this._bounds);
    }
    getMinimumSize() { return [this._min.width, this._min.height]; }
    setMaximumSize(width, height) {
      this._check();
      this._max = { width, height };
      this._setBounds(this._bounds);
    }
    getMaximumSize() { return [this._max.width, this._max.height]; }
    setResizable(flag) { this._resizable = Boolean(flag); }
    isResizable() { return this._resizable; }
    setAlwaysOnTop(flag) { this._alwaysOnTop = Boolean(flag); }
    isAlwaysOnTop() { return this._alwaysOnTop; }
    moveTop() { }
    setTitle(title) { this._title = String(title); }
    getTitle() { return this._title; }
    flashFrame() { }
    setSkipTaskbar(flag) { this._skipTaskbar = Boolean(flag); }
    setProgressBar() { }
    // An icon that cannot be read leaves the window the one it has, as Electron's empty image does.
    setIcon(icon) {
      this._check();
      const images = iconImages(icon);
      if (!images) return;
      this._icon = images;
      this._page().iconChanged();
    }
    setMenu(menu) { this._menu = menu || null; }
    removeMenu() { this._menu = null; }
    setMenuBarVisibility(flag) { this._menuBarVisible = Boolean(flag); }
    isMenuBarVisible() { return this._menuBarVisible; }
    setAutoHideMenuBar(flag) { this._menuBarVisible = !flag; }
    getParentWindow() { return null; }
    getChildWindows() { return []; }
    loadURL(url, options) { return ctx.WebContents._raw.loadURL.call(this.webContents, url, options); }
    loadFile(file, options) { return ctx.WebContents._raw.loadFile.call(this.webContents, file, options); }
    reload() { ctx.WebContents._raw.reload.call(this.webContents); }
    capturePage(rect) { return ctx.WebContents._raw.capturePage.call(this.webContents, rect); }
    close() {
      if (this._destroyed) return;
      this._requestClose();
    }
    destroy() {
      if (this._destroyed) return;
      this._destroyNow();
    }
    _requestClose() {
      const event = new PreventableEvent();
      this.emit('close', event);
      if (event.defaultPrevented) return;
      // The native window goes away after the current task, as in Electron.
      setImmediate(() => { if (!this._destroyed) this._destroyNow(); });
    }
    _destroyNow() {
      this._destroyed = true;
      this._visible = false;
      if (focusedWindow === this) focusedWindow = null;
      this._focused = false;
      this._page().destroy();
      this.webContents.emit('destroyed');
      this.emit('closed');
      if (windows.every((w) => w._destroyed)) {
        const { appState } = ctx;
        if (appState.quitting && ctx.quitPending()) setImmediate(ctx.finishQuit);
        else if (!appState.ended && !appState.quitting) {
          // Without a listener Electron quits by itself when the last window goes.
          if (ctx.app.listenerCount('window-all-closed') > 0) ctx.app.emit('window-all-closed');
          else ctx.startQuit();
        }
      }
    }
    static getAllWindows() { return windows.filter((w) => !w._destroyed).map((w) => w._self); }
    static getFocusedWindow() { return focusedWindow && !focusedWindow._destroyed && focusedWindow._focused ? focusedWindow._self : null; }
    static fromWebContents(wc) {
      const w = windows.find((x) => !x._destroyed && x.webContents === wc);
      return w ? w._self : null;
    }
    static fromId(id) {
      const w = windows.find((x) => !x._destroyed && x.id === id);
      return w ? w._self : null;
    }
  }
  instrument(BrowserWindow, 'BrowserWindow', (w) => w.id, ['loadURL', 'loadFile', 'capturePage']);
  instrument(BrowserWindow, 'BrowserWindow', undefined, [], true);
  const BrowserWindowClass = strict(BrowserWindow, 'BrowserWindow');

  Object.assign(ctx, { windows, BrowserWindow, BrowserWindowClass });
}

module.exports = { installWindows };
