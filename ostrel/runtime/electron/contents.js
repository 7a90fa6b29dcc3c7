'use strict';
// A window's web contents: loads, messages to and from its page, and what the page does that the app hears of
// (navigations, redirects, new windows, logins, downloads). The page itself is the backend's; the contents keep
// Electron's state and events over it, and hand the page's messages to ipcMain.

const EventEmitter = require('events');
const fs = require('fs');
const path = require('path');
const { ELECTRON_VERSION, CHROME_VERSION, strict, unwrap, PreventableEvent } = require('./surface');

function installContents(ctx) {
  const { backend, instrument } = ctx;
  let nextContentsId = 1;

  class WebContents extends EventEmitter {
    constructor(win, options) {
      super();
      this.id = nextContentsId++;
      this._win = win;
      const prefs = Object.assign({}, options.webPreferences);
      this._prefs = prefs;
      this._nodeIntegration = prefs.nodeIntegration === true;
      this.session = prefs.session || ctx.fromPartition(prefs.partition || '');
      this._url = '';
      this._title = '';
      this._loading = false;
      this._devTools = false;
      this._userAgent = null;
      this._loads = 0;
      this._page = backend.createContents(this);
    }
    _recId() { return this._win.id; }
    getURL() { return this._url; }
    getTitle() { return this._title || this._url; }
    isLoading() { return this._loading; }
    isDestroyed() { return this._win._destroyed; }
    isCrashed() { return false; }
    getOwnerBrowserWindow() { return this._win._destroyed ? null : this._win._self; }
    loadURL(url, options) {
      if (this._win._destroyed) return Promise.reject(new Error('Object has been destroyed'));
      const target = String(url);
      this._loading = true;
      this.emit('did-start-loading');
      return this._page.load(target, options || {}).then(() => {
        this._loading = false;
      }, (err) => {
        this._loading = false;
        const e = err instanceof Error ? err : new Error(String(err));
        this.emit('did-fail-load', new PreventableEvent(), e.errno || -2, e.code || e.message, target, true);
        throw e;
      });
    }
    loadFile(file, options) {
      const u = new URL('file://');
      u.pathname = path.resolve(String(file));
      if (options && options.hash) u.hash = options.hash;
      if (options && options.search) u.search = options.search;
      return WebContents._raw.loadURL.call(this, u.href);
    }
    reload() { this._page.reload(); }
    reloadIgnoringCache() { this._page.reload(); }
    stop() { }
    send(channel, ...args) {
      if (this._win._destroyed) return;
      this._page.deliver(String(channel), JSON.stringify(args));
    }
    executeJavaScript(code) {
      if (this._win._destroyed) return Promise.reject(new Error('Object has been destroyed'));
      return this._page.evaluate(String(code));
    }
    capturePage(rect) {
      return this._page.capture(rect).then((png) => nativeImageFromPNG(png));
    }
    openDevTools() {
      if (this._devTools) return;
      this._devTools = true;
      this.emit('devtools-opened');
    }
    closeDevTools() {
      if (!this._devTools) return;
      this._devTools = false;
      this.emit('devtools-closed');
    }
    toggleDevTools() { if (this._devTools) this.closeDevTools(); else this.openDevTools(); }
    isDevToolsOpened() { return this._devTools; }
    setUserAgent(ua) { this._userAgent = String(ua); }
    getUserAgent() { return this._userAgent || this.session._userAgent || backend.userAgent(); }
    focus() { if (!this._win._destroyed) this._win._focus(); }
    isFocused() { return this._win._focused; }
    getOSProcessId() { return backend.processId(this); }
    setZoomFactor() { }

    // Called by the backend.
    _didNavigate(url) {
      this._url = url;
    }
    _didFinishLoad() {
      if (this._win._destroyed) return;
      this._loads += 1;
      this.emit('dom-ready', new PreventableEvent());
      this.emit('did-frame-finish-load', new PreventableEvent(), true, 0, 0);
      this.emit('did-finish-load', new PreventableEvent());
      this.emit('did-stop-loading');
      if (this._loads === 1) this._win._self.emit('ready-to-show');
    }
    _willNavigate(url) {
      const event = new PreventableEvent();
      this.emit('will-navigate', event, url);
      return !event.defaultPrevented;
    }
    _didStartNavigation(url) {
      this.emit('did-start-navigation', new PreventableEvent(), url, false, true, 0, 0);
    }
    // A redirect of the main frame: will-redirect may refuse it; the older redirect events follow when it goes on.
    _willRedirect(oldURL, newURL, status, method, referrer, headers) {
      const event = new PreventableEvent();
      this.emit('will-redirect', event, newURL, false, true, 0, 0);
      if (event.defaultPrevented) return false;
      this.emit('did-get-redirect-request', new PreventableEvent(), oldURL, newURL, true, status, method, referrer, headers);
      this.emit('did-redirect-navigation', new PreventableEvent(), newURL, false, true, 0, 0);
      return true;
    }
    _newWindow(url, frameName, disposition) {
      const event = new PreventableEvent();
      this.emit('new-window', event, url, frameName || '', disposition || 'new-window', {}, [], null);
      return !event.defaultPrevented;
    }
    _login(request, authInfo, callback) {
      const event = new PreventableEvent();
      let answered = false;
      const once = (u, p) => { if (!answered) { answered = true; callback(u, p); } };
      this.emit('login', event, request, authInfo, once);
      if (!event.defaultPrevented) once();
    }
    _fromPage(kind, channel, argsJson) {
      const args = JSON.parse(argsJson);
      const event = { sender: this._self, frameId: 1, processId: 1, returnValue: undefined, reply: (ch, ...a) => this._self.send(ch, ...a) };
      if (kind === 'send') {
        ctx.ipcMain.emit(channel, event, ...args);
        return Promise.resolve(undefined);
      }
      const handler = ctx.ipcHandlers.get(channel);
      if (!handler) return Promise.reject(new Error(`No handler registered for '${channel}'`));
      return Promise.resolve().then(() => handler(event, ...args)).then((r) => JSON.stringify(r === undefined ? null : r));
    }
  }
  instrument(WebContents, 'webContents', (wc) => wc._win.id, ['loadURL', 'loadFile', 'executeJavaScript', 'capturePage']);

  function nativeImageFromPNG(png) {
    const buf = Buffer.from(png);
    const size = buf.length >= 24 && buf.toString('ascii', 1, 4) === 'PNG'
      ? { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) } : { width: 0, height: 0 };
    return strict({
      toPNG: () => Buffer.from(buf),
      toDataURL: () => `data:image/png;base64,${buf.toString('base64')}`,
      getSize: () => Object.assign({}, size),
      isEmpty: () => buf.length === 0,
    }, 'NativeImage');
  }

  // A download the page started: the session's listeners see it first and may cancel it or choose where it goes.
  // Without a place chosen it is cancelled, since no save dialog can be asked here.
  class DownloadItem extends EventEmitter {
    constructor(source) {
      super();
      this._source = source;
      this._savePath = '';
      this._state = 'progressing';
      this._received = 0;
      this._start = Date.now() / 1000;
    }
    getURL() { return this._source.url; }
    getFilename() { return this._source.filename; }
    getMimeType() { return ''; }
    getTotalBytes() { return this._received; }
    getReceivedBytes() { return this._received; }
    getSavePath() { return this._savePath; }
    setSavePath(p) { this._savePath = String(p); }
    getState() { return this._state; }
    getStartTime() { return this._start; }
    getURLChain() { return [this._source.url]; }
    hasUserGesture() { return true; }
    isPaused() { return false; }
    pause() { }
    resume() { }
    canResume() { return false; }
    cancel() { this._finish('cancelled'); }
    _finish(state) {
      if (this._state !== 'progressing') return;
      this._state = state;
      if (state === 'cancelled') this._source.cancel().catch(() => {});
      this.emit('done', new PreventableEvent(), state);
    }
  }
  instrument(DownloadItem, 'DownloadItem');
  function startDownload(wc, source) {
    const item = strict(new DownloadItem(source), 'DownloadItem');
    const raw = unwrap(item);
    const event = new PreventableEvent();
    wc.session.emit('will-download', event, item, wc._self);
    if (event.defaultPrevented) {
      raw._finish('cancelled');
      return;
    }
    setImmediate(() => {
      if (raw._state !== 'progressing') return;
      if (!raw._savePath) {
        raw._finish('cancelled');
        return;
      }
      source.save(raw._savePath).then(() => {
        try { raw._received = fs.statSync(raw._savePath).size; } catch { /* moved away already */ }
        item.emit('updated', new PreventableEvent(), 'progressing');
        raw._finish('completed');
      }, () => raw._finish('interrupted'));
    });
  }

  function pageConfig(wc) {
    return {
      windowId: wc._win.id,
      contentsId: wc.id,
      nodeIntegration: wc._nodeIntegration,
      platform: process.platform,
      versions: { electron: ELECTRON_VERSION, chrome: CHROME_VERSION, node: process.versions.node },
    };
  }

  Object.assign(ctx, { WebContents, startDownload, pageConfig });
}

module.exports = { installContents };
