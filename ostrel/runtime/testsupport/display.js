'use strict';
// A private X display for the tests that put Chromium on one: an Xvfb of its own, so a test never draws on the
// user's display nor depends on one being there.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { which } = require('../electron/core');
const { within } = require('./helpers');

const CHROMIUM = '/usr/bin/chromium';

// Why the tests cannot run here, or false: Chromium or one of the given X programs is missing. `untested` says what
// goes untested without Xvfb; a missing X utility is reported with the package that brings it.
function displaySkip(untested, tools = ['Xvfb']) {
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (scripts/setup installs it)`;
  const missing = tools.filter((t) => !which(t));
  if (!missing.length) return false;
  if (missing.length === 1 && missing[0] === 'Xvfb' && tools.length === 1) {
    return `Xvfb is not installed (apt-get install xvfb): ${untested} are not tested`;
  }
  return `${missing.join(', ')} not installed (scripts/setup installs xvfb and x11-utils)`;
}

// Starts an Xvfb with one screen of the given size. Xvfb picks a free display itself and writes its number to the
// descriptor it is given once it accepts clients. With `auth` (an authority file) it takes only clients that offer
// a cookie of that file's; it then never resets, since a reset whenever its last client leaves drops the clients
// connecting meanwhile. Gives the display's name and a stop that ends the server.
async function startXvfb(screen = '1280x1024x24', { auth } = {}) {
  const xvfb = spawn(which('Xvfb'), ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', ...(auth ? ['-auth', auth, '-noreset'] : [])],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => xvfb.once('exit', resolve));
  let err = '';
  xvfb.stderr.on('data', (d) => { err += d; });
  const stop = async () => {
    xvfb.kill('SIGTERM');
    await within(exited, 10000, 'Xvfb ending');
  };
  try {
    const display = await within(new Promise((resolve, reject) => {
      let out = '';
      xvfb.stdio[3].on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(`:${out.trim()}`);
      });
      xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${err}`)));
    }), 20000, 'Xvfb accepting clients');
    return { display, stop };
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
}

// The runtime's Electron, ready, on a private display (of the given screen, as Xvfb takes it) and with a
// configuration folder of its own named after the test; the app stays up when its last window closes. Gives the
// electron module, the folder, and an end that lets the app and its browser end, then the display, and removes the
// folder.
async function electronOnDisplay(name, screen) {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), `ostrel-rt-${name}-`));
  const xvfb = await startXvfb(screen);
  process.env.DISPLAY = xvfb.display;
  process.env.XDG_CONFIG_HOME = config;
  const electron = require('../electron');
  electron.app.on('window-all-closed', () => {});
  const end = async () => {
    const exited = electron.__chromium.browserExited();
    electron.app.exit(0);
    if (exited) await within(exited, 10000, 'the browser ending');
    await xvfb.stop();
    fs.rmSync(config, { recursive: true, force: true });
  };
  // An app that never gets ready still has its browser and the display to end, or they would hold the test's
  // process open after its failure.
  try {
    await within(electron.app.whenReady(), 10000, 'ready');
  } catch (e) {
    await end().catch(() => {});
    throw e;
  }
  return { electron, config, display: xvfb.display, end };
}

// The browser's X window standing at a window's bounds (a display without a window manager puts it exactly there),
// found with the X tools on the display that `env` names (its DISPLAY and XAUTHORITY).
function xWindowAt(bounds, pid, env = process.env) {
  const x = (program, args) => execFileSync(program, args, { encoding: 'utf8', env });
  for (const m of x('xwininfo', ['-root', '-children']).matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    if (!x('xprop', ['-id', m[1], '_NET_WM_PID']).includes(`= ${pid}`)) continue;
    const info = x('xwininfo', ['-id', m[1]]);
    const at = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    if (at('Absolute upper-left X') === bounds.x && at('Absolute upper-left Y') === bounds.y
      && at('Width') === bounds.width && at('Height') === bounds.height) return m[1];
  }
  throw new Error(`no X window of the browser's at ${JSON.stringify(bounds)}`);
}

module.exports = { CHROMIUM, displaySkip, startXvfb, electronOnDisplay, xWindowAt };
