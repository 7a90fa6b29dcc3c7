'use strict';
// The uploader's window on a small desktop, an X display of 1280×800 without a usable xrandr: the window opens
// centred on that screen and wholly inside it, is the application's window to the X server (its class and title),
// shows its icon at every size the program's icon file holds, and shows nothing of the browser it runs in when
// right-clicked.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { it } = require('node:test');

const s = require('./support');

const BOUND = s.bound(60000);
const tools = ['xwininfo', 'xprop'].filter((t) => !fs.existsSync(`/usr/bin/${t}`));
const skip = s.skipReason() || (tools.length ? `${tools.join(', ')} not installed (bash scripts/setup installs x11-utils)` : null);

// The X server's mapped top-level windows, with their class and title.
function shownWindows(display) {
  const run = (args) => childProcess.execFileSync(args[0], args.slice(1), { encoding: 'utf8', env: { ...process.env, DISPLAY: display } });
  const shown = [];
  for (const m of run(['xwininfo', '-root', '-children']).matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    if (!/Map State: IsViewable/.test(run(['xwininfo', '-id', m[1]]))) continue;
    const props = run(['xprop', '-id', m[1], 'WM_CLASS', '_NET_WM_NAME']);
    const cls = /WM_CLASS\(STRING\) = "(.*)", "(.*)"/.exec(props);
    const name = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props);
    shown.push({ id: m[1], class: cls ? [cls[1], cls[2]] : null, name: name ? name[1] : null });
  }
  return shown;
}

// Waits until the window's _NET_WM_ICON holds images of the given sizes, as xprop prints it at each change.
function iconSizes(display, id, want) {
  const spy = childProcess.spawn('xprop', ['-spy', '-len', '16000000', '-id', id, '-f', '_NET_WM_ICON', '32c', ' = $0+\n', '_NET_WM_ICON'],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  let last = null;
  const seen = new Promise((resolve) => {
    let out = '';
    spy.stdout.on('data', (d) => {
      out += d;
      for (let i = out.indexOf('\n'); i >= 0; i = out.indexOf('\n')) {
        const words = out.slice(0, i).replace(/^[^=]*=\s*/, '').split(', ').map(Number);
        out = out.slice(i + 1);
        const sizes = [];
        for (let k = 0; k + 1 < words.length; k += 2 + words[k] * words[k + 1]) sizes.push(`${words[k]}x${words[k + 1]}`);
        last = sizes;
        if (String(sizes) === String(want)) resolve();
      }
    });
  });
  return s.within(seen, 60000, 'the window\'s icon').catch((e) => {
    throw new Error(`${e.message}: its sizes are ${JSON.stringify(last)}`);
  }).finally(() => spy.kill());
}

it('opens its window centred inside a 1280×800 screen, as the application\'s window, without browser UI', { skip: skip || false }, async () => {
  const root = s.tempRoot('desktop');
  let x = null;
  let cloud = null;
  let uploader = null;
  let win = null;
  try {
    x = await s.startXvfb('1280x800');
    cloud = await s.startCloud(path.join(root, 'cloud'));
    const home = s.makeHome(root, cloud.rootsPath);
    // An xrandr that cannot tell, first on the PATH, as on a desktop without one: the screens come from Chromium.
    fs.writeFileSync(path.join(home.bin, 'xrandr'), '#!/bin/sh\necho "xrandr: not here" >&2\nexit 1\n', { mode: 0o755 });
    uploader = s.startUploader({ home: home.home, bin: home.bin, cloud, display: x.display });
    win = await s.connectWindow(uploader, home.home);
    const { page } = win;
    await page.getByTestId('login-email').waitFor({ timeout: BOUND });

    const cdp = await page.context().newCDPSession(page);
    const { bounds } = await cdp.send('Browser.getWindowForTarget');
    await cdp.detach();
    assert.deepEqual({ x: bounds.left, y: bounds.top, width: bounds.width, height: bounds.height },
      { x: 440, y: 80, width: 400, height: 640 });

    // The bridge script runs as Electron's default app, so its windows are Electron's to the X server, as under
    // Electron; the title is the application's.
    const shown = shownWindows(x.display);
    assert.deepEqual(shown.map(({ id, ...w }) => w), [{ class: ['electron', 'Electron'], name: 'Tessor Uploader' }]);
    // The program's icon (resources/icon.ico) at all its sizes, where Chromium alone would put its page's 16×16.
    await iconSizes(x.display, shown[0].id, ['16x16', '32x32', '48x48', '256x256']);

    await page.evaluate(() => {
      window.__menus = 0;
      addEventListener('contextmenu', () => { window.__menus += 1; });
    });
    await page.mouse.click(200, 300, { button: 'right' });
    await page.waitForFunction(() => window.__menus > 0, null, { timeout: BOUND });
    // A menu of the browser's would be made on its UI thread before it answers this.
    const again = await page.context().newCDPSession(page);
    await again.send('Browser.getWindowForTarget');
    await again.detach();
    assert.deepEqual(shownWindows(x.display), shown);

    const uploaderEnd = await s.closeWindow(win, uploader);
    assert.deepEqual(uploaderEnd, { code: 0, signal: null }, uploader.output());
  } finally {
    await s.cleanUp(root, { win, uploader, cloud, x });
  }
});
