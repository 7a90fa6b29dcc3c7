'use strict';
// The app object and its life: paths, the command line, becoming ready after the main script, and the quit sequence
// that every way out (quit, exit, the browser dying) ends in. Windows decide when the last one going quits the app,
// so the sequence's steps are on the context for them.

const EventEmitter = require('events');
const os = require('os');
const path = require('path');
const host = require('./host');
const { notSupported, strict, PreventableEvent } = require('./surface');

function installApp(ctx) {
  const { backend, instrument } = ctx;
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
    requestSingleInstanceLock() { return ctx.singleton.request(); }
    hasSingleInstanceLock() { return ctx.singleton.held; }
    releaseSingleInstanceLock() { ctx.singleton.release(); }
    setApplicationMenu(menu) { ctx.Menu._setApplicationMenu(menu); }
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
    const open = ctx.windows.filter((w) => !w._destroyed);
    if (open.length === 0) {
      setImmediate(finishQuit);
      return;
    }
    for (const w of open) w._requestClose();
    // A window that prevented its close keeps the app alive: the quit is cancelled.
    setImmediate(() => {
      if (ctx.windows.some((w) => !w._destroyed)) {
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
    ctx.recorder.exitCode = code;
    ctx.singleton.release();
    ctx.stopPowerBlockers();
    for (const w of ctx.windows) w._destroyed = true;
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
    for (const w of ctx.windows.filter((x) => !x._destroyed)) {
      w.webContents.emit('render-process-gone', new PreventableEvent(), { reason });
      w.webContents.emit('crashed', new PreventableEvent(), true);
      w._destroyNow();
    }
    endApp(1);
  }

  Object.assign(ctx, {
    appState, app, startQuit, finishQuit, endApp, browserGone, quitPending: () => quitPending,
  });
}

module.exports = { installApp };
