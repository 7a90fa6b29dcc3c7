'use strict';
// Our file chooser for real: GTK's, over a Chromium window on a private 1280×800 display, driven by the X server's
// own test input (keys typed and a button clicked as a user would). GTK's settings stay in memory.
delete process.env.OSTREL_RUNTIME_TIER;
delete process.env.OSTREL_PYTHON;
delete process.env.WAYLAND_DISPLAY;
const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('node:child_process');
const EventEmitter = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { eventOf, within } = require('../testsupport/helpers');
const { displaySkip, electronOnDisplay } = require('../testsupport/display');
const xtest = require('../testsupport/xtest');
const { chooserEvents } = require('../electron/dialogs');
const { windowHost } = require('../electron/launch');

const CHOOSER = path.join(__dirname, '..', 'electron', 'chooser.py');
const PYTHON = '/usr/bin/python3';
const gtk = fs.existsSync(PYTHON) && childProcess.spawnSync(PYTHON,
  ['-c', 'import gi; gi.require_version("Gtk", "3.0"); from gi.repository import GLib']).status === 0;
const skip = displaySkip('file choosers', ['Xvfb', 'xwininfo', 'xprop']) ||
  (!gtk && 'GTK 3 for Python is not installed (scripts/setup installs python3-gi and gir1.2-gtk-3.0): our chooser is not tested');

const FOLDERS = { title: 'Select upload folders', buttonLabel: 'Add', properties: ['openDirectory', 'multiSelections'] };
const SCREEN = { x: 0, y: 0, width: 1280, height: 800 };

let root;
let home;
let music;
let display;
let electron;
let keys;
let win;

test.before(async () => {
  if (skip) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-chooser-'));
  home = path.join(root, 'home');
  music = path.join(home, 'Music');
  fs.mkdirSync(music, { recursive: true });
  fs.mkdirSync(path.join(home, 'Empty'));
  fs.writeFileSync(path.join(music, 'a.flac'), '');
  process.env.GSETTINGS_BACKEND = 'memory';
  process.env.NO_AT_BRIDGE = '1';
  display = await electronOnDisplay('chooser', '1280x800x24');
  ({ electron } = display);
  electron.app.setPath('home', home);
  keys = await within(xtest.connect(display.display), 10000, 'the X server\'s test input');
  win = new electron.BrowserWindow({ width: 400, height: 640, title: 'Chooser' });
  await win.loadURL('data:text/html,<title>Chooser</title>');
});

test.after(async () => {
  if (skip) return;
  if (keys) keys.close();
  if (win) win.destroy();
  // A display that never came up has ended itself.
  if (display) await display.end();
  fs.rmSync(root, { recursive: true, force: true });
});

// The window's place and size as the X server has it, and the properties the window manager reads.
function xWindow(id) {
  const info = childProcess.execFileSync('xwininfo', ['-id', String(id)], { encoding: 'utf8', env: { ...process.env, DISPLAY: display.display } });
  const n = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  const props = childProcess.execFileSync('xprop', ['-id', String(id), 'WM_CLASS', '_NET_WM_STATE', 'WM_TRANSIENT_FOR'],
    { encoding: 'utf8', env: { ...process.env, DISPLAY: display.display } });
  const cls = /WM_CLASS\(STRING\) = "(.*)", "(.*)"/.exec(props);
  const state = /_NET_WM_STATE\(ATOM\) = (.*)/.exec(props);
  const transient = /WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)/.exec(props);
  return {
    bounds: { x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height') },
    class: cls ? [cls[1], cls[2]] : null,
    state: state ? state[1].split(', ') : [],
    transientFor: transient ? Number(transient[1]) : null,
  };
}

// The X window of the browser's window with that title.
function browserWindowId(title) {
  const out = childProcess.execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8', env: { ...process.env, DISPLAY: display.display } });
  const found = [...out.matchAll(/^\s+(0x[0-9a-f]+) "(.*)":/gm)].filter((m) => m[2] === title);
  assert.strictEqual(found.length, 1, out);
  return Number(found[0][1]);
}

const inside = (b, area) => b.x >= area.x && b.y >= area.y && b.x + b.width <= area.x + area.width &&
  b.y + b.height <= area.y + area.height;

// Opens a chooser for the window and gives what it showed once it is on the screen, with its answer to come.
async function open(show) {
  const shown = eventOf(chooserEvents, 'shown', 30000);
  const answer = show();
  answer.catch(() => {});
  const [info] = await shown;
  return { info, answer };
}

// The chooser's answer. When none comes, the failure says what the display shows instead: which window has the
// keyboard, where the chooser stands against what it reported, and a picture of the screen.
async function answerOf(answer, info) {
  try {
    return await within(answer, 20000, 'the answer');
  } catch (e) {
    const env = { ...process.env, DISPLAY: display.display };
    const said = [];
    try {
      const focus = await keys.x.request(43, 0, Buffer.alloc(0), true); // GetInputFocus
      said.push(`the keyboard's window 0x${focus.readUInt32LE(8).toString(16)}, the chooser's 0x${Number(info.window).toString(16)}`);
      said.push(`the chooser stands at ${JSON.stringify(xWindow(info.window).bounds)}, reported ${JSON.stringify(info)}`);
      const picture = path.join(os.tmpdir(), `ostrel-chooser-${process.pid}-${Date.now()}.png`);
      childProcess.execFileSync(PYTHON, ['-c', 'import sys, gi; gi.require_version("Gdk", "3.0"); from gi.repository import Gdk; '
        + 'w = Gdk.get_default_root_window(); Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], "png", [], [])',
      picture], { env });
      said.push(`the screen is in ${picture}`);
    } catch (err) {
      said.push(`(and the display could not be read: ${err.message})`);
    }
    e.message += `; ${said.join('; ')}`;
    throw e;
  }
}

// Types into the chooser (a path starting with "/" opens its location entry) and clicks its accept button.
async function typeAndAccept(info, text) {
  const b = info.button;
  await keys.moveTo(b.x + Math.floor(b.width / 2), b.y + Math.floor(b.height / 2));
  await keys.type(text);
  await keys.click(1);
}

test('the folder chooser opens in the home folder with the page\'s button, within the screen over its window, and takes a typed folder', { skip }, async () => {
  const { info, answer } = await open(() => electron.dialog.showOpenDialog(win, FOLDERS));
  assert.strictEqual(info.folder, home);
  assert.strictEqual(info.button.label, 'Add');
  assert.strictEqual(info.button.sensitive, true);
  const x = xWindow(info.window);
  assert.ok(inside(x.bounds, SCREEN), JSON.stringify(x.bounds));
  assert.ok(inside(info.button, x.bounds), JSON.stringify(info.button));
  // Over its window, modal and transient for it, and of the app's class, as the app's windows are.
  assert.ok(inside(win.getBounds(), { x: x.bounds.x, y: 0, width: x.bounds.width, height: 800 }), JSON.stringify([win.getBounds(), x.bounds]));
  assert.deepStrictEqual(x.class, [windowHost(electron.app.getName()), electron.app.getName()]);
  assert.deepStrictEqual(x.state, ['_NET_WM_STATE_MODAL']);
  assert.strictEqual(x.transientFor, browserWindowId('Chooser'));

  await typeAndAccept(info, music);
  assert.deepStrictEqual(await answerOf(answer, info), { canceled: false, filePaths: [music] });
});

test('a file chooser with nothing chosen has its button off until a path is typed', { skip }, async () => {
  const a = path.join(music, 'a.flac');
  const { info, answer } = await open(() => electron.dialog.showOpenDialog(win, { defaultPath: path.join(home, 'Empty'), buttonLabel: 'Take' }));
  assert.strictEqual(info.folder, path.join(home, 'Empty'));
  assert.deepStrictEqual([info.button.label, info.button.sensitive], ['Take', false]);
  // A click on a button that stays off would leave the chooser open, and the wait would fail.
  await typeAndAccept(info, a);
  assert.deepStrictEqual(await answerOf(answer, info), { canceled: false, filePaths: [a] });
});

test('a chooser closed with Escape is canceled; while it is open another dialog for the window is dismissed', { skip }, async () => {
  const { info, answer } = await open(() => electron.dialog.showOpenDialog(win, FOLDERS));
  assert.deepStrictEqual(await within(electron.dialog.showOpenDialog(win, FOLDERS), 10000, 'the second chooser'), { canceled: true, filePaths: [] });
  await keys.moveTo(info.button.x, info.button.y);
  await keys.press('Escape');
  assert.deepStrictEqual(await answerOf(answer, info), { canceled: true, filePaths: [] });
});

// Runs the chooser itself with the given shell command line ("$0": the Python, "$1": the chooser, "$2": the home
// folder), its standard input as given; gives its lines as they come (events named by each line's first key), all
// of them, and its end.
function runChooser(script, stdin) {
  const child = childProcess.spawn('/bin/sh', ['-c', script, PYTHON, CHOOSER, home], { stdio: [stdin, 'pipe', 'ignore'] });
  const ended = new Promise((resolve) => child.once('close', resolve));
  const lines = [];
  const said = new EventEmitter();
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    out += d;
    let i;
    while ((i = out.indexOf('\n')) >= 0) {
      const line = JSON.parse(out.slice(0, i));
      out = out.slice(i + 1);
      lines.push(line);
      said.emit(Object.keys(line)[0], line);
    }
  });
  return { child, said, lines, ended, stop: async () => { child.kill(); await ended; } };
}

// No path an app is given can name it (its paths are text): the chooser opens in such a folder only when started
// there by bytes, here through a shell.
test('a folder whose name is not UTF-8 is refused and the chooser stays open', { skip }, async () => {
  fs.mkdirSync(Buffer.concat([Buffer.from(`${home}/bad`), Buffer.from([0xff])]));
  const c = runChooser('exec "$0" "$1" --open --directory --button=Add --width=800 --height=600 ' +
    '--start="$(printf "%s/bad\\377" "$2")"', 'ignore');
  try {
    const [{ shown }] = await eventOf(c.said, 'shown', 30000);
    await keys.moveTo(shown.button.x + 5, shown.button.y + 5);
    const refusedNow = eventOf(c.said, 'refused', 20000);
    await keys.click(1);
    const [{ refused }] = await refusedNow;
    assert.deepStrictEqual(refused, [`${home}/bad\ufffd`]);
    // The message closes, and the chooser is still there to be canceled.
    await keys.press('Return');
    await keys.press('Escape');
    assert.strictEqual(await within(c.ended, 20000, 'the chooser ending'), 0);
    assert.deepStrictEqual(c.lines, [c.lines[0], { refused }, { canceled: true, paths: [] }]);
  } finally {
    await c.stop();
  }
});

test('the chooser goes away when its caller does (its standard input closes)', { skip }, async () => {
  const c = runChooser('exec "$0" "$1" --open --directory', 'pipe');
  try {
    await eventOf(c.said, 'shown', 30000);
    c.child.stdin.end();
    assert.strictEqual(await within(c.ended, 20000, 'the chooser ending'), 0);
    assert.deepStrictEqual(c.lines.map((l) => Object.keys(l)[0]), ['shown']);
  } finally {
    await c.stop();
  }
});
