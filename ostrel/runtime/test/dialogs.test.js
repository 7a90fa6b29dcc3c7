'use strict';
// Dialogs on the recording tier, with stand-ins for the chooser's Python ($OSTREL_PYTHON) and for zenity (first on
// PATH): each call of one connects to this test, hands over its name and arguments and blocks until the test answers
// it with an exit status and output.
process.env.OSTREL_RUNTIME_TIER = 'record';
const test = require('node:test');
const assert = require('node:assert');
const EventEmitter = require('node:events');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const electron = require('../electron');
const { chooserSize, chooserPlace } = require('../electron/dialogs');
const { windowHost } = require('../electron/launch');
const { eventOf, within } = require('../testsupport/helpers');

const { app, BrowserWindow, dialog } = electron;
app.on('window-all-closed', () => {});

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-dialogs-'));
const home = path.join(root, 'home');
const music = path.join(home, 'Music');
fs.mkdirSync(music, { recursive: true });
fs.writeFileSync(path.join(music, 'a.flac'), '');
fs.mkdirSync(path.join(root, 'bin'));
const standIn = `#!${process.execPath}
const c = require('net').connect(Number(process.env.FAKE_DIALOG_PORT), '127.0.0.1');
let answer = '';
const prog = require('path').basename(process.argv[1]);
c.on('connect', () => c.write(JSON.stringify({ prog, argv: process.argv.slice(2) }) + '\\n'));
c.on('data', (d) => { answer += d; });
c.on('end', () => {
  const a = JSON.parse(answer);
  process.stdout.write(a.stdout || '');
  process.stderr.write(a.stderr || '');
  process.exitCode = a.code;
});
c.on('error', () => process.exit(99));
`;
fs.writeFileSync(path.join(root, 'bin', 'zenity'), standIn, { mode: 0o755 });
const PYTHON = path.join(root, 'bin', 'chooser-python');
fs.writeFileSync(PYTHON, standIn, { mode: 0o755 });
const CHOOSER = path.join(__dirname, '..', 'electron', 'chooser.py');

// Calls of the stand-ins, in the order they came; each `answer({ code, stdout, stderr })` lets that one end.
const calls = [];
const arrivals = new EventEmitter();
const server = net.createServer((conn) => {
  let buf = '';
  conn.setEncoding('utf8');
  conn.on('data', (d) => {
    buf += d;
    if (!buf.endsWith('\n')) return;
    const call = Object.assign(JSON.parse(buf), { answer: (a) => conn.end(JSON.stringify(a)) });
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
  process.env.FAKE_DIALOG_PORT = String(server.address().port);
  process.env.PATH = `${path.join(root, 'bin')}:${process.env.PATH}`;
  process.env.OSTREL_PYTHON = PYTHON;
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
// Answers of our chooser: the paths taken, or none.
const chose = (paths) => ({ code: 0, stdout: `${JSON.stringify({ canceled: false, paths })}\n` });
const CANCELED = { code: 0, stdout: '{"canceled":true,"paths":[]}\n' };

test('our chooser opens in its start folder with its button, sized and placed over its window within the screen', async () => {
  // The recording tier's one screen is 1920×1080; the window is centred on it, at 760,220.
  const w = new BrowserWindow({ width: 400, height: 640 });
  const a = path.join(music, 'a.flac');
  const cases = [
    { name: 'folders, no start folder: the home folder', show: () => dialog.showOpenDialog(w, FOLDERS),
      argv: ['--open', '--directory', '--multiple', '--title=Select upload folders', '--button=Add', `--start=${home}`],
      answer: chose([music, home]), want: { canceled: false, filePaths: [music, home] } },
    { name: 'a file from its folder', show: () => dialog.showOpenDialog(w, { defaultPath: music }),
      argv: ['--open', `--start=${music}`], answer: chose([a]), want: { canceled: false, filePaths: [a] } },
    { name: 'canceled', show: () => dialog.showOpenDialog(w, { defaultPath: a, properties: ['openFile'] }),
      argv: ['--open', `--start=${a}`], answer: CANCELED, want: { canceled: true, filePaths: [] } },
    { name: 'a place to save, named relative to the working folder', show: () => dialog.showSaveDialog(w, { defaultPath: 'list.m3u', buttonLabel: 'Keep' }),
      argv: ['--save', '--button=Keep', `--start=${path.resolve('list.m3u')}`], answer: chose([path.join(music, 'list.m3u')]),
      want: { canceled: false, filePath: path.join(music, 'list.m3u') } },
    { name: 'no place to save', show: () => dialog.showSaveDialog(w, {}), argv: ['--save', `--start=${home}`], answer: CANCELED,
      want: { canceled: true, filePath: undefined } },
  ];
  for (const c of cases) {
    const shown = c.show();
    const call = await nextCall();
    assert.strictEqual(call.prog, 'chooser-python', c.name);
    assert.deepStrictEqual(call.argv, [CHOOSER, ...c.argv, '--width=1000', '--height=700', '--x=460', '--y=190',
      `--wm-instance=${windowHost(app.getName())}`, `--wm-class=${app.getName()}`,
      `--parent-pid=${process.pid}`, '--parent-bounds=760,220,400,640'], c.name);
    call.answer(c.answer);
    assert.deepStrictEqual(await within(shown, 20000, c.name), c.want, c.name);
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

test('the chooser is centred over its window and kept inside the work area', () => {
  const work = { x: 1920, y: 24, width: 1280, height: 776 };
  const size = { width: 1000, height: 620 };
  const cases = [
    { name: 'a window in the middle', over: { x: 2360, y: 92, width: 400, height: 640 }, want: { x: 2060, y: 102 } },
    { name: 'no window: the work area', over: null, want: { x: 2060, y: 102 } },
    { name: 'a window at the left edge', over: { x: 1920, y: 24, width: 400, height: 640 }, want: { x: 1920, y: 34 } },
    { name: 'a window off the bottom right', over: { x: 3000, y: 700, width: 400, height: 640 }, want: { x: 2200, y: 180 } },
  ];
  for (const c of cases) assert.deepStrictEqual(chooserPlace(size, work, c.over), c.want, c.name);
});

test('a window has one dialog at a time: another asked for meanwhile is answered as dismissed', async () => {
  const w = new BrowserWindow();
  const other = new BrowserWindow();
  const first = dialog.showOpenDialog(w, FOLDERS);
  const call = await nextCall();
  // Answered without a chooser of its own while the first one is open.
  assert.deepStrictEqual(await within(dialog.showOpenDialog(w, FOLDERS), 20000, 'the second chooser'), { canceled: true, filePaths: [] });
  assert.deepStrictEqual(await within(dialog.showSaveDialog(w, {}), 20000, 'a save dialog'), { canceled: true, filePath: undefined });
  assert.deepStrictEqual(await within(dialog.showMessageBox(w, { buttons: ['Quit', 'Cancel'], message: 'm' }), 20000, 'a message box'),
    { response: 1, checkboxChecked: false });
  // Another window's dialog is its own.
  const beside = dialog.showOpenDialog(other, FOLDERS);
  (await nextCall()).answer(CANCELED);
  assert.deepStrictEqual(await within(beside, 20000, 'the other window\'s chooser'), { canceled: true, filePaths: [] });

  call.answer(chose(['/m/a', '/m/b']));
  assert.deepStrictEqual(await within(first, 20000, 'the first chooser'), { canceled: false, filePaths: ['/m/a', '/m/b'] });
  // Once it is closed the window may open one again.
  const again = dialog.showOpenDialog(w, FOLDERS);
  (await nextCall()).answer(chose(['/m/c']));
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
  (await nextCall()).answer(chose([music]));
  assert.deepStrictEqual(await within(w.webContents.executeJavaScript('window.first'), 20000, 'the page\'s first chooser'),
    { canceled: false, filePaths: [music] });
  assert.strictEqual(calls.length, taken);
  w.destroy();
});

test('a chooser that cannot be shown, or fails, is a rejection that says why, and the window may ask again', async () => {
  const w = new BrowserWindow();
  const cases = [
    { name: 'no display', answer: { code: 4, stderr: 'chooser: no display can be opened\n' }, error: /dialogs need a display, and none can be opened: chooser: no display/ },
    { name: 'a failure', answer: { code: 1, stderr: 'Traceback\nValueError: bad\n' }, error: /the file chooser failed \(status 1\): ValueError: bad/ },
    { name: 'no answer', answer: { code: 0, stdout: 'Bail out!\n' }, error: /the file chooser failed \(status 0\)/ },
  ];
  for (const c of cases) {
    const shown = dialog.showOpenDialog(w, FOLDERS);
    const call = await nextCall();
    assert.strictEqual(call.prog, 'chooser-python', c.name);
    call.answer(c.answer);
    await assert.rejects(within(shown, 20000, c.name), c.error, c.name);
  }
  w.destroy();
});

// The real chooser tells its caller when GTK 3 cannot be loaded or no display can be opened, before it shows anything.
test('the chooser says so when it has no GTK 3 or no display', { skip: !fs.existsSync('/usr/bin/python3') && 'no /usr/bin/python3' }, () => {
  const gtk = childProcess.spawnSync('/usr/bin/python3', ['-c', 'import gi; gi.require_version("Gtk", "3.0")']).status === 0;
  const cases = [
    // Without its site packages this Python sees no python3-gi.
    { name: 'no python3-gi', python: ['-S'], env: {}, status: 3, said: /GTK 3 for Python cannot be loaded/ },
    { name: 'no display', python: [], env: { DISPLAY: '', WAYLAND_DISPLAY: '' }, status: 4, said: /no display/, skip: !gtk },
  ];
  for (const c of cases.filter((k) => !k.skip)) {
    const r = childProcess.spawnSync('/usr/bin/python3', [...c.python, CHOOSER, '--open', '--directory'],
      { env: { ...process.env, ...c.env }, encoding: 'utf8', timeout: 20000 });
    assert.strictEqual(r.status, c.status, `${c.name}: ${r.stderr}`);
    assert.match(r.stderr, c.said, c.name);
    assert.strictEqual(r.stdout, '', c.name);
  }
});

// Last: once no Python here has shown our chooser, zenity's is shown, and once zenity has refused a button label,
// later choosers go without one.
test('without GTK 3 for Python the chooser is zenity\'s, with its button where zenity takes one', async () => {
  const said = [];
  const write = process.stderr.write;
  process.stderr.write = function (chunk, ...rest) {
    said.push(String(chunk));
    return write.call(this, chunk, ...rest);
  };
  try {
    const w = new BrowserWindow();
    const shown = dialog.showOpenDialog(w, FOLDERS);
    const tried = await nextCall();
    assert.strictEqual(tried.prog, 'chooser-python');
    tried.answer({ code: 3, stderr: 'chooser: GTK 3 for Python cannot be loaded (No module named \'gi\')\n' });
    const refused = await nextCall();
    assert.strictEqual(refused.prog, 'zenity');
    assert.deepStrictEqual(refused.argv, ['--file-selection', '--directory', '--multiple', '--separator=\n',
      '--title=Select upload folders', `--filename=${home}/`, '--width=1000', '--height=700', '--ok-label=Add']);
    refused.answer({ code: 255, stderr: '--ok-label is not supported for this dialog\n' });
    const plain = await nextCall();
    assert.deepStrictEqual(plain.argv, refused.argv.filter((a) => a !== '--ok-label=Add'));
    plain.answer({ code: 0, stdout: `${music}\n` });
    assert.deepStrictEqual(await within(shown, 20000, 'the chooser'), { canceled: false, filePaths: [music] });
    assert.deepStrictEqual(said.filter((l) => /no GTK 3 for Python/.test(l)).length, 1, said.join(''));
    assert.match(said.join(''), /cannot be loaded \(No module named 'gi'\)/);

    // Zenity's from now on, without its button label, and nothing more is said.
    const cases = [
      { name: 'a start folder', options: { ...FOLDERS, defaultPath: music }, filename: `${music}/` },
      { name: 'a start file', options: { defaultPath: path.join(music, 'a.flac') }, filename: path.join(music, 'a.flac') },
    ];
    for (const c of cases) {
      const later = dialog.showOpenDialog(w, c.options);
      const next = await nextCall();
      assert.strictEqual(next.prog, 'zenity', c.name);
      assert.deepStrictEqual(next.argv.filter((a) => a.startsWith('--filename=')), [`--filename=${c.filename}`], c.name);
      assert.ok(!next.argv.some((a) => a.startsWith('--ok-label')), c.name);
      next.answer({ code: 1 });
      assert.deepStrictEqual(await within(later, 20000, c.name), { canceled: true, filePaths: [] }, c.name);
    }
    assert.strictEqual(said.filter((l) => /no GTK 3 for Python/.test(l)).length, 1);
    w.destroy();
  } finally {
    process.stderr.write = write;
  }
});
