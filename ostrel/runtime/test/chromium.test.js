'use strict';
// The Chromium tier against the real, headless Chromium, in the test's own process; pages come from a local server.
delete process.env.OSTREL_RUNTIME_TIER;
delete process.env.DISPLAY;
delete process.env.WAYLAND_DISPLAY;
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { eventOf, within } = require('../testsupport/helpers');

const CHROMIUM = '/usr/bin/chromium';
const skip = fs.existsSync(CHROMIUM) ? false : `${CHROMIUM} is not installed (scripts/setup installs it)`;

const config = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-chromium-'));
process.env.XDG_CONFIG_HOME = config;
const electron = require('../electron');
const { app, BrowserWindow, ipcMain } = electron;
app.on('window-all-closed', () => {});

function serve(handler) {
  return new Promise((resolve) => {
    const requests = [];
    const server = http.createServer((req, res) => {
      requests.push(req.url);
      handler(req, res);
    });
    server.listen(0, '127.0.0.1', () => resolve({ server, requests, base: `http://127.0.0.1:${server.address().port}` }));
  });
}
const html = (res, body) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end(`<!doctype html><html><head><title>t</title></head><body>${body}</body></html>`);
};

let site;
let elsewhere;
// Answers to /held wait here until the test lets them go.
const held = [];
test.before(async () => {
  if (skip) return;
  elsewhere = await serve((req, res) => {
    if (req.url === '/held') held.push(() => html(res, 'held'));
    else html(res, 'elsewhere');
  });
  site = await serve((req, res) => {
    if (req.url === '/secret') {
      if (req.headers.authorization === `Basic ${Buffer.from('user:right').toString('base64')}`) {
        html(res, 'secret ok');
      } else {
        res.writeHead(401, { 'content-type': 'text/html', 'www-authenticate': 'Basic realm="vault"' });
        res.end('refused');
      }
    } else if (req.url === '/away') {
      res.writeHead(302, { location: `${elsewhere.base}/held` });
      res.end();
    } else if (req.url === '/redirect') {
      res.writeHead(302, { location: '/index.html' });
      res.end();
    } else if (req.url === '/index.html') {
      html(res, `<a id="off" href="${elsewhere.base}/">off</a><a id="same" href="/second.html">same</a><a id="file" href="/file.bin">file</a>`);
    } else if (req.url === '/file.bin') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="file.bin"' });
      res.end('file bytes');
    } else if (req.url === '/data.json') {
      res.writeHead(200, { 'content-type': 'application/json', 'x-seen': req.headers['x-ask'] || '' });
      res.end(JSON.stringify({ ok: true }));
    } else if (req.url === '/red.html' || req.url === '/blue.html') {
      html(res, `<style>html,body{margin:0;height:100%;background:${req.url.slice(1, -5)}}</style>`);
    } else {
      html(res, 'second');
    }
  });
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

function nodeWindow(options = {}) {
  return new BrowserWindow(Object.assign({ width: 400, height: 640, webPreferences: { nodeIntegration: true } }, options));
}

test('a window loads the page, follows its redirect and reports the load', { skip }, async () => {
  const w = nodeWindow();
  const redirected = eventOf(w.webContents, 'did-get-redirect-request');
  const finished = eventOf(w.webContents, 'did-finish-load');
  await w.loadURL(`${site.base}/redirect`);
  await finished;
  const [, oldURL, newURL] = await redirected;
  assert.deepStrictEqual([oldURL, newURL], [`${site.base}/redirect`, `${site.base}/index.html`]);
  assert.strictEqual(w.webContents.getURL(), `${site.base}/index.html`);
  // Headless, the page takes the window's size, and follows it.
  assert.deepStrictEqual(await w.webContents.executeJavaScript('[innerWidth, innerHeight]'), [400, 640]);
  w.setSize(500, 700);
  assert.deepStrictEqual(await w.webContents.executeJavaScript('[innerWidth, innerHeight]'), [500, 700]);
  w.destroy();
});

test('executeJavaScript gives the value of the code, awaits a promise and rejects on an error', { skip }, async () => {
  const w = nodeWindow();
  await w.loadURL(`${site.base}/second.html`);
  const wc = w.webContents;
  assert.strictEqual(await wc.executeJavaScript('var seen = document.body.textContent; seen.length + 1'), 'second'.length + 1);
  assert.deepStrictEqual(await wc.executeJavaScript('new Promise((r) => setTimeout(() => r({ late: [1, "x"] }), 0))'), { late: [1, 'x'] });
  await assert.rejects(wc.executeJavaScript('throw new Error("page failed")'), /page failed/);
  await assert.rejects(wc.executeJavaScript('x ='), /SyntaxError/);
  // Code given while a load is under way runs in the page that load brings.
  const loading = w.loadURL(`${site.base}/index.html`);
  assert.strictEqual(await wc.executeJavaScript('location.pathname'), '/index.html');
  await loading;
  // A reload is a new page with the page side again, and no navigation to ask about.
  await wc.executeJavaScript('window.mark = 1');
  const asked = [];
  wc.on('will-navigate', (e, url) => asked.push(url));
  const reloaded = eventOf(wc, 'did-finish-load');
  wc.reload();
  await reloaded;
  assert.deepStrictEqual(await wc.executeJavaScript('[typeof mark, typeof require("electron").ipcRenderer.send]'), ['undefined', 'function']);
  assert.deepStrictEqual(asked, []);
  w.destroy();
});

test('the page channel works both ways, only in windows with node integration', { skip }, async () => {
  const w = nodeWindow();
  await w.loadURL(`${site.base}/index.html`);
  const got = eventOf(ipcMain, 'to-main');
  await w.webContents.executeJavaScript(`
    window.fromMain = [];
    require('electron').ipcRenderer.on('to-page', (event, ...args) => {
      fromMain.push(args);
      require('electron').ipcRenderer.send('to-main', 'echo', args);
    });
    require('electron').ipcRenderer.send('to-main', { n: 1, list: [1, 'two'], s: '\\u00e9\\n' });`);
  const [event, payload] = await got;
  assert.strictEqual(event.sender, w.webContents);
  assert.deepStrictEqual(payload, { n: 1, list: [1, 'two'], s: '\u00e9\n' });
  const echoed = eventOf(ipcMain, 'to-main');
  w.webContents.send('to-page', { m: 'x' }, 2);
  w.webContents.send('to-page', 3);
  assert.deepStrictEqual((await echoed).slice(1), ['echo', [{ m: 'x' }, 2]]);
  // A burst keeps its order, both ways.
  await w.webContents.executeJavaScript(`
    window.burst = [];
    require('electron').ipcRenderer.on('burst', (event, n) => {
      burst.push(n);
      if (burst.length === 300) require('electron').ipcRenderer.send('burst-done', burst);
    });`);
  const done = eventOf(ipcMain, 'burst-done');
  for (let n = 0; n < 300; n++) w.webContents.send('burst', n);
  assert.deepStrictEqual((await done)[1], Array.from({ length: 300 }, (_, n) => n));
  const seen = [];
  const all = new Promise((resolve) => ipcMain.on('up', (e, n) => { seen.push(n); if (seen.length === 300) resolve(); }));
  await w.webContents.executeJavaScript('for (let n = 0; n < 300; n++) require("electron").ipcRenderer.send("up", n)');
  await within(all, 10000, 'the burst from the page');
  assert.deepStrictEqual(seen, Array.from({ length: 300 }, (_, n) => n));
  ipcMain.handle('double', (e, n) => n * 2);
  assert.strictEqual(await w.webContents.executeJavaScript('require("electron").ipcRenderer.invoke("double", 21)'), 42);
  ipcMain.removeHandler('double');
  assert.deepStrictEqual(await w.webContents.executeJavaScript(`(async () => {
    const win = require('electron').remote.getCurrentWindow();
    return [win.id, await win.getSize(), await require('electron').remote.app.getName()];
  })()`), [w.id, [400, 640], app.getName()]);
  assert.strictEqual(await w.webContents.executeJavaScript('typeof process.env.OSTREL_PEER_TOKEN_FD'), 'undefined');

  const plain = new BrowserWindow({ width: 300, height: 300 });
  await plain.loadURL(`${site.base}/second.html`);
  assert.strictEqual(await plain.webContents.executeJavaScript('typeof require'), 'undefined');
  assert.strictEqual(await plain.webContents.executeJavaScript('typeof window.__ostrelDeliver'), 'undefined');
  assert.strictEqual(electron.__chromium.channel(plain.webContents), null);
  assert.strictEqual(await w.webContents.executeJavaScript(
    'require("electron").remote.shell.openExternal("file:///etc/passwd").then(() => "opened", (e) => e.message)'),
  'openExternal opens only http, https and mailto addresses, not file:');
  w.destroy();
  plain.destroy();
});

test('a navigation the page starts can be refused; loads the app asks for go ahead', { skip }, async () => {
  const w = nodeWindow();
  await w.loadURL(`${site.base}/index.html`);
  const asked = [];
  const started = [];
  w.webContents.on('did-start-navigation', (event, url, isInPlace, isMainFrame) => started.push([url, isInPlace, isMainFrame]));
  const start = new URL(site.base).origin;
  w.webContents.on('will-navigate', (event, url) => {
    asked.push(url);
    if (new URL(url).origin !== start) event.preventDefault();
  });
  await w.webContents.executeJavaScript('document.getElementById("off").click()');
  const finished = eventOf(w.webContents, 'did-finish-load');
  await w.webContents.executeJavaScript('document.getElementById("same").click()');
  await finished;
  assert.deepStrictEqual(asked, [`${elsewhere.base}/`, `${site.base}/second.html`]);
  assert.strictEqual(w.webContents.getURL(), `${site.base}/second.html`);
  assert.deepStrictEqual(elsewhere.requests, []);
  await w.loadURL(`${site.base}/index.html`);
  assert.strictEqual(asked.length, 2);
  assert.deepStrictEqual(started, [[`${site.base}/second.html`, false, true], [`${site.base}/index.html`, false, true]]);
  w.destroy();
  // A window without node integration has nothing to keep from another origin.
  const plain = new BrowserWindow({ width: 300, height: 300 });
  await plain.loadURL(`${site.base}/second.html`);
  await plain.loadURL(`${elsewhere.base}/`);
  assert.strictEqual(plain.webContents.getURL(), `${elsewhere.base}/`);
  plain.destroy();
});

test('a window with node integration never leaves its start origin, whoever asks, and keeps its page', { skip }, async (t) => {
  const away = () => `${elsewhere.base}/`;
  const cases = [
    { name: 'the page through remote', page: () => `require('electron').remote.getCurrentWindow().loadURL('${away()}')` },
    { name: 'the page through remote contents', page: () => `require('electron').remote.getCurrentWebContents().loadURL('${away()}')` },
    { name: 'the app after the start address', app: (w) => w.loadURL(away()) },
    { name: 'the app on the contents', app: (w) => w.webContents.loadURL(away()) },
    { name: 'the app loading a file', app: (w) => w.loadFile(__filename), url: () => `file://${__filename}` },
    { name: 'the page setting its location', navigate: () => `location.href = '${away()}'` },
    { name: 'a link', navigate: () => 'document.getElementById("off").click()' },
    { name: 'a window the page opens', open: () => `window.open('${away()}', 'x')` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const w = nodeWindow();
      const wc = w.webContents;
      await w.loadURL(`${site.base}/index.html`);
      elsewhere.requests.length = 0;
      const url = c.url ? c.url() : away();
      if (c.page || c.app) {
        const failed = eventOf(wc, 'did-fail-load');
        if (c.page) {
          assert.match(await wc.executeJavaScript(`${c.page()}.then(() => 'loaded', (e) => e.message)`), /ERR_ABORTED/);
        } else {
          await assert.rejects(c.app(w), (e) => e.code === 'ERR_ABORTED' && e.errno === -3);
        }
        const [, code, , failedURL, isMainFrame] = await failed;
        assert.deepStrictEqual([code, failedURL, isMainFrame], [-3, url, true]);
      } else {
        const page = await electron.__chromium.page(wc);
        if (c.navigate) {
          // The navigation either fails here or, wrongly, ends in a load.
          const outcome = within(Promise.race([
            page.waitForEvent('requestfailed', { predicate: (r) => r.url() === url, timeout: 0 }).then(() => 'refused'),
            eventOf(wc, 'did-finish-load').then(() => 'loaded'),
          ]), 30000, 'the navigation ending');
          await wc.executeJavaScript(c.navigate());
          assert.strictEqual(await outcome, 'refused');
        } else {
          const popup = page.waitForEvent('popup', { timeout: 0 });
          await wc.executeJavaScript(c.open());
          const opened = await within(popup, 30000, 'the window opening');
          await within(opened.isClosed() ? Promise.resolve() : opened.waitForEvent('close', { timeout: 0 }), 30000, 'the window closing');
        }
      }
      if (!c.open) assert.deepStrictEqual(elsewhere.requests, []);
      assert.strictEqual(wc.getURL(), `${site.base}/index.html`);
      assert.deepStrictEqual(await wc.executeJavaScript('[location.href, typeof require("electron").ipcRenderer.send]'),
        [`${site.base}/index.html`, 'function']);
      w.destroy();
    });
  }
});

test('capturePage gives a PNG of the window showing the page', { skip }, async () => {
  const w = new BrowserWindow({ width: 320, height: 200 });
  await w.loadURL(`${site.base}/red.html`);
  const red = await w.webContents.capturePage();
  await w.loadURL(`${site.base}/blue.html`);
  const blue = await w.capturePage();
  assert.deepStrictEqual(red.getSize(), { width: 320, height: 200 });
  assert.strictEqual(red.toPNG().subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  assert.notDeepStrictEqual(red.toPNG(), blue.toPNG());
  assert.match(red.toDataURL(), /^data:image\/png;base64,/);
  w.destroy();
});

test('a download asks the session first and goes where its listener says, or nowhere', { skip }, async (t) => {
  const cases = [
    { name: 'saved', save: true, state: 'completed' },
    { name: 'no place chosen', save: false, state: 'cancelled' },
    { name: 'refused', refuse: true, state: 'cancelled' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const w = nodeWindow();
      await w.loadURL(`${site.base}/index.html`);
      const to = path.join(config, `download-${c.name.replace(/ /g, '-')}.bin`);
      const asked = eventOf(w.webContents.session, 'will-download');
      const listener = (event, item) => {
        if (c.refuse) event.preventDefault();
        if (c.save) item.setSavePath(to);
      };
      w.webContents.session.once('will-download', listener);
      await w.webContents.executeJavaScript('document.getElementById("file").click()');
      const [, item, contents] = await asked;
      assert.strictEqual(contents, w.webContents);
      assert.strictEqual(item.getURL(), `${site.base}/file.bin`);
      assert.strictEqual(item.getFilename(), 'file.bin');
      const [, state] = item.getState() === 'progressing' ? await eventOf(item, 'done') : [null, item.getState()];
      assert.strictEqual(state, c.state);
      assert.strictEqual(fs.existsSync(to), c.save === true);
      if (c.save) assert.strictEqual(fs.readFileSync(to, 'utf8'), 'file bytes');
      w.destroy();
    });
  }
});

test('net requests from the main process and from the page', { skip }, async () => {
  const w = nodeWindow();
  await w.loadURL(`${site.base}/second.html`);
  const fromPage = await w.webContents.executeJavaScript(`new Promise((resolve, reject) => {
    const req = require('electron').remote.net.request({ url: '${site.base}/data.json', method: 'GET' });
    req.setHeader('x-ask', 'page');
    req.on('response', (res) => {
      let body = '';
      res.on('data', (chunk) => { body += chunk.toString(); });
      res.on('end', () => resolve({ status: res.statusCode, seen: res.headers['x-seen'], body: JSON.parse(body) }));
    });
    req.on('error', reject);
    req.end();
  })`);
  assert.deepStrictEqual(fromPage, { status: 200, seen: ['page'], body: { ok: true } });
  const failed = await w.webContents.executeJavaScript(`new Promise((resolve) => {
    const req = require('electron').remote.net.request('http://127.0.0.1:1/');
    req.on('error', (e) => resolve(e.message));
    req.end();
  })`);
  assert.match(failed, /ECONNREFUSED/);
  w.destroy();
});

test('power-save blocks are kept by id until stopped', { skip }, () => {
  const { powerSaveBlocker } = electron;
  const a = powerSaveBlocker.start('prevent-app-suspension');
  const b = powerSaveBlocker.start('prevent-display-sleep');
  assert.notStrictEqual(a, b);
  assert.deepStrictEqual([powerSaveBlocker.isStarted(a), powerSaveBlocker.isStarted(b)], [true, true]);
  assert.strictEqual(powerSaveBlocker.stop(a), true);
  assert.strictEqual(powerSaveBlocker.stop(a), false);
  assert.deepStrictEqual([powerSaveBlocker.isStarted(a), powerSaveBlocker.isStarted(b)], [false, true]);
  powerSaveBlocker.stop(b);
  assert.throws(() => powerSaveBlocker.start('nap'), /Invalid power save blocker type/);
});

test('a redirect off the start origin asks the app and is stopped as soon as it is seen; the window keeps its page', { skip }, async () => {
  const w = nodeWindow();
  await w.loadURL(`${site.base}/index.html`);
  const asked = [];
  w.webContents.on('will-redirect', (event, url) => asked.push(url));
  const failed = eventOf(w.webContents, 'did-fail-load', 30000);
  await w.webContents.executeJavaScript('location.href = "/away"');
  const [, code, , url] = await failed;
  assert.deepStrictEqual([code, url], [-3, `${elsewhere.base}/held`]);
  // The redirect's request went out before it could be refused; its answer, let go only now, lands nowhere.
  for (const answer of held.splice(0)) answer();
  assert.deepStrictEqual(asked, [`${elsewhere.base}/held`]);
  assert.deepStrictEqual(await w.webContents.executeJavaScript('[location.href, typeof require("electron").ipcRenderer.send]'),
    [`${site.base}/index.html`, 'function']);
  assert.strictEqual(w.webContents.getURL(), `${site.base}/index.html`);
  w.destroy();
});

test('a window the page opens is offered to the app first', { skip }, async () => {
  const w = nodeWindow();
  await w.loadURL(`${site.base}/index.html`);
  const offered = eventOf(w.webContents, 'new-window');
  w.webContents.once('new-window', (event) => event.preventDefault());
  await w.webContents.executeJavaScript(`window.open('${site.base}/second.html', 'x')`);
  const [, url] = await offered;
  assert.strictEqual(url, `${site.base}/second.html`);
  w.destroy();
});

// Resolves once a finished load shows the text wanted; each load is looked at as it finishes.
function loadShowing(wc, text, bound = 15000) {
  return within(new Promise((resolve) => {
    const look = () => wc.executeJavaScript('document.body.textContent').then((t) => {
      if (t === text) {
        wc.removeListener('did-finish-load', look);
        resolve();
      }
    }, () => {});
    wc.on('did-finish-load', look);
  }), bound, `a load showing ${text}`);
}

test('HTTP authentication asks the app, which answers with credentials, again while they are wrong', { skip }, async () => {
  const w = nodeWindow();
  const asked = [];
  const answers = ['wrong', 'right'];
  w.webContents.on('login', (event, request, authInfo, callback) => {
    event.preventDefault();
    asked.push([request.url, authInfo.scheme, authInfo.realm, authInfo.host, authInfo.isProxy]);
    callback('user', answers.shift());
  });
  const shown = loadShowing(w.webContents, 'secret ok');
  w.loadURL(`${site.base}/secret`).catch(() => {});
  await shown;
  const u = new URL(site.base);
  const one = [`${site.base}/secret`, 'basic', 'vault', u.hostname, false];
  assert.deepStrictEqual(asked, [one, one]);
  w.destroy();
});

test('clearing a session\'s storage takes the stored data and cookies of its pages', { skip }, async () => {
  const w = nodeWindow();
  await w.loadURL(`${site.base}/second.html`);
  await w.webContents.executeJavaScript('localStorage.setItem("k", "v"); document.cookie = "c=1; max-age=3600"; 1');
  assert.deepStrictEqual(await w.webContents.executeJavaScript('[localStorage.getItem("k"), document.cookie]'), ['v', 'c=1']);
  await w.webContents.session.clearCache();
  await w.webContents.executeJavaScript('require("electron").remote.session.defaultSession.clearStorageData()');
  w.webContents.session.flushStorageData();
  await w.loadURL(`${site.base}/second.html`);
  assert.deepStrictEqual(await w.webContents.executeJavaScript('[localStorage.getItem("k"), document.cookie]'), [null, '']);
  w.destroy();
});
