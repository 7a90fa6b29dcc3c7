'use strict';
// The runtime's X client on a display that takes only authorised clients, as a desktop session's does: a private
// Xvfb with an authority file, and the user's authority file (made by xauth) holding its cookie. The client offers
// the cookie the user's file has for the display, under each form DISPLAY takes, and the window's icon shows there.
delete process.env.OSTREL_RUNTIME_TIER;
delete process.env.WAYLAND_DISPLAY;
const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { within } = require('../testsupport/helpers');
const { displaySkip, startXvfb, xWindowAt } = require('../testsupport/display');
const x11 = require('../electron/x11');

const APP_ICON = path.join(__dirname, '..', '..', '..', 'app', 'resources', 'icon.ico');
const skip = displaySkip('authorised displays', ['Xvfb', 'xauth', 'xprop', 'xwininfo']);

let xvfb;
let root;
let userAuth;
const cookie = crypto.randomBytes(16).toString('hex');

test.before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-xauth-'));
  const serverAuth = path.join(root, 'server');
  childProcess.execFileSync('xauth', ['-f', serverAuth, 'add', ':0', 'MIT-MAGIC-COOKIE-1', cookie], { stdio: 'pipe' });
  xvfb = await startXvfb('800x600x24', { auth: serverAuth });
  userAuth = path.join(root, 'user');
  childProcess.execFileSync('xauth', ['-f', userAuth, 'add', xvfb.display, 'MIT-MAGIC-COOKIE-1', cookie], { stdio: 'pipe' });
});

test.after(async () => {
  if (skip) return;
  await xvfb.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('the X client offers the user\'s cookie for the display, and is refused without it', { skip }, async () => {
  const n = xvfb.display.slice(1);
  const wrong = path.join(root, 'wrong');
  childProcess.execFileSync('xauth', ['-f', wrong, 'add', xvfb.display, 'MIT-MAGIC-COOKIE-1', crypto.randomBytes(16).toString('hex')], { stdio: 'pipe' });
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  fs.copyFileSync(userAuth, path.join(home, '.Xauthority'));
  const cases = [
    { display: `:${n}`, env: { XAUTHORITY: userAuth } },
    { display: `:${n}.0`, env: { XAUTHORITY: userAuth } },
    { display: `unix:${n}`, env: { XAUTHORITY: userAuth } },
    { display: `:${n}`, env: { HOME: home }, name: 'the home folder\'s file' },
    { display: `:${n}`, env: { XAUTHORITY: wrong }, refused: true, name: 'a wrong cookie' },
    { display: `:${n}`, env: { XAUTHORITY: path.join(root, 'none') }, refused: true, name: 'no cookie' },
  ];
  for (const c of cases) {
    const name = c.name || c.display;
    const connected = within(x11.connect(c.display, { env: c.env }), 10000, `connecting to ${name}`);
    if (c.refused) {
      await assert.rejects(connected, /the X server refused the connection: .*(MIT-MAGIC-COOKIE-1|[Aa]uthori[sz]ation)/, name);
    } else {
      const x = await connected;
      await x.sync();
      assert.strictEqual(typeof x.root, 'number', name);
      x.close();
    }
  }
});

test('a window on that display shows its icon at all its sizes', { skip }, async () => {
  process.env.DISPLAY = xvfb.display;
  process.env.XAUTHORITY = userAuth;
  process.env.XDG_CONFIG_HOME = path.join(root, 'config');
  const electron = require('../electron');
  electron.app.on('window-all-closed', () => {});
  try {
    await within(electron.app.whenReady(), 10000, 'ready');
    const w = new electron.BrowserWindow({ x: 10, y: 10, width: 300, height: 200, icon: APP_ICON });
    await w.loadURL('data:text/html,<title>Auth</title>');
    // The browser's X window at the window's place, found as the tools (with the same authority) see it, since the
    // runtime's own watch may still be looking for it; xprop then reads what the watch puts there.
    const xid = xWindowAt(w.getBounds(), electron.__chromium.browserProcess().pid);
    const spy = childProcess.spawn('xprop', ['-spy', '-len', '16000000', '-id', String(xid), '-f', '_NET_WM_ICON', '32c', ' = $0+\n', '_NET_WM_ICON'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await within(new Promise((resolve) => {
        let out = '';
        spy.stdout.on('data', (d) => {
          out += d;
          for (let i = out.indexOf('\n'); i >= 0; i = out.indexOf('\n')) {
            const words = out.slice(0, i).replace(/^[^=]*= ?/, '').split(', ').map(Number);
            out = out.slice(i + 1);
            const sizes = [];
            for (let k = 0; k + 1 < words.length; k += 2 + words[k] * words[k + 1]) sizes.push(`${words[k]}x${words[k + 1]}`);
            if (String(sizes) === '16x16,32x32,48x48,256x256') resolve();
          }
        });
      }), 15000, 'the icon\'s four sizes');
    } finally {
      spy.kill();
    }
    w.destroy();
  } finally {
    const exited = electron.__chromium.browserExited();
    electron.app.exit(0);
    if (exited) await within(exited, 10000, 'the browser ending');
  }
});
