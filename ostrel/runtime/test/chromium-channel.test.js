'use strict';
// The page channel of the Chromium tier, against the real headless Chromium in the test's own process: what it
// promises beyond a working ipcRenderer (order across batches, a whole burst, only the page itself connecting, a
// bounded queue that holds the app's connections back while a page is stalled).
delete process.env.OSTREL_RUNTIME_TIER;
delete process.env.DISPLAY;
delete process.env.WAYLAND_DISPLAY;
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { eventOf, within } = require('../testsupport/helpers');

const CHROMIUM = '/usr/bin/chromium';
const skip = fs.existsSync(CHROMIUM) ? false : `${CHROMIUM} is not installed (scripts/setup installs it)`;

const config = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-channel-'));
process.env.XDG_CONFIG_HOME = config;
const electron = require('../electron');
const { QUEUE_HIGH } = require('../electron/channel');
const { app, BrowserWindow, ipcMain } = electron;
app.on('window-all-closed', () => {});

// Requests for /stall are answered only when the test lets them go: a page waiting on one synchronously runs no
// script meanwhile, as a page stuck in its own work would.
const stalls = [];
const stalled = new (require('events'))();
function serve() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      if (req.url === '/stall') {
        stalls.push(() => res.end('go'));
        stalled.emit('stall');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>c</title><iframe id="inner"></iframe>');
    });
    server.listen(0, '127.0.0.1', () => resolve({ server, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

let site;
let elsewhere;
test.before(async () => {
  if (skip) return;
  site = await serve();
  elsewhere = await serve();
  await within(app.whenReady(), 10000, 'ready');
});

test.after(async () => {
  if (skip) return;
  const exited = electron.__chromium.browserExited();
  app.exit(0);
  if (exited) await within(exited, 10000, 'the browser ending');
  site.server.close();
  elsewhere.server.close();
  fs.rmSync(config, { recursive: true, force: true });
});

async function nodeWindow() {
  const w = new BrowserWindow({ width: 400, height: 400, webPreferences: { nodeIntegration: true } });
  await within(w.loadURL(`${site.base}/`), 30000, 'the page loading');
  return w;
}

test('a burst larger than a batch reaches the page whole and in order, and the answers come back in order', { skip }, async () => {
  const w = await nodeWindow();
  const n = 20000;
  await w.webContents.executeJavaScript(`
    window.got = [];
    require('electron').ipcRenderer.on('burst', (event, i, pad) => {
      got.push(i);
      require('electron').ipcRenderer.send('back', i, pad.length);
      if (got.length === ${n}) require('electron').ipcRenderer.send('burst-done', got);
    });`);
  const back = [];
  const allBack = new Promise((resolve) => ipcMain.on('back', (e, i) => { if (back.push(i) === n) resolve(); }));
  const done = eventOf(ipcMain, 'burst-done', 60000);
  // About 5 MiB in all: more than one batch can carry, so the order has to hold across batches.
  const pad = 'x'.repeat(250);
  for (let i = 0; i < n; i++) w.webContents.send('burst', i, pad);
  const [, got] = await done;
  const inOrder = Array.from({ length: n }, (_, i) => i);
  assert.deepStrictEqual(got, inOrder);
  await within(allBack, 30000, 'every answer');
  assert.deepStrictEqual(back, inOrder);
  ipcMain.removeAllListeners('back');
  w.destroy();
});

test('only the page itself connects: other processes and pages of other origins are refused', { skip }, async (t) => {
  const w = await nodeWindow();
  const ch = electron.__chromium.channel(w.webContents);
  assert.strictEqual(ch.origin, site.base);
  const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');
  const wrong = `ostrel.${'0'.repeat(64)}`;
  // A client of this process, as any local process could be: refused unless it has both the secret and the origin.
  const fromProcess = (url, protocol, origin) => new Promise((resolve) => {
    const ws = new WebSocket(url, protocol ? [protocol] : [], origin ? { origin } : {});
    ws.on('open', () => { ws.close(); resolve('open'); });
    ws.on('unexpected-response', (req, res) => { resolve(res.statusCode); req.destroy(); });
    ws.on('error', () => resolve('error'));
  });
  const cases = [
    { name: 'no secret', url: ch.url, protocol: null, origin: site.base },
    { name: 'a wrong secret', url: ch.url, protocol: wrong, origin: site.base },
    { name: 'the secret of another length', url: ch.url, protocol: `${ch.protocol}0`, origin: site.base },
    { name: 'the secret without an origin', url: ch.url, protocol: ch.protocol, origin: null },
    { name: 'the secret from another origin', url: ch.url, protocol: ch.protocol, origin: elsewhere.base },
    { name: 'the secret on another page\'s address', url: ch.url.replace(/\d+$/, (id) => String(Number(id) + 1000)), protocol: ch.protocol, origin: site.base },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      assert.strictEqual(await within(fromProcess(c.url, c.protocol, c.origin), 10000, c.name), 403);
    });
  }
  // A page of another origin, in a window of its own and in a frame of the window's page, even when handed the
  // secret: its browser says where it comes from.
  const other = new BrowserWindow({ width: 300, height: 300 });
  await other.loadURL(`${elsewhere.base}/`);
  const fromPage = `new Promise((resolve) => {
    const ws = new WebSocket(${JSON.stringify(ch.url)}, ${JSON.stringify(ch.protocol)});
    ws.onopen = () => resolve('open');
    ws.onclose = () => resolve('refused');
  })`;
  assert.strictEqual(await within(other.webContents.executeJavaScript(fromPage), 10000, 'the other window'), 'refused');
  const page = await electron.__chromium.page(w.webContents);
  await page.evaluate((src) => { document.getElementById('inner').src = src; }, `${elsewhere.base}/`);
  const inner = await within((async () => {
    for (;;) {
      const f = page.frames().find((x) => x.url().startsWith(elsewhere.base));
      if (f) return f;
      await page.waitForEvent('framenavigated', { timeout: 0 });
    }
  })(), 10000, 'the frame');
  await inner.waitForLoadState('load');
  assert.deepStrictEqual(await within(inner.evaluate(`Promise.all([typeof require, ${fromPage}])`), 10000, 'the frame'),
    ['undefined', 'refused']);
  other.destroy();

  // None of that disturbed the page's own connection.
  const pong = eventOf(ipcMain, 'still-there');
  await w.webContents.executeJavaScript(`require('electron').ipcRenderer.on('ping', (e, v) => require('electron').ipcRenderer.send('still-there', v))`);
  w.webContents.send('ping', 7);
  assert.strictEqual((await pong)[1], 7);
  w.destroy();
});

test('a stalled page holds the app\'s connection back with a bounded queue; all of it arrives in order once the page runs', { skip }, async () => {
  const w = await nodeWindow();
  const ch = electron.__chromium.channel(w.webContents);
  const lines = 32000; // about 32 MiB: many times the queue's bound, and more than loopback buffers hold
  await w.webContents.executeJavaScript(`
    window.seen = 0;
    window.disorder = 0;
    require('electron').ipcRenderer.on('line', (event, m) => {
      if (m.n !== seen) disorder += 1;
      seen += 1;
      if (seen === ${lines}) require('electron').ipcRenderer.send('lines-done', seen, disorder);
    });`);
  // The page stops running: it waits on a request the test holds.
  const stall = eventOf(stalled, 'stall');
  await w.webContents.executeJavaScript(`setTimeout(() => {
    const x = new XMLHttpRequest(); x.open('GET', '/stall', false); x.send(); }, 0); true`);
  await within(stall, 10000, 'the page stalling');

  // The app's side: a peer that writes every line at once, and the app reading lines off its connection and sending
  // each to the page, as the bridge script does.
  const pad = 'y'.repeat(1000);
  let peerSocket;
  const peer = net.createServer((s) => {
    peerSocket = s;
    for (let n = 0; n < lines; n++) s.write(`${JSON.stringify({ n, pad })}\n`);
  });
  await new Promise((resolve) => peer.listen(0, '127.0.0.1', resolve));
  const paused = eventOf(electron.__chromium.channelPressure, 'paused', 30000);
  const conn = net.connect(peer.address().port, '127.0.0.1');
  let most = 0;
  let rest = '';
  conn.setEncoding('utf8');
  conn.on('data', (d) => {
    const parts = (rest + d).split('\n');
    rest = parts.pop();
    for (const line of parts) {
      w.webContents.send('line', JSON.parse(line));
      most = Math.max(most, ch.state().bytes);
    }
  });
  await paused;
  assert.strictEqual(conn.isPaused(), true);
  assert.ok(peerSocket.writableLength > 0, 'the peer still has lines to write, waiting for the app to read');
  const total = lines * (pad.length + 20);
  assert.ok(conn.bytesRead < total / 2, `${conn.bytesRead} of ${total} bytes read while the page is stalled`);

  const done = eventOf(ipcMain, 'lines-done', 120000);
  for (const go of stalls.splice(0)) go();
  const [, seen, disorder] = await done;
  assert.deepStrictEqual([seen, disorder], [lines, 0]);
  // The queue never held much more than its bound: one read's worth of lines may come on top of it.
  assert.ok(most <= QUEUE_HIGH + (256 << 10), `the queue held ${most} bytes, its bound is ${QUEUE_HIGH}`);
  assert.strictEqual(conn.isPaused(), false);
  conn.destroy();
  peer.close();
  w.destroy();
});
