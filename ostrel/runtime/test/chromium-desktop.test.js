'use strict';
// The Chromium tier on a desktop's display (a private Xvfb of 1280×800, as on a small laptop): the screens are the
// display's own, with or without xrandr (then told by the app's one browser); a window opens where it belongs, inside the work area, with the app's X11
// class; and nothing of the browser shows: no window before the app asks for one, no context menu, no password
// manager. Each case runs an app of its own under the launcher, since an app learns its screens once, when ready.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { runApp, FIXTURES } = require('../testsupport/helpers');
const { displaySkip, startXvfb } = require('../testsupport/display');

const APP = path.join(FIXTURES, 'desktop-app.js');
const skip = displaySkip('desktops', ['Xvfb', 'xwininfo', 'xprop']);

let xvfb;
let display;

test.before(async () => {
  if (skip) return;
  xvfb = await startXvfb('1280x800x24');
  display = xvfb.display;
});

test.after(async () => {
  if (skip) return;
  await xvfb.stop();
});

// A folder of links to every program on the PATH but xrandr, and in its place the given script or none.
function programsWithXrandr(bin, xrandr) {
  fs.mkdirSync(bin);
  for (const dir of (process.env.PATH || '').split(':')) {
    let names = [];
    try { names = fs.readdirSync(dir); } catch { continue; }
    for (const name of names) {
      const link = path.join(bin, name);
      if (name !== 'xrandr' && !fs.existsSync(link)) fs.symlinkSync(path.join(dir, name), link);
    }
  }
  if (xrandr !== null) fs.writeFileSync(path.join(bin, 'xrandr'), `#!/bin/sh\ncat <<'EOF'\n${xrandr}EOF\n`, { mode: 0o755 });
}

// Runs the app on the display with a PATH on which xrandr is the given script's, or is missing, and gives its
// reports by name.
async function runDesktopApp(options, { xrandr = null } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-desktop-'));
  try {
    const bin = path.join(root, 'bin');
    programsWithXrandr(bin, xrandr);
    const r = await runApp([APP, JSON.stringify(options)], {
      env: {
        OSTREL_RUNTIME_TIER: '', OSTREL_RUNTIME_NODE: process.execPath, PATH: bin,
        DISPLAY: display, WAYLAND_DISPLAY: '', XDG_CONFIG_HOME: path.join(root, 'config'),
      },
      bound: 120000,
    });
    const reports = Object.fromEntries(r.lines.map((l) => [l.what, l]));
    assert.strictEqual(r.code, 0, `${JSON.stringify(reports.failed || r.lines)}\n${r.stderr}`);
    return reports;
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

const screensOf = (ready) => ready.displays.map((d) => ({ bounds: d.bounds, workArea: d.workArea }));
const whole = (width, height) => ({ x: 0, y: 0, width, height });
const xrandrSaying = (width, height) => 'Screen 0: minimum 8 x 8, current 1 x 1, maximum 32767 x 32767\n' +
  `VIRTUAL-1 connected primary ${width}x${height}+0+0 (normal left inverted right x axis y axis) 0mm x 0mm\n`;
const UPLOADER_WINDOW = { center: true, width: 400, minWidth: 400, maxWidth: 400, height: 640, minHeight: 640 };

const outside = (rect, screen) => rect.x + rect.width <= screen.x || rect.y + rect.height <= screen.y ||
  rect.x >= screen.x + screen.width || rect.y >= screen.y + screen.height;

test('a window opens centred inside the screens the display has, from xrandr or else from the app\'s own browser', { skip }, async () => {
  const cases = [
    { name: 'no xrandr: the app\'s browser tells the 1280×800 screen', xrandr: null, screen: whole(1280, 800), at: { x: 440, y: 80, width: 400, height: 640 }, asked: true },
    { name: 'xrandr is asked first', xrandr: xrandrSaying(1024, 700), screen: whole(1024, 700), at: { x: 312, y: 30, width: 400, height: 640 } },
    { name: 'a window taller than the screen is cut to it', xrandr: xrandrSaying(1024, 600), screen: whole(1024, 600), at: { x: 312, y: 0, width: 400, height: 600 } },
  ];
  for (const c of cases) {
    const r = await runDesktopApp({ window: UPLOADER_WINDOW }, { xrandr: c.xrandr });
    assert.deepStrictEqual(screensOf(r.ready), [{ bounds: c.screen, workArea: c.screen }], c.name);
    assert.deepStrictEqual(r.made.bounds, c.at, c.name);
    assert.deepStrictEqual(r.loaded.standsAt, c.at, c.name);
    if (c.asked) {
      // One browser: the one that told the screens at ready serves the window. It started before the window's
      // place was known, so Chromium opened the window outside the screen, and nothing of it showed elsewhere first.
      assert.ok(r.ready.browser !== null && r.ready.browser === r.loaded.browser, `${c.name}: ${r.ready.browser} then ${r.loaded.browser}`);
      assert.ok(outside(r.loaded.openedAt, c.screen), `${c.name}: opened at ${JSON.stringify(r.loaded.openedAt)}`);
    } else {
      // The browser starts with the window, and Chromium opened it there at once: no window at the browser's own
      // default place and size first.
      assert.strictEqual(r.ready.browser, null, c.name);
      assert.deepStrictEqual(r.loaded.openedAt, c.at, c.name);
    }
    // Maximised it fills the work area's height (its width is held at 400), where that is above its minimum.
    if (c.screen.height >= UPLOADER_WINDOW.minHeight) {
      assert.deepStrictEqual(r.maximized.bounds, { x: c.screen.x, y: c.screen.y, width: 400, height: c.screen.height }, c.name);
    }
  }
});

test('nothing of the browser shows: no window before the app makes one, the app\'s class, no context menu, no password manager', { skip }, async () => {
  const r = await runDesktopApp({ name: 'Desk Test', window: UPLOADER_WINDOW, rightClick: true });
  assert.deepStrictEqual(r.ready.shown, [], 'no window is shown before the app makes one');
  const shown = r.loaded.shown;
  assert.strictEqual(shown.length, 1, JSON.stringify(shown));
  assert.deepStrictEqual(shown[0].class, ['desk-test', 'Desk Test']);
  assert.strictEqual(shown[0].name, 'Desk');
  // The page hears of the right click, and nothing of the browser's comes up for it.
  assert.deepStrictEqual(r['right-clicked'].menus, [false]);
  assert.deepStrictEqual(r['right-clicked'].shown, shown);
  const p = r.preferences.preferences;
  assert.deepStrictEqual({
    credentials: p.credentials_enable_service, passwords: p.profile && p.profile.password_manager_enabled,
    autofill: p.autofill && p.autofill.profile_enabled, cards: p.autofill && p.autofill.credit_card_enabled,
    translate: p.translate && p.translate.enabled,
  }, { credentials: false, passwords: false, autofill: false, cards: false, translate: false });
});
