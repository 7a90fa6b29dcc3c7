'use strict';
// The main-process surface shared by both tiers. A tier hands in a backend that knows how to show pages (a real
// Chromium, or Node vm contexts); everything else — state, events, the quit sequence, single-instance, menus, tray,
// notifications, dialogs, shell, net, power-save blocking — is modelled here once, so that both tiers behave alike.
//
// Events are emitted only on a real change of state, as Electron does: show() on a shown window emits nothing.

const EventEmitter = require('events');
const fs = require('fs');
const os = require('os');
const path = require('path');
const childProcess = require('child_process');
const crypto = require('crypto');
const http = require('http');
const https = require('https');
const netModule = require('net');
const host = require('./host');
const screens = require('./screens');
const { makeDialogs } = require('./dialogs');

const ELECTRON_VERSION = '7.1.10';
const CHROME_VERSION = '78.0.3904.130';
// The longest path a Unix socket can be bound to on Linux: sun_path holds 108 bytes, its terminating NUL included.
const SOCKET_PATH_MAX = 107;

function notSupported(name) {
  return new Error(`${name} is not supported by this runtime`);
}

// Names that generic code probes on any object (promise resolution, inspection, module interop); they read as absent
// instead of throwing.
const PROBES = new Set(['then', 'toJSON', 'inspect', 'constructor', 'prototype', '__esModule', 'default', 'nodeType',
  'asymmetricMatch', '$$typeof', '@@__IMMUTABLE_ITERABLE__@@', 'length', 'name', 'caller', 'arguments', 'apply',
  'call', 'bind', 'toString', 'valueOf']);

// Wraps an object so that reading a member it does not model throws. Members set later (listeners' bookkeeping,
// fields assigned in constructors) are allowed, since they exist on the target by then.
const proxyTargets = new WeakMap();
function strict(target, label) {
  const proxy = new Proxy(target, {
    get(t, p, receiver) {
      if (typeof p === 'symbol' || p in t || PROBES.has(p) || p.startsWith('_')) return Reflect.get(t, p, receiver);
      throw notSupported(`${label}.${p}`);
    },
  });
  proxyTargets.set(proxy, target);
  if (typeof target === 'object' && !('_self' in target)) target._self = proxy;
  return proxy;
}
// Methods run on the object itself, so that identity checks inside hold whichever face the caller holds.
function unwrap(obj) {
  return proxyTargets.get(obj) || obj;
}

function which(cmd) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const p = path.join(dir, cmd);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* next */ }
  }
  return null;
}

function hasDisplay() {
  return Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
}

class PreventableEvent {
  constructor(extra) {
    this.defaultPrevented = false;
    Object.assign(this, extra);
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
}

function create(makeBackend, { recording }) {
  // ---- recorder ---------------------------------------------------------------------------------------------
  const calls = [];
  const answers = new Map();
  const pageRecords = new Map();
  const recorder = {
    calls,
    clear() { calls.length = 0; },
    windows() { return windows.filter((w) => !w._destroyed).map((w) => w._self); },
    answer(call, fn) {
      if (fn === undefined || fn === null) answers.delete(call);
      else answers.set(call, fn);
    },
    page(windowId) { return pageRecords.get(windowId); },
    exitCode: null,
  };

  // Every public method of the modelled objects goes through here: the recording tier records the call and may
  // answer it from the test's script; the Chromium tier just runs it.
  function invoke(call, id, args, run, returnsPromise) {
    if (recording) {
      const entry = { call };
      if (id !== undefined) entry.id = id;
      entry.args = args;
      calls.push(entry);
      if (answers.has(call)) {
        const fn = answers.get(call);
        if (!returnsPromise) return fn(...args);
        try {
          return Promise.resolve(fn(...args));
        } catch (e) {
          return Promise.reject(e);
        }
      }
    }
    return run();
  }

  function instrument(cls, label, idOf, promiseMethods = [], statics = false) {
    const proto = statics ? cls : cls.prototype;
    const raw = statics ? (cls._rawStatic = {}) : (cls._raw = {});
    for (const name of Object.getOwnPropertyNames(proto)) {
      if (name === 'constructor' || name.startsWith('_') || ['length', 'name', 'prototype'].includes(name)) continue;
      const d = Object.getOwnPropertyDescriptor(proto, name);
      if (typeof d.value !== 'function') continue;
      const fn = d.value;
      raw[name] = fn;
      const call = `${label}.${name}`;
      const isPromise = promiseMethods.includes(name);
      Object.defineProperty(proto, name, {
        configurable: true, writable: true, enumerable: false,
        value: function (...args) {
          const self = unwrap(this);
          return invoke(call, idOf ? idOf(self) : undefined, args, () => fn.apply(self, args), isPromise);
        },
      });
    }
  }

  function instrumentObject(obj, label, promiseMethods = []) {
    for (const name of Object.keys(obj)) {
      const fn = obj[name];
      if (typeof fn !== 'function' || name.startsWith('_') || /^[A-Z]/.test(name)) continue;
      if (fn.prototype instanceof EventEmitter || Object.prototype.hasOwnProperty.call(EventEmitter.prototype, name)) continue;
      const call = `${label}.${name}`;
      const isPromise = promiseMethods.includes(name);
      obj[name] = function (...args) { return invoke(call, undefined, args, () => fn.apply(obj, args), isPromise); };
    }
  }

  // ---- app ----------------------------------------------------------------------------------------------------
  const appState = {
    ready: false,
    quitting: false,
    ended: false,
    name: host.state.app.productName || host.state.app.name,
    version: host.state.app.version,
    paths: new Map(),
    switches: new Map(),
    argumentsAppended: [],
    aboutOptions: {},
    applicationMenu: null,
  };
  let readyResolve;
  const readyPromise = new Promise((r) => { readyResolve = r; });

  const backend = makeBackend({
    recording,
    pageRecords,
    windowsById: (id) => windows.find((w) => w.id === id && !w._destroyed),
    appName: () => appState.name,
    userData: () => app.getPath('userData'),
    switches: () => appState.switches,
    browserGone: (reason) => browserGone(reason),
    remote: (...a) => remoteCall(...a),
    netFetch: (...a) => netFetch(...a),
    pageConfig: (wc) => pageConfig(wc),
    download: (...a) => startDownload(...a),
  });

  function xdg(varName, fallback) {
    const v = process.env[varName];
    return v && path.isAbsolute(v) ? v : path.join(os.homedir(), fallback);
  }

  function defaultPath(name) {
    const home = os.homedir();
    switch (name) {
      case 'home': return home;
      case 'appData': return xdg('XDG_CONFIG_HOME', '.config');
      case 'userData': return path.join(defaultPath('appData'), appState.name);
      case 'cache': return xdg('XDG_CACHE_HOME', '.cache');
      case 'temp': return os.tmpdir();
      case 'exe': return process.argv[0];
      case 'module': return path.join(__dirname, 'index.js');
      case 'desktop': return path.join(home, 'Desktop');
      case 'documents': return path.join(home, 'Documents');
      case 'downloads': return path.join(home, 'Downloads');
      case 'music': return path.join(home, 'Music');
      case 'pictures': return path.join(home, 'Pictures');
      case 'videos': return path.join(home, 'Videos');
      case 'logs': return path.join(app.getPath('userData'), 'logs');
      default: throw new Error(`Failed to get '${name}' path`);
    }
  }

  class CommandLine {
    appendSwitch(name, value) {
      appState.switches.set(String(name), value === undefined ? '' : String(value));
    }
    appendArgument(value) {
      appState.argumentsAppended.push(String(value));
    }
    hasSwitch(name) {
      return appState.switches.has(String(name));
    }
    getSwitchValue(name) {
      return appState.switches.get(String(name)) || '';
    }
  }
  instrument(CommandLine, 'app.commandLine');

  class App extends EventEmitter {
    constructor() {
      super();
      this.commandLine = strict(new CommandLine(), 'app.commandLine');
      this.dock = undefined; // no dock outside macOS
    }
    isReady() { return appState.ready; }
    whenReady() { return readyPromise; }
    getName() { return appState.name; }
    setName(name) { appState.name = String(name); }
    getVersion() { return appState.version; }
    // Chromium's locale from the environment; the C and POSIX locales read as its default, en-US.
    getLocale() {
      const raw = (process.env.LC_ALL || process.env.LC_MESSAGES || process.env.LANG || '').split(/[.@]/)[0];
      return !raw || raw === 'C' || raw === 'POSIX' ? 'en-US' : raw.replace('_', '-');
    }
    getAppPath() { return host.state.app.appPath; }
    getPath(name) {
      return appState.paths.has(name) ? appState.paths.get(name) : defaultPath(name);
    }
    setPath(name, value) {
      defaultPath(name); // an unknown name fails as in Electron
      appState.paths.set(name, String(value));
    }
    quit() { startQuit(); }
    exit(code = 0) { endApp(code); }
    relaunch() { throw notSupported('app.relaunch'); }
    focus() { /* nothing to bring forward without a window manager */ }
    hide() { throw notSupported('app.hide'); }
    show() { throw notSupported('app.show'); }
    requestSingleInstanceLock() { return singleton.request(); }
    hasSingleInstanceLock() { return singleton.held; }
    releaseSingleInstanceLock() { singleton.release(); }
    setApplicationMenu(menu) { Menu._setApplicationMenu(menu); }
    getApplicationMenu() { return appState.applicationMenu; }
    setAboutPanelOptions(options) { appState.aboutOptions = Object.assign({}, options); }
    showAboutPanel() { /* recorded; there is no about panel to draw without a display */ }
    setAppUserModelId() { /* Windows only; Electron accepts it silently elsewhere */ }
    getAppMetrics() { return [{ pid: process.pid, type: 'Browser', cpu: { percentCPUUsage: 0, idleWakeupsPerSecond: 0 } }]; }
  }
  instrument(App, 'app');
  const app = strict(new App(), 'app');
  Object.defineProperty(app, 'isPackaged', { value: false, enumerable: true });
  Object.defineProperty(app, 'name', { get: () => appState.name, set: (v) => { appState.name = String(v); }, enumerable: true });

  function emitReady() {
    if (appState.ready || appState.ended || appState.quitting) return;
    backend.beforeReady().then(() => {
      if (appState.ended) return;
      appState.ready = true;
      readyResolve();
      app.emit('will-finish-launching');
      app.emit('ready', new PreventableEvent(), {});
    }, (e) => {
      process.stderr.write(`window runtime failed to start: ${e && e.stack ? e.stack : e}\n`);
      endApp(1);
    });
  }
  // Electron becomes ready after the main script has run to its end.
  setImmediate(emitReady);
  // Like Electron's message loop, a launched app runs until it quits, with or without windows.
  const keepAlive = host.state.launched ? setInterval(() => {}, 1 << 30) : null;

  // app.quit(): before-quit (cancellable), every window asked to close (a window that refuses cancels the quit),
  // then will-quit (cancellable), quit, and the end. No window-all-closed while quitting.
  let quitPending = false;
  function startQuit() {
    if (appState.ended || quitPending) return;
    const before = new PreventableEvent();
    app.emit('before-quit', before);
    if (before.defaultPrevented) return;
    appState.quitting = true;
    quitPending = true;
    const open = windows.filter((w) => !w._destroyed);
    if (open.length === 0) {
      setImmediate(finishQuit);
      return;
    }
    for (const w of open) w._requestClose();
    // A window that prevented its close keeps the app alive: the quit is cancelled.
    setImmediate(() => {
      if (windows.some((w) => !w._destroyed)) {
        appState.quitting = false;
        quitPending = false;
      }
    });
  }

  function finishQuit() {
    quitPending = false;
    if (appState.ended) return;
    const will = new PreventableEvent();
    app.emit('will-quit', will);
    if (will.defaultPrevented) {
      appState.quitting = false;
      return;
    }
    app.emit('quit', new PreventableEvent(), 0);
    endApp(0);
  }

  function endApp(code) {
    if (appState.ended) return;
    appState.ended = true;
    appState.quitting = true;
    recorder.exitCode = code;
    singleton.release();
    for (const b of powerBlockers.values()) b.stop();
    powerBlockers.clear();
    for (const w of windows) w._destroyed = true;
    const browserDone = backend.shutdown();
    if (keepAlive) clearInterval(keepAlive);
    // The process goes once the browser it started has been reaped (within a bound), so that nothing of it is left;
    // as with Electron's own exit, the code after the call still runs to the end of its task.
    if (host.state.launched) {
      const bound = setTimeout(() => process.exit(code), 3000);
      Promise.resolve(browserDone).then(() => {
        clearTimeout(bound);
        process.exit(code);
      });
    }
  }

  // The browser died under us: the windows go, as they would with a dead browser process, and the app ends with
  // a failure status so that whoever started it sees it go.
  function browserGone(reason) {
    if (appState.ended) return;
    appState.quitting = true; // the app is ending: its last window going is no news to decide on
    for (const w of windows.filter((x) => !x._destroyed)) {
      w.webContents.emit('render-process-gone', new PreventableEvent(), { reason });
      w.webContents.emit('crashed', new PreventableEvent(), true);
      w._destroyNow();
    }
    endApp(1);
  }

  // ---- single instance -------------------------------------------------------------------------------------------
  // A lock file holding the owner's pid, and a Unix socket on which the owner hears later starts. The second start
  // hands its argv and working directory over synchronously, as Electron's does, before it learns it lost.
  const singleton = {
    held: false,
    server: null,
    heldPaths: null,
    // The socket goes where only this user can reach it: beside the lock, under a shorter name when the profile's
    // path leaves too little room for a socket's, else in the user's own runtime directory. In a shared folder such
    // as /tmp another user could take its name first and hear, or stop, every later start.
    paths() {
      const dir = app.getPath('userData');
      const fits = (p) => Buffer.byteLength(p) <= SOCKET_PATH_MAX;
      let sock = [path.join(dir, 'ostrel-singleton.sock'), path.join(dir, 'ostrel.sock')].find(fits);
      if (!sock) {
        const runtimeDir = privateRuntimeDir();
        const h = crypto.createHash('sha1').update(dir).digest('hex').slice(0, 16);
        const there = runtimeDir.path && path.join(runtimeDir.path, `ostrel-singleton-${h}.sock`);
        if (!there || !fits(there)) {
          throw new Error(`requestSingleInstanceLock needs a private place for its socket: the profile ${dir} is too ` +
            `long a path for one, and ${there ? 'XDG_RUNTIME_DIR is too long a path as well' : runtimeDir.why}`);
        }
        sock = there;
      }
      return { dir, lock: path.join(dir, 'ostrel-singleton.lock'), sock };
    },
    request() {
      if (this.held) return true;
      const p = this.paths();
      fs.mkdirSync(p.dir, { recursive: true });
      for (let attempt = 0; attempt < 2; attempt++) {
        try {
          const fd = fs.openSync(p.lock, 'wx', 0o600);
          fs.writeSync(fd, String(process.pid));
          fs.closeSync(fd);
          this.held = true;
          this.heldPaths = p;
          this.listen(p);
          return true;
        } catch (e) {
          if (e.code !== 'EEXIST') throw e;
        }
        let owner = NaN;
        try { owner = Number(fs.readFileSync(p.lock, 'utf8')); } catch { /* removed meanwhile */ }
        if (Number.isInteger(owner) && owner > 0 && owner !== process.pid && alive(owner)) {
          this.notify(p);
          return false;
        }
        try { fs.unlinkSync(p.lock); } catch { /* raced */ }
      }
      return false;
    },
    listen(p) {
      try { fs.unlinkSync(p.sock); } catch { /* none */ }
      this.server = netModule.createServer((conn) => {
        let buf = '';
        conn.setEncoding('utf8');
        conn.on('data', (d) => { buf += d; });
        conn.on('end', () => {
          conn.end('ok');
          let msg;
          try { msg = JSON.parse(buf); } catch { return; }
          if (!Array.isArray(msg.argv) || typeof msg.cwd !== 'string') return;
          app.emit('second-instance', new PreventableEvent(), msg.argv, msg.cwd);
        });
        conn.on('error', () => {});
      });
      this.server.on('error', () => {});
      this.server.listen(p.sock);
      this.server.unref();
    },
    notify(p) {
      const payload = JSON.stringify({ argv: process.argv, cwd: process.cwd() });
      const script = 'const c=require("net").connect(process.argv[1]);c.on("error",()=>process.exit(1));' +
        'c.on("connect",()=>c.end(process.argv[2]));c.on("data",()=>{});c.on("close",()=>process.exit(0));';
      // A plain Node: the app's preloads and IPC channel are not this helper's business.
      const env = Object.assign({}, process.env);
      for (const k of ['NODE_OPTIONS', 'NODE_CHANNEL_FD', 'NODE_CHANNEL_SERIALIZATION_MODE', 'OSTREL_PEER_TOKEN_FD']) delete env[k];
      // The helper ends within milliseconds when the owner answers; the bound is only for an owner that hangs, and a
      // busy machine may take seconds just to start a Node.
      try {
        childProcess.execFileSync(process.execPath, ['-e', script, p.sock, payload], { stdio: 'ignore', timeout: 30000, env });
      } catch { /* the owner is going away; losing the lock is still the answer */ }
    },
    release() {
      if (!this.held) return;
      this.held = false;
      const p = this.heldPaths;
      if (this.server) this.server.close();
      this.server = null;
      try { fs.unlinkSync(p.sock); } catch { /* gone */ }
      try {
        if (Number(fs.readFileSync(p.lock, 'utf8')) === process.pid) fs.unlinkSync(p.lock);
      } catch { /* gone */ }
    },
  };
  // $XDG_RUNTIME_DIR, when it is what it should be: a directory of this user's that nobody else may enter.
  function privateRuntimeDir() {
    const v = process.env.XDG_RUNTIME_DIR;
    if (!v || !path.isAbsolute(v)) return { why: 'XDG_RUNTIME_DIR is not set' };
    let st;
    try { st = fs.statSync(v); } catch (e) { return { why: `XDG_RUNTIME_DIR ${v} cannot be used (${e.code})` }; }
    if (!st.isDirectory()) return { why: `XDG_RUNTIME_DIR ${v} is no directory` };
    if (typeof process.getuid === 'function' && st.uid !== process.getuid()) return { why: `XDG_RUNTIME_DIR ${v} is not this user's` };
    if ((st.mode & 0o777) !== 0o700) return { why: `XDG_RUNTIME_DIR ${v} is open to others (mode ${(st.mode & 0o777).toString(8)})` };
    return { path: v };
  }
  function alive(pid) {
    try {
      process.kill(pid, 0);
      return true;
    } catch (e) {
      return e.code === 'EPERM';
    }
  }
  process.on('exit', () => singleton.release());

  // ---- screen -----------------------------------------------------------------------------------------------------
  class Screen extends EventEmitter {
    getAllDisplays() { return displays().map(cloneDisplay); }
    getPrimaryDisplay() { return cloneDisplay(displays()[0]); }
    getDisplayNearestPoint(point) {
      const d = displays();
      return cloneDisplay(d.find((x) => inside(point, x.bounds)) || d[0]);
    }
    getDisplayMatching(rect) {
      return this.getDisplayNearestPoint({ x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 });
    }
    getCursorScreenPoint() { return { x: 0, y: 0 }; }
  }
  instrument(Screen, 'screen');
  const screen = strict(new Screen(), 'screen');
  let displayList = null;
  function displays() {
    if (!displayList) displayList = backend.displays();
    return displayList;
  }
  function displayMatching(rect) {
    const d = displays();
    const c = { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
    return d.find((x) => inside(c, x.bounds)) || d[0];
  }
  function cloneDisplay(d) { return JSON.parse(JSON.stringify(d)); }
  function inside(p, b) { return p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height; }

  // ---- sessions ---------------------------------------------------------------------------------------------------
  const sessions = new Map();
  class Session extends EventEmitter {
    constructor(partition) {
      super();
      this._partition = partition;
      this._proxy = null;
      this._userAgent = null;
    }
    clearCache() { return backend.clearCache(this); }
    clearStorageData(options) { return backend.clearStorageData(this, options || {}); }
    flushStorageData() { backend.flushStorageData(this); }
    setProxy(config) {
      this._proxy = Object.assign({}, config);
      return backend.setProxy(this, this._proxy);
    }
    resolveProxy() { return Promise.resolve(this._proxy && this._proxy.proxyRules ? `PROXY ${this._proxy.proxyRules}` : 'DIRECT'); }
    setUserAgent(ua) { this._userAgent = String(ua); }
    getUserAgent() { return this._userAgent || backend.userAgent(); }
    clearAuthCache() { return Promise.resolve(); }
    clearHostResolverCache() { return Promise.resolve(); }
    getCacheSize() { return Promise.resolve(0); }
    setPermissionRequestHandler() { /* every request is refused by the browser's own default */ }
    get cookies() { throw notSupported('session.cookies'); }
    get webRequest() { throw notSupported('session.webRequest'); }
    get protocol() { throw notSupported('session.protocol'); }
  }
  instrument(Session, 'session', undefined, ['clearCache', 'clearStorageData', 'setProxy', 'resolveProxy', 'clearAuthCache', 'clearHostResolverCache', 'getCacheSize']);
  function fromPartition(partition = '') {
    const key = String(partition);
    if (!sessions.has(key)) sessions.set(key, strict(new Session(key), 'session'));
    return sessions.get(key);
  }
  const sessionModule = strict({
    fromPartition,
    get defaultSession() { return fromPartition(''); },
  }, 'session');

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

  // ---- windows ----------------------------------------------------------------------------------------------------
  const windows = [];
  let nextWindowId = 1;
  let nextContentsId = 1;
  let focusedWindow = null;

  class WebContents extends EventEmitter {
    constructor(win, options) {
      super();
      this.id = nextContentsId++;
      this._win = win;
      const prefs = Object.assign({}, options.webPreferences);
      this._prefs = prefs;
      this._nodeIntegration = prefs.nodeIntegration === true;
      this.session = prefs.session || fromPartition(prefs.partition || '');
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
        ipcMain.emit(channel, event, ...args);
        return Promise.resolve(undefined);
      }
      const handler = ipcHandlers.get(channel);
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
      this._title = options.title || appState.name;
      this._resizable = options.resizable !== false;
      this._alwaysOnTop = Boolean(options.alwaysOnTop);
      this._menu = null;
      this._menuBarVisible = !options.autoHideMenuBar;
      this._skipTaskbar = Boolean(options.skipTaskbar);
      windows.push(this);
      this.webContents = strict(new WebContents(this, options), 'webContents');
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
    setIcon() { }
    setMenu(menu) { this._menu = menu || null; }
    removeMenu() { this._menu = null; }
    setMenuBarVisibility(flag) { this._menuBarVisible = Boolean(flag); }
    isMenuBarVisible() { return this._menuBarVisible; }
    setAutoHideMenuBar(flag) { this._menuBarVisible = !flag; }
    getParentWindow() { return null; }
    getChildWindows() { return []; }
    loadURL(url, options) { return WebContents._raw.loadURL.call(this.webContents, url, options); }
    loadFile(file, options) { return WebContents._raw.loadFile.call(this.webContents, file, options); }
    reload() { WebContents._raw.reload.call(this.webContents); }
    capturePage(rect) { return WebContents._raw.capturePage.call(this.webContents, rect); }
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
        if (appState.quitting && quitPending) setImmediate(finishQuit);
        else if (!appState.ended && !appState.quitting) {
          // Without a listener Electron quits by itself when the last window goes.
          if (app.listenerCount('window-all-closed') > 0) app.emit('window-all-closed');
          else startQuit();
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

  function pageConfig(wc) {
    return {
      windowId: wc._win.id,
      contentsId: wc.id,
      nodeIntegration: wc._nodeIntegration,
      platform: process.platform,
      versions: { electron: ELECTRON_VERSION, chrome: CHROME_VERSION, node: process.versions.node },
    };
  }

  // ---- ipcMain ---------------------------------------------------------------------------------------------------
  const ipcHandlers = new Map();
  class IpcMain extends EventEmitter {
    handle(channel, fn) {
      if (ipcHandlers.has(channel)) throw new Error(`Attempted to register a second handler for '${channel}'`);
      ipcHandlers.set(channel, fn);
    }
    handleOnce(channel, fn) {
      this.handle(channel, (...a) => { ipcHandlers.delete(channel); return fn(...a); });
    }
    removeHandler(channel) { ipcHandlers.delete(channel); }
  }
  instrument(IpcMain, 'ipcMain');
  const ipcMain = strict(new IpcMain(), 'ipcMain');

  // Calls from a page's `remote`. Only the members the page side offers are reachable; windows cross as references.
  const REMOTE = {
    app: ['getName', 'getVersion', 'getPath', 'getLocale', 'getAppPath', 'isReady', 'quit', 'exit', 'focus'],
    dialog: ['showOpenDialog', 'showSaveDialog', 'showMessageBox', 'showErrorBox'],
    shell: ['openExternal', 'showItemInFolder', 'beep'],
    powerSaveBlocker: ['start', 'stop', 'isStarted'],
    session: ['clearCache', 'clearStorageData', 'flushStorageData', 'setProxy', 'getUserAgent'],
    BrowserWindow: ['getAllWindows', 'getFocusedWindow', 'fromId'],
  };
  function remoteCall(wc, targetAndMethod, argsJson) {
    const [target, method] = JSON.parse(targetAndMethod);
    const args = JSON.parse(argsJson || '[]', (k, v) => (v && typeof v === 'object' && typeof v.__ostrelWindow === 'number'
      ? BrowserWindow.fromId(v.__ostrelWindow) : v));
    const toJson = (r) => JSON.stringify(r === undefined ? null : r, (k, v) => (v instanceof BrowserWindow || (v && v._self instanceof BrowserWindow)
      ? { __ostrelWindow: v.id } : v));
    let obj;
    let allowed;
    if (target.startsWith('window:') || target.startsWith('contents:')) {
      const w = BrowserWindow.fromId(Number(target.slice(target.indexOf(':') + 1)));
      if (!w) return Promise.reject(new Error('Object has been destroyed'));
      obj = target.startsWith('window:') ? w : w.webContents;
      allowed = typeof obj[method] === 'function' && !method.startsWith('_') && method !== 'constructor' &&
        !Object.prototype.hasOwnProperty.call(EventEmitter.prototype, method);
    } else {
      obj = { app, dialog, shell, powerSaveBlocker, session: fromPartition(''), BrowserWindow }[target];
      allowed = obj && (REMOTE[target] || []).includes(method);
    }
    if (!allowed) return Promise.reject(notSupported(`remote.${target.replace(/:.*/, '')}.${method}`));
    const run = () => obj[method](...args);
    return Promise.resolve().then(() => (target === 'dialog' ? dialogs.fromPage(unwrap(wc._win), run) : run())).then(toJson);
  }

  // ---- menus -----------------------------------------------------------------------------------------------------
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
        this._onClick(this._self, focusedWin === undefined ? BrowserWindow.getFocusedWindow() : focusedWin,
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
    static _setApplicationMenu(menu) { appState.applicationMenu = menu || null; }
    static getApplicationMenu() { return appState.applicationMenu; }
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

  // ---- dialog ----------------------------------------------------------------------------------------------------
  const dialogs = makeDialogs({
    which,
    hasDisplay,
    windowOf: (a) => (a instanceof BrowserWindow || (a && a._self instanceof BrowserWindow) ? unwrap(a) : null),
    workAreaOf: (w) => (w ? displayMatching(w._bounds) : displays()[0]).workArea,
    boundsOf: (w) => w._bounds,
    windowsPid: () => backend.processId(),
    appName: () => appState.name,
    home: () => app.getPath('home'),
  });
  const dialog = dialogs.dialog;
  instrumentObject(dialog, 'dialog', ['showOpenDialog', 'showSaveDialog', 'showMessageBox']);

  // ---- shell -----------------------------------------------------------------------------------------------------
  function launchDetached(cmd, argv) {
    return new Promise((resolve, reject) => {
      const child = childProcess.spawn(cmd, argv, { stdio: 'ignore', detached: true });
      child.once('error', reject);
      child.once('spawn', () => { child.unref(); resolve(); });
    });
  }
  const shell = {
    openExternal(url) {
      let u;
      try { u = new URL(String(url)); } catch { return Promise.reject(new Error(`Invalid URL: ${url}`)); }
      if (!['http:', 'https:', 'mailto:'].includes(u.protocol)) {
        return Promise.reject(new Error(`openExternal opens only http, https and mailto addresses, not ${u.protocol}`));
      }
      if (recording) return Promise.resolve();
      const x = which('xdg-open');
      if (!x) return Promise.reject(new Error('openExternal needs xdg-open, which is not installed'));
      return launchDetached(x, [u.href]);
    },
    showItemInFolder(fullPath) {
      if (recording) return;
      const x = which('xdg-open');
      if (x) launchDetached(x, [path.dirname(path.resolve(String(fullPath)))]).catch(() => {});
    },
    beep() { process.stderr.write('\x07'); },
  };
  instrumentObject(shell, 'shell', ['openExternal']);

  // ---- net -------------------------------------------------------------------------------------------------------
  class ClientRequest extends EventEmitter {
    constructor(options) {
      super();
      const o = typeof options === 'string' ? { url: options } : Object.assign({}, options);
      let url = o.url;
      if (!url) url = `${o.protocol || 'http:'}//${o.hostname || o.host || 'localhost'}${o.port ? `:${o.port}` : ''}${o.path || '/'}`;
      this._url = new URL(url);
      if (!['http:', 'https:'].includes(this._url.protocol)) throw new Error(`Unsupported protocol: ${this._url.protocol}`);
      this._method = (o.method || 'GET').toUpperCase();
      this._headers = {};
      this._body = [];
      this._ended = false;
      this._req = null;
      this._redirect = o.redirect || 'follow';
      this.chunkedEncoding = false;
      return strict(this, 'ClientRequest');
    }
    setHeader(name, value) { this._headers[String(name).toLowerCase()] = String(value); }
    getHeader(name) { return this._headers[String(name).toLowerCase()]; }
    removeHeader(name) { delete this._headers[String(name).toLowerCase()]; }
    write(chunk, encoding, cb) {
      if (this._ended) throw new Error('Write after end');
      this._body.push(Buffer.from(chunk, encoding));
      if (typeof cb === 'function') setImmediate(cb);
      return true;
    }
    end(chunk, encoding, cb) {
      if (this._ended) return;
      if (typeof chunk === 'function') { cb = chunk; chunk = undefined; }
      if (chunk !== undefined && chunk !== null) this._body.push(Buffer.from(chunk, encoding));
      this._ended = true;
      this._send(this._url, 0);
      this.emit('finish');
      if (typeof cb === 'function') setImmediate(cb);
    }
    abort() {
      if (this._aborted) return;
      this._aborted = true;
      if (this._req) this._req.destroy();
      this.emit('abort');
      this.emit('close');
    }
    followRedirect() { }
    _send(url, hops) {
      const mod = url.protocol === 'https:' ? https : http;
      const req = mod.request(url, { method: this._method, headers: this._headers }, (res) => {
        if ([301, 302, 303, 307, 308].includes(res.statusCode) && res.headers.location && this._redirect === 'follow') {
          res.resume();
          if (hops >= 20) { this.emit('error', new Error('net::ERR_TOO_MANY_REDIRECTS')); return; }
          const next = new URL(res.headers.location, url);
          this.emit('redirect', res.statusCode, this._method, next.href, arrayHeaders(res.headers));
          if (res.statusCode === 303) this._method = 'GET';
          this._send(next, hops + 1);
          return;
        }
        const msg = new EventEmitter();
        msg.statusCode = res.statusCode;
        msg.statusMessage = res.statusMessage;
        msg.headers = arrayHeaders(res.headers);
        msg.rawHeaders = res.rawHeaders;
        msg.httpVersion = res.httpVersion;
        msg.httpVersionMajor = res.httpVersionMajor;
        msg.httpVersionMinor = res.httpVersionMinor;
        res.on('data', (d) => msg.emit('data', d));
        res.on('end', () => { msg.emit('end'); this.emit('close'); });
        res.on('aborted', () => msg.emit('aborted'));
        res.on('error', (e) => msg.emit('error', e));
        this.emit('response', msg);
      });
      this._req = req;
      req.on('error', (e) => { if (!this._aborted) this.emit('error', e); });
      for (const b of this._body) req.write(b);
      req.end();
    }
  }
  // Electron 7 gives each response header as an array of its values.
  function arrayHeaders(h) {
    const out = {};
    for (const [k, v] of Object.entries(h)) out[k] = Array.isArray(v) ? v.slice() : [String(v)];
    return out;
  }
  const net = {
    request(options) { return new ClientRequest(options); },
  };
  instrumentObject(net, 'net');
  net.ClientRequest = ClientRequest;

  // A page's net.request: made here, answered whole.
  function netFetch(requestJson) {
    const { options, headers, body } = JSON.parse(requestJson);
    return new Promise((resolve) => {
      let req;
      try { req = new ClientRequest(options); } catch (e) { resolve(JSON.stringify({ error: e.message })); return; }
      for (const [k, v] of Object.entries(headers || {})) req.setHeader(k, v);
      req.on('response', (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(Buffer.from(d)));
        res.on('end', () => resolve(JSON.stringify({
          statusCode: res.statusCode, statusMessage: res.statusMessage, headers: res.headers,
          body: Buffer.concat(chunks).toString('utf8'),
        })));
        res.on('error', (e) => resolve(JSON.stringify({ error: e.message })));
      });
      req.on('error', (e) => resolve(JSON.stringify({ error: e.message })));
      req.end(body || undefined);
    });
  }

  // ---- powerSaveBlocker ------------------------------------------------------------------------------------------
  // systemd-inhibit holds the inhibitor for as long as its child lives; the child reads our pipe, so the hold ends
  // with this process even when it is killed. Where the inhibitor cannot be taken the blocker is kept in process.
  const powerBlockers = new Map();
  let nextBlockerId = 0;
  const powerSaveBlocker = {
    start(type) {
      if (!['prevent-app-suspension', 'prevent-display-sleep'].includes(type)) throw new TypeError(`Invalid power save blocker type: ${type}`);
      const id = nextBlockerId++;
      let child = null;
      const inhibit = !recording && which('systemd-inhibit');
      if (inhibit) {
        child = childProcess.spawn(inhibit, [`--what=${type === 'prevent-display-sleep' ? 'idle:sleep' : 'sleep'}`,
          `--who=${appState.name}`, '--why=Power save blocker', '--mode=block', 'cat'], { stdio: ['pipe', 'ignore', 'ignore'] });
        child.on('error', () => {});
        child.unref();
        if (child.stdin) { child.stdin.on('error', () => {}); child.stdin.unref && child.stdin.unref(); }
      }
      powerBlockers.set(id, { type, stop() { if (child) { child.stdin && child.stdin.destroy(); child.kill('SIGTERM'); child = null; } } });
      return id;
    },
    stop(id) {
      const b = powerBlockers.get(id);
      if (!b) return false;
      b.stop();
      powerBlockers.delete(id);
      return true;
    },
    isStarted(id) { return powerBlockers.has(id); },
  };
  instrumentObject(powerSaveBlocker, 'powerSaveBlocker');

  // ---- module ----------------------------------------------------------------------------------------------------
  const exported = {
    app,
    BrowserWindow: BrowserWindowClass,
    ipcMain,
    Menu: strict(Menu, 'Menu'),
    MenuItem: strict(MenuItem, 'MenuItem'),
    Tray: strict(Tray, 'Tray'),
    Notification: strict(Notification, 'Notification'),
    screen,
    session: sessionModule,
    dialog: strict(dialog, 'dialog'),
    shell: strict(shell, 'shell'),
    net: strict(net, 'net'),
    powerSaveBlocker: strict(powerSaveBlocker, 'powerSaveBlocker'),
  };
  if (recording) exported.__recorder = recorder;
  if (backend.testHandle) exported.__chromium = backend.testHandle;
  return new Proxy(exported, {
    get(t, p) {
      if (typeof p === 'symbol' || p in t || PROBES.has(p)) return t[p];
      throw notSupported(p);
    },
  });
}

// Where no real screen can be asked, one display of a common size.
function fixedDisplay() {
  const bounds = { x: 0, y: 0, width: 1920, height: 1080 };
  return {
    id: 1, bounds, workArea: Object.assign({}, bounds), size: { width: 1920, height: 1080 },
    workAreaSize: { width: 1920, height: 1080 }, scaleFactor: 1, rotation: 0, touchSupport: 'unknown',
    monochrome: false, accelerometerSupport: 'unknown', colorSpace: '', colorDepth: 24, depthPerComponent: 8,
    internal: false,
  };
}

module.exports = { create, fixedDisplay, notSupported, which, hasDisplay, PreventableEvent, ELECTRON_VERSION, CHROME_VERSION };
