'use strict';
// The main-process surface shared by both tiers. A tier hands in a backend that knows how to show pages (a real
// Chromium, or Node vm contexts); everything else — state, events, the quit sequence, single-instance, menus, tray,
// notifications, dialogs, shell, net, power-save blocking — is modelled once, in the parts installed here, so that
// both tiers behave alike.
//
// The parts share one context object: each adds what it defines and reads what others define when it runs, not
// when it is installed, so the order below matters only for what a part uses while installing.
//
// Events are emitted only on a real change of state, as Electron does: show() on a shown window emits nothing.

const surface = require('./surface');
const { installInstrument } = require('./instrument');
const { installApp } = require('./app');
const { installSingleton } = require('./singleton');
const { installDisplay } = require('./display');
const { installSession } = require('./session');
const { installContents } = require('./contents');
const { installWindows } = require('./windows');
const { installIpc } = require('./ipc');
const { installMenus } = require('./menus');
const { installShell } = require('./shell');

const { PROBES, notSupported, strict } = surface;

function create(makeBackend, { recording }) {
  const ctx = { recording };
  installInstrument(ctx);
  ctx.backend = makeBackend({
    recording,
    pageRecords: ctx.pageRecords,
    windowsById: (id) => ctx.windows.find((w) => w.id === id && !w._destroyed),
    appName: () => ctx.appState.name,
    userData: () => ctx.app.getPath('userData'),
    switches: () => ctx.appState.switches,
    browserGone: (reason) => ctx.browserGone(reason),
    remote: (...a) => ctx.remoteCall(...a),
    netFetch: (...a) => ctx.netFetch(...a),
    pageConfig: (wc) => ctx.pageConfig(wc),
    download: (...a) => ctx.startDownload(...a),
  });
  for (const install of [installApp, installSingleton, installDisplay, installSession, installContents, installWindows,
    installIpc, installMenus, installShell]) {
    install(ctx);
  }

  const exported = {
    app: ctx.app,
    BrowserWindow: ctx.BrowserWindowClass,
    ipcMain: ctx.ipcMain,
    Menu: strict(ctx.Menu, 'Menu'),
    MenuItem: strict(ctx.MenuItem, 'MenuItem'),
    Tray: strict(ctx.Tray, 'Tray'),
    Notification: strict(ctx.Notification, 'Notification'),
    screen: ctx.screen,
    session: ctx.sessionModule,
    dialog: strict(ctx.dialog, 'dialog'),
    shell: strict(ctx.shell, 'shell'),
    net: strict(ctx.net, 'net'),
    powerSaveBlocker: strict(ctx.powerSaveBlocker, 'powerSaveBlocker'),
  };
  if (recording) exported.__recorder = ctx.recorder;
  if (ctx.backend.testHandle) exported.__chromium = ctx.backend.testHandle;
  return new Proxy(exported, {
    get(t, p) {
      if (typeof p === 'symbol' || p in t || PROBES.has(p)) return t[p];
      throw notSupported(p);
    },
  });
}

module.exports = {
  create,
  fixedDisplay: surface.fixedDisplay,
  notSupported,
  which: surface.which,
  hasDisplay: surface.hasDisplay,
  PreventableEvent: surface.PreventableEvent,
  ELECTRON_VERSION: surface.ELECTRON_VERSION,
  CHROME_VERSION: surface.CHROME_VERSION,
};
