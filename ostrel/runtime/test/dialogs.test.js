'use strict';
// Dialogs on the recording tier, with a stand-in zenity first on PATH: each call of it connects to this test, hands
// over its arguments and blocks until the test answers it with an exit status and output.
process.env.OSTREL_RUNTIME_TIER = 'record';
const test = require('node:test');
const assert = require('node:assert');
const EventEmitter = require('node:events');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const electron = require('../electron');
const { chooserSize } = require('../electron/dialogs');
const { eventOf, within } = require('../testsupport/helpers');

const { app, BrowserWindow, dialog } = electron;
app.on('window-all-closed', () => {});

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-dialogs-'));
const home = path.join(root, 'home');
const music = path.join(home, 'Music');
fs.mkdirSync(music, { recursive: true });
fs.writeFileSync(path.join(music, 'a.flac'), '');
fs.mkdirSync(path.join(root, 'bin'));
fs.writeFileSync(path.join(root, 'bin', 'zenity'), `#!${process.execPath}
const c = require('net').connect(Number(process.env.FAKE_ZENITY_PORT), '127.0.0.1');
let answer = '';
c.on('connect', () => c.write(JSON.stringify(process.argv.slice(2)) + '\\n'));
c.on('data', (d) => { answer += d; });
c.on('end', () => {
  const a = JSON.parse(answer);
  process.stdout.write(a.stdout || '');
  process.stderr.write(a.stderr || '');
  process.exitCode = a.code;
});
c.on('error', () => process.exit(99));
`, { mode: 0o755 });

// Calls of the stand-in, in the order they came; each `answer({ code, stdout, stderr })` lets that zenity end.
const calls = [];
const arrivals = new EventEmitter();
const server = net.createServer((conn) => {
  let buf = '';
  conn.setEncoding('utf8');
  conn.on('data', (d) => {
    buf += d;
    if (!buf.endsWith('\n')) return;
    const call = { argv: JSON.parse(buf), answer: (a) => conn.end(JSON.stringify(a)) };
    calls.push(call);
    arrivals.emit('call', call);
  });
  conn.on('error', () => {});
});
// The next call not taken yet, once it has come.
let taken = 0;
async function nextCall() {
  if (calls.length <= taken) await eventOf(arrivals, 'call', 20000);
  return calls[taken++];
}

test.before(async () => {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  process.env.FAKE_ZENITY_PORT = String(server.address().port);
  process.env.PATH = `${path.join(root, 'bin')}:${process.env.PATH}`;
  if (!process.env.DISPLAY) process.env.DISPLAY = ':0';
  app.setPath('home', home);
  await app.whenReady();
});
test.after(() => {
  for (const c of calls) c.answer({ code: 1 });
  server.close();
  fs.rmSync(root, { recursive: true, force: true });
});

const FOLDERS = { title: 'Select upload folders', buttonLabel: 'Add', properties: ['openDirectory', 'multiSelections'] };

test('a chooser opens in its start folder, with its button and a size within the screen', async () => {
  const w = new BrowserWindow();
  const cases = [
    { name: 'no start folder: the home folder', options: FOLDERS, filename: `${home}/` },
    { name: 'a start folder', options: { ...FOLDERS, defaultPath: music }, filename: `${music}/` },
    { name: 'a start file', options: { defaultPath: path.join(music, 'a.flac') }, filename: path.join(music, 'a.flac') },
  ];
  for (const c of cases) {
    const shown = dialog.showOpenDialog(w, c.options);
    const call = await nextCall();
    const named = (opt) => call.argv.filter((a) => a.startsWith(`--${opt}=`));
    assert.deepStrictEqual(named('filename'), [`--filename=${c.filename}`], c.name);
    assert.deepStrictEqual(named('ok-label'), c.options.buttonLabel ? [`--ok-label=${c.options.buttonLabel}`] : [], c.name);
    // The recording tier's one screen is 1920×1080.
    assert.deepStrictEqual([...named('width'), ...named('height')], ['--width=1000', '--height=700'], c.name);
    call.answer({ code: 1 });
    assert.deepStrictEqual(await within(shown, 20000, c.name), { canceled: true, filePaths: [] }, c.name);
  }
  w.destroy();
});

test('the chooser keeps within screens of every size', () => {
  const cases = [
    [{ width: 1920, height: 1080 }, { width: 1000, height: 700 }],
    [{ width: 1280, height: 800 }, { width: 1000, height: 640 }],
    [{ width: 1024, height: 600 }, { width: 819, height: 480 }],
    [{ width: 640, height: 480 }, { width: 512, height: 384 }],
  ];
  for (const [screen, want] of cases) assert.deepStrictEqual(chooserSize({ x: 0, y: 0, ...screen }), want, JSON.stringify(screen));
});

test('a window has one dialog at a time: another asked for meanwhile is answered as dismissed', async () => {
  const w = new BrowserWindow();
  const other = new BrowserWindow();
  const first = dialog.showOpenDialog(w, FOLDERS);
  const call = await nextCall();
  // Answered without a zenity of its own while the first one is open.
  assert.deepStrictEqual(await within(dialog.showOpenDialog(w, FOLDERS), 20000, 'the second chooser'), { canceled: true, filePaths: [] });
  assert.deepStrictEqual(await within(dialog.showSaveDialog(w, {}), 20000, 'a save dialog'), { canceled: true, filePath: undefined });
  assert.deepStrictEqual(await within(dialog.showMessageBox(w, { buttons: ['Quit', 'Cancel'], message: 'm' }), 20000, 'a message box'),
    { response: 1, checkboxChecked: false });
  // Another window's dialog is its own.
  const beside = dialog.showOpenDialog(other, FOLDERS);
  (await nextCall()).answer({ code: 1 });
  assert.deepStrictEqual(await within(beside, 20000, 'the other window\'s chooser'), { canceled: true, filePaths: [] });

  call.answer({ code: 0, stdout: '/m/a\n/m/b\n' });
  assert.deepStrictEqual(await within(first, 20000, 'the first chooser'), { canceled: false, filePaths: ['/m/a', '/m/b'] });
  // Once it is closed the window may open one again.
  const again = dialog.showOpenDialog(w, FOLDERS);
  (await nextCall()).answer({ code: 0, stdout: '/m/c\n' });
  assert.deepStrictEqual(await within(again, 20000, 'the chooser again'), { canceled: false, filePaths: ['/m/c'] });
  w.destroy();
  other.destroy();
});

test('a chooser a page asks for belongs to its window', async () => {
  const w = new BrowserWindow({ webPreferences: { nodeIntegration: true } });
  await w.loadURL('http://127.0.0.1:9/');
  // The page's second chooser is answered while its first is open.
  const second = await within(w.webContents.executeJavaScript(`(async () => {
    const { remote } = require('electron');
    const options = ${JSON.stringify(FOLDERS)};
    window.first = remote.dialog.showOpenDialog(options);
    return remote.dialog.showOpenDialog(options);
  })()`), 20000, 'the page\'s second chooser');
  assert.deepStrictEqual(second, { canceled: true, filePaths: [] });
  (await nextCall()).answer({ code: 0, stdout: `${music}\n` });
  assert.deepStrictEqual(await within(w.webContents.executeJavaScript('window.first'), 20000, 'the page\'s first chooser'),
    { canceled: false, filePaths: [music] });
  assert.strictEqual(calls.length, taken);
  w.destroy();
});

// Last: once this zenity has refused a button label, later choosers go without one.
test('a zenity whose chooser takes no button label shows the chooser without one', async () => {
  const w = new BrowserWindow();
  const shown = dialog.showOpenDialog(w, FOLDERS);
  const refused = await nextCall();
  assert.ok(refused.argv.includes('--ok-label=Add'));
  refused.answer({ code: 255, stderr: '--ok-label is not supported for this dialog\n' });
  const plain = await nextCall();
  assert.deepStrictEqual(plain.argv, refused.argv.filter((a) => a !== '--ok-label=Add'));
  plain.answer({ code: 0, stdout: `${music}\n` });
  assert.deepStrictEqual(await within(shown, 20000, 'the chooser'), { canceled: false, filePaths: [music] });

  const later = dialog.showOpenDialog(w, FOLDERS);
  const next = await nextCall();
  assert.ok(!next.argv.some((a) => a.startsWith('--ok-label')));
  next.answer({ code: 1 });
  await within(later, 20000, 'a later chooser');
  w.destroy();
});
