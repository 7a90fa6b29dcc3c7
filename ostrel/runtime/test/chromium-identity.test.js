'use strict';
// The window's X11 class comes from the app's name, as Electron takes it from what it is handed: an app folder's
// package.json (its productName, else its name), and for a script handed over directly Electron's own name. Each
// case runs an app of its own under the launcher on a private display.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { runApp, FIXTURES } = require('../testsupport/helpers');
const { displaySkip, startXvfb } = require('../testsupport/display');

const APP = path.join(FIXTURES, 'desktop-app.js');
const skip = displaySkip('window classes', ['Xvfb', 'xwininfo', 'xprop']);

let xvfb;
let root;

test.before(async () => {
  if (skip) return;
  xvfb = await startXvfb('1280x800x24');
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-identity-'));
});

test.after(async () => {
  if (skip) return;
  await xvfb.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// An app folder whose package.json has the given fields and runs the desktop app.
function appFolder(name, manifest) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ ...manifest, main: APP }));
  return dir;
}

test('the window\'s X11 class is the app\'s name from its package.json, or Electron\'s for a script', { skip }, async () => {
  const cases = [
    { name: 'a script handed over directly', app: () => APP, class: ['electron', 'Electron'] },
    { name: 'a folder with a product name', app: () => appFolder('product', { name: 'tessor-test', productName: 'Tessor Test' }), class: ['tessor-test', 'Tessor Test'] },
    { name: 'a folder with a name only', app: () => appFolder('named', { name: 'ostrel', version: '0.33.0' }), class: ['ostrel', 'ostrel'] },
  ];
  for (const c of cases) {
    const r = await runApp([c.app(), JSON.stringify({ window: { width: 400, height: 300 } })], {
      env: { OSTREL_RUNTIME_TIER: '', OSTREL_RUNTIME_NODE: process.execPath, DISPLAY: xvfb.display, WAYLAND_DISPLAY: '',
        XDG_CONFIG_HOME: path.join(root, `config-${c.class[0]}`) },
      bound: 120000,
    });
    const reports = Object.fromEntries(r.lines.map((l) => [l.what, l]));
    assert.strictEqual(r.code, 0, `${c.name}: ${JSON.stringify(reports.failed || r.lines)}\n${r.stderr}`);
    assert.deepStrictEqual(reports.loaded.shown.map((w) => w.class), [c.class], c.name);
  }
});
