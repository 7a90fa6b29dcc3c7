'use strict';
// The recording tier in the test's own process, as the bridge script's tests use it.
process.env.OSTREL_RUNTIME_TIER = 'record';
const test = require('node:test');
const assert = require('node:assert');
const electron = require('../electron');
const { app, BrowserWindow, ipcMain, session, screen, Notification, Menu, dialog, shell, __recorder: R } = electron;
const { eventOf, within } = require('../testsupport/helpers');

// As the bridge script does: the app decides what the last window's closing means. Without a listener the app
// would quit when the first test's last window goes.
app.on('window-all-closed', () => {});

const WINDOW_EVENTS = ['show', 'hide', 'focus', 'blur', 'minimize', 'restore', 'maximize', 'unmaximize', 'move', 'resize', 'close', 'closed'];
function watch(win) {
  const seen = [];
  for (const n of WINDOW_EVENTS) win.on(n, () => seen.push(n));
  return seen;
}

test('the electron module is the recording tier with its recorder', async () => {
  assert.strictEqual(require('../electron/record'), electron);
  await within(app.whenReady(), 5000, 'ready');
  assert.strictEqual(app.isReady(), true);
});

test('window events come only with a real change of state', async (t) => {
  await app.whenReady();
  const cases = [
    { name: 'show on a shown window', ops: (w) => w.show(), events: [] },
    { name: 'hide, then hide again', ops: (w) => { w.hide(); w.hide(); }, events: ['blur', 'hide'] },
    { name: 'hide and show', ops: (w) => { w.hide(); w.show(); }, events: ['blur', 'hide', 'show', 'focus'] },
    { name: 'focus on a focused window', ops: (w) => w.focus(), events: [] },
    { name: 'minimize twice, restore twice', ops: (w) => { w.minimize(); w.minimize(); w.restore(); w.restore(); }, events: ['blur', 'minimize', 'restore', 'focus'] },
    { name: 'maximize twice, unmaximize', ops: (w) => { w.maximize(); w.maximize(); w.unmaximize(); }, events: ['maximize', 'resize', 'move', 'unmaximize', 'resize', 'move'] },
    { name: 'center a centred window', ops: (w) => w.center(), events: [] },
    { name: 'move away and center', ops: (w) => { w.setPosition(0, 0); w.center(); }, events: ['move', 'move'] },
    { name: 'bounds to the same bounds', ops: (w) => w.setBounds(w.getBounds()), events: [] },
    { name: 'size only', ops: (w) => w.setSize(500, 700), events: ['resize'] },
    { name: 'size below the minimum is held at it', ops: (w) => { w.setSize(100, 100); assert.deepStrictEqual(w.getSize(), [400, 640]); }, events: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const w = new BrowserWindow({ width: 400, height: 640, minWidth: 400, minHeight: 640, center: true });
      const seen = watch(w);
      c.ops(w);
      assert.deepStrictEqual(seen, c.events);
      w.destroy();
    });
  }
});

test('a hidden window stays hidden until shown, and a new window takes the focus from the last', async () => {
  const a = new BrowserWindow({ show: false });
  assert.strictEqual(a.isVisible(), false);
  assert.strictEqual(a.isFocused(), false);
  const b = new BrowserWindow();
  const seenB = watch(b);
  assert.strictEqual(BrowserWindow.getFocusedWindow(), b);
  a.show();
  assert.deepStrictEqual(seenB, ['blur']);
  assert.strictEqual(BrowserWindow.getFocusedWindow(), a);
  a.destroy();
  b.destroy();
});

test('close can be refused; destroy cannot, and gives no close event', async () => {
  const w = new BrowserWindow();
  const seen = watch(w);
  w.once('close', (e) => e.preventDefault());
  w.close();
  assert.strictEqual(w.isDestroyed(), false);
  w.close();
  await eventOf(w, 'closed');
  assert.deepStrictEqual(seen, ['close', 'close', 'blur', 'closed'].filter((n) => n !== 'blur'));
  const d = new BrowserWindow();
  const seenD = watch(d);
  d.destroy();
  assert.deepStrictEqual(seenD, ['closed']);
  assert.strictEqual(BrowserWindow.fromId(d.id), null);
  assert.throws(() => d.show(), /destroyed/);
});

test('the last window closing tells the app, which decides', async () => {
  let told = 0;
  const onAll = () => { told += 1; };
  app.on('window-all-closed', onAll);
  try {
    const w = new BrowserWindow();
    const other = new BrowserWindow();
    other.destroy();
    assert.strictEqual(told, 0);
    w.destroy();
    assert.strictEqual(told, 1);
    assert.strictEqual(R.exitCode, null);
  } finally {
    app.removeListener('window-all-closed', onAll);
  }
});

test('window ids count up per process and every call is recorded in order', () => {
  R.clear();
  const w = new BrowserWindow({ show: false, width: 300 });
  const w2 = new BrowserWindow({ show: false });
  assert.strictEqual(w2.id, w.id + 1);
  w.show();
  w.webContents.executeJavaScript('1');
  app.getName();
  assert.deepStrictEqual(R.calls, [
    { call: 'BrowserWindow.new', id: w.id, args: [{ show: false, width: 300 }] },
    { call: 'BrowserWindow.new', id: w2.id, args: [{ show: false }] },
    { call: 'BrowserWindow.show', id: w.id, args: [] },
    { call: 'webContents.executeJavaScript', id: w.id, args: ['1'] },
    { call: 'app.getName', args: [] },
  ]);
  assert.deepStrictEqual(R.windows(), [w, w2]);
  w.destroy();
  w2.destroy();
});

test('each load gets a fresh page, finished after loadURL resolves', async () => {
  const w = new BrowserWindow({ webPreferences: { nodeIntegration: true } });
  const order = [];
  w.webContents.on('did-finish-load', () => order.push('did-finish-load'));
  await w.loadURL('http://127.0.0.1:9/index.html?x=1');
  order.push('resolved');
  await eventOf(w.webContents, 'did-finish-load');
  assert.deepStrictEqual(order, ['resolved', 'did-finish-load']);
  assert.strictEqual(w.webContents.getURL(), 'http://127.0.0.1:9/index.html?x=1');
  const first = R.page(w.id);
  assert.strictEqual(await w.webContents.executeJavaScript('window.kept = 5; console.log("hi", location.pathname); kept + 1'), 6);
  await w.webContents.executeJavaScript('document.dispatchEvent(new CustomEvent("ostrel-ready", {detail: {a: 1}}))');
  assert.deepStrictEqual(first.consoleLines, ['hi /index.html']);
  // Values made in the page belong to its own realm: compared as JSON.
  assert.deepStrictEqual(JSON.parse(JSON.stringify(first.documentEvents.map((e) => [e.type, e.detail]))), [['ostrel-ready', { a: 1 }]]);
  assert.strictEqual(await w.webContents.executeJavaScript('Promise.resolve(typeof kept)'), 'number');
  await w.webContents.executeJavaScript('x =').then(() => assert.fail('a syntax error resolved'), (e) => assert.match(String(e), /SyntaxError/));
  w.webContents.reload();
  await eventOf(w.webContents, 'did-finish-load');
  assert.notStrictEqual(R.page(w.id).context, first.context);
  assert.strictEqual(await w.webContents.executeJavaScript('typeof kept'), 'undefined');
  w.destroy();
});

test('the page channel works both ways, and only with node integration', async () => {
  const w = new BrowserWindow({ webPreferences: { nodeIntegration: true } });
  await w.loadURL('http://127.0.0.1:9/');
  const got = eventOf(ipcMain, 'to-main');
  await w.webContents.executeJavaScript(`
    const { ipcRenderer } = require('electron');
    ipcRenderer.on('to-page', (event, ...args) => {
      document.dispatchEvent(new CustomEvent('got', { detail: args }));
      ipcRenderer.send('to-main', 'echo', args);
    });
    ipcRenderer.send('to-main', { n: 1, list: [1, 'two'] });`);
  const [event, payload] = await got;
  assert.strictEqual(event.sender, w.webContents);
  assert.strictEqual(BrowserWindow.fromWebContents(event.sender), w);
  assert.deepStrictEqual(payload, { n: 1, list: [1, 'two'] });
  const echoed = eventOf(ipcMain, 'to-main');
  w.webContents.send('to-page', { m: 'x' }, 2);
  assert.deepStrictEqual((await echoed).slice(1), ['echo', [{ m: 'x' }, 2]]);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(R.page(w.id).documentEvents.map((e) => e.detail))), [[{ m: 'x' }, 2]]);
  ipcMain.handle('ask', (e, a) => a * 2);
  assert.strictEqual(await w.webContents.executeJavaScript('require("electron").ipcRenderer.invoke("ask", 21)'), 42);
  ipcMain.removeHandler('ask');
  const plain = new BrowserWindow();
  await plain.loadURL('http://127.0.0.1:9/');
  assert.strictEqual(await plain.webContents.executeJavaScript('typeof require'), 'undefined');
  w.destroy();
  plain.destroy();
});

test('the page reaches main-process modules through remote', async () => {
  const w = new BrowserWindow({ webPreferences: { nodeIntegration: true } });
  await w.loadURL('http://127.0.0.1:9/');
  R.answer('dialog.showOpenDialog', () => ({ canceled: false, filePaths: ['/music'] }));
  const r = await w.webContents.executeJavaScript(`(async () => {
    const { remote } = require('electron');
    const win = remote.getCurrentWindow();
    await win.setMaximumSize(2147483647, 2147483647);
    const all = await remote.BrowserWindow.getAllWindows();
    return { id: win.id, name: await remote.app.getName(), ids: all.map((x) => x.id),
      max: await win.getMaximumSize(),
      dialog: await remote.dialog.showOpenDialog(win, { properties: ['openDirectory', 'multiSelections'] }),
      refused: await remote.app.getAppMetrics().then(() => 'ran', (e) => e.message) };
  })()`);
  assert.deepStrictEqual(r, {
    id: w.id, name: app.getName(), ids: [w.id], max: [2147483647, 2147483647],
    dialog: { canceled: false, filePaths: ['/music'] },
    refused: 'remote.app.getAppMetrics is not supported by this runtime',
  });
  const call = R.calls.find((c) => c.call === 'dialog.showOpenDialog');
  assert.strictEqual(call.args[0], w);
  R.answer('dialog.showOpenDialog', null);
  w.destroy();
});

test('members that are not modelled throw, naming themselves', () => {
  const cases = [
    [() => electron.autoUpdater, 'autoUpdater'],
    [() => electron.globalShortcut, 'globalShortcut'],
    [() => app.setBadgeCount(1), 'app.setBadgeCount'],
    [() => new BrowserWindow({ show: false }).setVibrancy('x'), 'BrowserWindow.setVibrancy'],
    [() => session.defaultSession.cookies, 'session.cookies'],
    [() => screen.getMenuBarHeight(), 'screen.getMenuBarHeight'],
    [() => Menu.sendActionToFirstResponder('x'), 'Menu.sendActionToFirstResponder'],
  ];
  for (const [fn, name] of cases) assert.throws(fn, { message: `${name} is not supported by this runtime` });
  for (const w of BrowserWindow.getAllWindows()) w.destroy();
  assert.strictEqual(app.dock, undefined);
});

test('sessions, screen, notifications, menus and the shell as the script uses them', async () => {
  assert.strictEqual(session.fromPartition(''), session.defaultSession);
  const w = new BrowserWindow({ show: false });
  assert.strictEqual(w.webContents.session, session.defaultSession);
  await session.defaultSession.clearCache();
  await session.defaultSession.setProxy({ proxyRules: 'http://127.0.0.1:3128' });
  assert.strictEqual(await session.defaultSession.resolveProxy('http://x/'), 'PROXY http://127.0.0.1:3128');
  const d = screen.getPrimaryDisplay();
  assert.deepStrictEqual(screen.getAllDisplays(), [d]);
  assert.deepStrictEqual(d.bounds, { x: 0, y: 0, width: 1920, height: 1080 });
  assert.strictEqual(Notification.isSupported(), true);
  const n = new Notification({ title: 't', body: 'b' });
  n.show();
  await eventOf(n, 'show');
  const clicked = [];
  const menu = Menu.buildFromTemplate([
    { id: 'a', label: 'A', type: 'checkbox', click: (item) => clicked.push([item.id, item.checked]) },
    { label: 'Sub', submenu: [{ id: 's1', label: 'S1', type: 'radio', checked: true }, { id: 's2', label: 'S2', type: 'radio' }] },
  ]);
  menu.getMenuItemById('a').click();
  menu.getMenuItemById('s2').click();
  assert.deepStrictEqual(clicked, [['a', true]]);
  assert.deepStrictEqual([menu.getMenuItemById('s1').checked, menu.getMenuItemById('s2').checked], [false, true]);
  assert.strictEqual(menu.items[1].type, 'submenu');
  const shown = [];
  menu.on('menu-will-show', () => shown.push('show'));
  menu.on('menu-will-close', () => shown.push('close'));
  menu.popup({ window: w, callback: () => shown.push('callback') });
  menu.popup({});
  menu.closePopup();
  menu.closePopup();
  assert.deepStrictEqual(shown, ['show', 'close', 'callback']);
  await assert.rejects(shell.openExternal('file:///etc/passwd'), /only http, https and mailto/);
  await shell.openExternal('https://example.invalid/');
  assert.deepStrictEqual(await dialog.showMessageBox(w, { buttons: ['Quit', 'Cancel'], message: 'm' }), { response: 1, checkboxChecked: false });
  w.destroy();
});

test('net.request over Node: headers as arrays, redirects followed, bodies written', async () => {
  const http = require('http');
  const { net } = electron;
  const server = http.createServer((req, res) => {
    if (req.url === '/old') {
      res.writeHead(301, { location: '/new' });
      res.end();
      return;
    }
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'text/plain', 'x-method': req.method });
      res.end(`${req.url} ${body}`);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const fetch = (options, body) => new Promise((resolve, reject) => {
    const req = net.request(options);
    const redirects = [];
    req.on('redirect', (status, method, url) => redirects.push([status, url]));
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString(), redirects }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
  try {
    const got = await fetch(`${base}/old`);
    assert.deepStrictEqual([got.status, got.body, got.redirects], [200, '/new ', [[301, `${base}/new`]]]);
    assert.deepStrictEqual(got.headers['x-method'], ['GET']);
    const posted = await fetch({ url: `${base}/post`, method: 'POST' }, 'payload');
    assert.deepStrictEqual([posted.body, posted.headers['x-method']], ['/post payload', ['POST']]);
    assert.throws(() => net.request('file:///etc/passwd'), /Unsupported protocol/);
  } finally {
    server.close();
  }
});

test('a dialog that cannot be shown says why', async () => {
  const display = [process.env.DISPLAY, process.env.WAYLAND_DISPLAY];
  delete process.env.DISPLAY;
  delete process.env.WAYLAND_DISPLAY;
  try {
    await assert.rejects(dialog.showOpenDialog({ properties: ['openDirectory'] }), /dialogs need (zenity|a display)/);
    // A message box that cannot be shown is answered as dismissed: with its cancel button.
    assert.deepStrictEqual(await dialog.showMessageBox({ buttons: ['Yes', 'No', 'Later'], message: 'm' }), { response: 1, checkboxChecked: false });
    assert.deepStrictEqual(await dialog.showMessageBox({ buttons: ['A', 'B'], cancelId: 0, checkboxChecked: true, message: 'm' }), { response: 0, checkboxChecked: true });
  } finally {
    if (display[0] !== undefined) process.env.DISPLAY = display[0];
    if (display[1] !== undefined) process.env.WAYLAND_DISPLAY = display[1];
  }
});

test('the locale comes from the environment, C and POSIX reading as en-US', () => {
  const saved = ['LC_ALL', 'LC_MESSAGES', 'LANG'].map((k) => [k, process.env[k]]);
  const cases = [[{ LANG: 'de_DE.UTF-8' }, 'de-DE'], [{ LANG: 'C.UTF-8' }, 'en-US'], [{ LC_ALL: 'POSIX', LANG: 'fr_FR' }, 'en-US'],
    [{ LC_MESSAGES: 'pt_BR@x', LANG: 'de_DE' }, 'pt-BR'], [{}, 'en-US']];
  try {
    for (const [env, want] of cases) {
      for (const [k] of saved) delete process.env[k];
      Object.assign(process.env, env);
      assert.strictEqual(app.getLocale(), want, JSON.stringify(env));
    }
  } finally {
    for (const [k, v] of saved) { if (v === undefined) delete process.env[k]; else process.env[k] = v; }
  }
});
