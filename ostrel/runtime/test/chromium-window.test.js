'use strict';
// The Chromium tier with a display: each window is an app window of the window's size, without browser UI, and
// follows the window's bounds. The display is a private Xvfb, started here and ended with the test.
delete process.env.OSTREL_RUNTIME_TIER;
delete process.env.WAYLAND_DISPLAY;
const test = require('node:test');
const assert = require('node:assert');
const http = require('http');
const { bound } = require('../testsupport/helpers');
const { displaySkip, electronOnDisplay } = require('../testsupport/display');

const skip = displaySkip('windows on a display');

let display;
let electron;
let site;

test.before(async () => {
  if (skip) return;
  display = await electronOnDisplay('window');
  ({ electron } = display);
  site = await new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>w</title><style>html,body{margin:0;height:100%;background:#36c}</style>');
    });
    server.listen(0, '127.0.0.1', () => resolve({ server, base: `http://127.0.0.1:${server.address().port}` }));
  });
});

test.after(async () => {
  if (skip) return;
  // A display that never came up has ended itself.
  if (display) await display.end();
  site.server.close();
});

async function windowBounds(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    return (await cdp.send('Browser.getWindowForTarget')).bounds;
  } finally {
    await cdp.detach();
  }
}

// Waits, in the page, until the window is where it should be and the page fills it: a window with a tab strip or
// an address bar has less room for the page than the window's size.
async function expectWindowAt(page, want) {
  await page.waitForFunction((b) => screenX === b.x && screenY === b.y && outerWidth === b.width &&
    outerHeight === b.height && innerWidth === b.width && innerHeight === b.height, want, { timeout: bound(15000) })
    .catch(async (e) => {
      const seen = await page.evaluate(() => ({ screenX, screenY, outerWidth, outerHeight, innerWidth, innerHeight }));
      throw new Error(`window not at ${JSON.stringify(want)} filled by its page: ${JSON.stringify(seen)} (${e.message})`);
    });
  const b = await windowBounds(page);
  assert.deepStrictEqual({ x: b.left, y: b.top, width: b.width, height: b.height }, want);
}

test('a window is an app window of its size, without browser UI, and follows its bounds', { skip }, async () => {
  const w = new electron.BrowserWindow({ x: 30, y: 40, width: 400, height: 640 });
  await w.loadURL(`${site.base}/`);
  const page = await electron.__chromium.page(w.webContents);
  await expectWindowAt(page, { x: 30, y: 40, width: 400, height: 640 });
  w.setBounds({ x: 200, y: 120, width: 420, height: 600 });
  await expectWindowAt(page, { x: 200, y: 120, width: 420, height: 600 });
  w.destroy();
});

test('a window made hidden has its size and place all the same', { skip }, async () => {
  const w = new electron.BrowserWindow({ x: 50, y: 60, width: 300, height: 200, show: false });
  await w.loadURL(`${site.base}/`);
  const page = await electron.__chromium.page(w.webContents);
  // Hidden is Chromium's minimised state, which a display without a window manager does not show; the window
  // still has the bounds it comes back with.
  await expectWindowAt(page, { x: 50, y: 60, width: 300, height: 200 });
  w.destroy();
});
