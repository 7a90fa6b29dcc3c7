'use strict';
// The Chromium tier's page on a display, as a user meets it: keys and mouse buttons from the X server itself (so the
// browser's own shortcuts act), and drops of real files. The display is a private Xvfb, started here and ended with
// the test.
delete process.env.OSTREL_RUNTIME_TIER;
delete process.env.WAYLAND_DISPLAY;
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { eventOf, within, bound } = require('../testsupport/helpers');
const { displaySkip, electronOnDisplay } = require('../testsupport/display');
const xtest = require('../testsupport/xtest');

const skip = displaySkip('pages on a display');

let display;
let electron;
let site;
let keys;
let config;

// The page refuses to unload as the web UI's production build does; the server knows only "/" and notes every
// request.
const PAGE = `<!doctype html><title>p</title><style>html,body{margin:0;height:100%}</style><body><script>
  window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = false; return false; });
  window.state = 'kept';
</script></body>`;

// A page that takes drops as the web UI does: each dropped item's path and whether it is a folder, read in the drop's
// own handler.
const DROP_PAGE = `<!doctype html><title>d</title><style>html,body{margin:0;height:100%}</style><body><script>
  window.drops = [];
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.body.addEventListener('drop', (e) => {
    e.preventDefault();
    const dt = e.dataTransfer;
    window.drops.push({
      items: Array.from(dt.items).filter((i) => i.kind === 'file').map((i) => {
        const entry = i.webkitGetAsEntry();
        return { path: i.getAsFile().path, isDirectory: Boolean(entry && entry.isDirectory) };
      }),
      files: Array.from(dt.files).map((f) => f.path),
      text: dt.getData('text/plain'),
    });
  });
</script></body>`;

test.before(async () => {
  if (skip) return;
  display = await electronOnDisplay('page');
  ({ electron, config } = display);
  site = await new Promise((resolve) => {
    const requests = [];
    const server = http.createServer((req, res) => {
      requests.push(req.url);
      if (req.url === '/drop') {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end(DROP_PAGE);
        return;
      }
      if (req.url !== '/') {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('404 page not found');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(PAGE);
    });
    server.listen(0, '127.0.0.1', () => resolve({ server, requests, base: `http://127.0.0.1:${server.address().port}` }));
  });
  keys = await within(xtest.connect(process.env.DISPLAY), 10000, 'the X server\'s test input');
});

test.after(async () => {
  if (skip) return;
  if (keys) keys.close();
  // A display that never came up has ended itself.
  if (display) await display.end();
  site.server.close();
});

async function openPage() {
  const w = new electron.BrowserWindow({ width: 400, height: 400, webPreferences: { nodeIntegration: true } });
  await within(w.loadURL(`${site.base}/`), 30000, 'the page loading');
  const page = await electron.__chromium.page(w.webContents);
  // The pointer goes over the window once it is in place, so that the window has the keys and the buttons.
  const b = w.getBounds();
  await page.waitForFunction((at) => screenX === at.x && screenY === at.y, b, { timeout: bound(15000) });
  await page.evaluate(() => { window.pointed = new Promise((resolve) => addEventListener('mousemove', resolve, { once: true })); });
  await keys.moveTo(0, 0);
  await keys.moveTo(b.x + b.width / 2, b.y + b.height / 2);
  await within(page.evaluate(() => window.pointed.then(() => true)), 15000, 'the pointer over the window');
  return { w, page };
}

test('a page that refuses to unload keeps its document against reload and history keys and mouse buttons', { skip }, async () => {
  const { w, page } = await openPage();
  // The window's history: its blank start, "/", and "/settings" pushed by the page, which the server would not know.
  await page.evaluate(() => history.pushState(null, '', '/settings'));
  const before = site.requests.length;
  // Each step either is refused (Chromium asks the page first, the page refuses, and the window says so) or is a
  // step within the page's own history, which unloads nothing.
  const steps = [
    ['F5', 'refused', '/settings'],
    ['Control+r', 'refused', '/settings'],
    ['Control+Shift+r', 'refused', '/settings'],
    ['BrowserRefresh', 'refused', '/settings'],
    ['Alt+ArrowLeft', '/', '/'],
    // Back from "/" is the blank start, another document.
    ['Alt+ArrowLeft', 'refused', '/'],
    ['BrowserBack', 'refused', '/'],
    ['button 8', 'refused', '/'],
    ['Alt+ArrowRight', '/settings', '/settings'],
  ];
  for (const [input, outcome, at] of steps) {
    const what = `${input} at ${await page.evaluate(() => location.pathname)}`;
    const done = outcome === 'refused'
      ? eventOf(w.webContents, 'will-prevent-unload', 30000)
      : page.waitForFunction((p) => location.pathname === p, outcome, { timeout: bound(30000) });
    if (input.startsWith('button ')) await keys.click(Number(input.slice(7)));
    else await keys.press(input);
    await within(done, 30000, what);
    assert.deepStrictEqual(await page.evaluate(() => [location.pathname, window.state]), [at, 'kept'], what);
  }
  assert.deepStrictEqual(site.requests.slice(before), []);
  w.destroy();
});

test('the app may let a refusing page go, and its own reload of a refusing page ends', { skip }, async () => {
  const { w, page } = await openPage();
  // Chromium asks a page only after the user has acted on it.
  await keys.click(1);
  await page.waitForFunction(() => navigator.userActivation.hasBeenActive, null, { timeout: bound(15000) });
  const before = site.requests.length;
  const refused = eventOf(w.webContents, 'will-prevent-unload', 30000);
  w.webContents.reload();
  await within(refused, 30000, 'the app\'s reload refused');
  // The reload ended: later work on the page goes on.
  assert.strictEqual(await within(w.webContents.executeJavaScript('window.state'), 30000, 'the page after the reload'), 'kept');
  const failed = eventOf(w.webContents, 'did-fail-load', 30000);
  await assert.rejects(within(w.loadURL(`${site.base}/`), 30000, 'the app\'s load refused'), { code: 'ERR_ABORTED' });
  assert.deepStrictEqual((await failed).slice(1, 3), [-3, 'ERR_ABORTED']);
  assert.strictEqual(await page.evaluate(() => window.state), 'kept');

  const letGo = (e) => e.preventDefault();
  w.webContents.on('will-prevent-unload', letGo);
  const loaded = eventOf(w.webContents, 'did-finish-load', 30000);
  await keys.press('F5');
  await within(loaded, 30000, 'the reload let go');
  w.webContents.off('will-prevent-unload', letGo);
  assert.deepStrictEqual(site.requests.slice(before), ['/']);
  assert.strictEqual(await page.evaluate(() => location.pathname), '/');
  w.destroy();
});

test('a dropped file or folder has its path, in the drop\'s own handler', { skip }, async () => {
  const w = new electron.BrowserWindow({ width: 400, height: 400, webPreferences: { nodeIntegration: true } });
  await within(w.loadURL(`${site.base}/drop`), 30000, 'the page loading');
  const page = await electron.__chromium.page(w.webContents);
  const folder = fs.mkdtempSync(path.join(config, 'dropped folder '));
  const file = path.join(folder, 'a song.flac');
  fs.writeFileSync(file, 'x');
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [{ mimeType: 'text/plain', data: 'words' }], files: [folder, file], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, x: 100, y: 100, data });
  await cdp.detach();
  await page.waitForFunction(() => window.drops.length > 0, null, { timeout: bound(30000) });
  assert.deepStrictEqual(await page.evaluate(() => window.drops), [{
    items: [{ path: folder, isDirectory: true }, { path: file, isDirectory: false }],
    files: [folder, file],
    text: 'words',
  }]);
  // As in Electron, a file the page makes itself has none.
  assert.strictEqual(await page.evaluate(() => new File(['x'], 'made').path), '');
  w.destroy();
});
