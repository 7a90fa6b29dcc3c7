'use strict';
// What the app reaches outside the browser: dialogs (our own GTK chooser, or zenity, in dialogs.js), the shell's opening of addresses and
// folders in the desktop's own programs, and power-save blocking. Each is a child process of the desktop's, never the
// browser's, and each is a no-op or an answer of its own in the recording tier.

const childProcess = require('child_process');
const path = require('path');
const { which, hasDisplay, unwrap } = require('./surface');
const { makeDialogs } = require('./dialogs');

function installShell(ctx) {
  const { recording, instrumentObject } = ctx;
  const dialogs = makeDialogs({
    which,
    hasDisplay,
    windowOf: (a) => (a instanceof ctx.BrowserWindow || (a && a._self instanceof ctx.BrowserWindow) ? unwrap(a) : null),
    workAreaOf: (w) => (w ? ctx.displayMatching(w._bounds) : ctx.displays()[0]).workArea,
    boundsOf: (w) => w._bounds,
    windowsPid: () => ctx.backend.processId(),
    appName: () => ctx.appState.name,
    home: () => ctx.app.getPath('home'),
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
          `--who=${ctx.appState.name}`, '--why=Power save blocker', '--mode=block', 'cat'], { stdio: ['pipe', 'ignore', 'ignore'] });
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

  function stopPowerBlockers() {
    for (const b of powerBlockers.values()) b.stop();
    powerBlockers.clear();
  }

  Object.assign(ctx, { dialogs, dialog, shell, powerSaveBlocker, stopPowerBlockers });
}

module.exports = { installShell };
