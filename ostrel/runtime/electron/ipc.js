'use strict';
// ipcMain and the page's remote: what a page may ask of the main process. Handlers answer invoke; remote reaches only
// the members listed here (and a window's own methods), windows crossing as references by id, since a page with
// node integration must not get the run of the main process.

const EventEmitter = require('events');
const { notSupported, strict, unwrap } = require('./surface');

function installIpc(ctx) {
  const { instrument } = ctx;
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
    const { BrowserWindow } = ctx;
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
      const reachable = {
        app: ctx.app, dialog: ctx.dialog, shell: ctx.shell, powerSaveBlocker: ctx.powerSaveBlocker,
        session: ctx.fromPartition(''), BrowserWindow,
      };
      obj = reachable[target];
      allowed = obj && (REMOTE[target] || []).includes(method);
    }
    if (!allowed) return Promise.reject(notSupported(`remote.${target.replace(/:.*/, '')}.${method}`));
    const run = () => obj[method](...args);
    return Promise.resolve().then(() => (target === 'dialog' ? ctx.dialogs.fromPage(unwrap(wc._win), run) : run())).then(toJson);
  }

  Object.assign(ctx, { ipcHandlers, ipcMain, remoteCall });
}

module.exports = { installIpc };
