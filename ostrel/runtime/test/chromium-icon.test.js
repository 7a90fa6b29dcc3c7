'use strict';
// The window's icon on a display (a private Xvfb): every size its icon holds is in the X window's _NET_WM_ICON, as
// under Electron, where Chromium alone puts only its page's 16×16 favicon; Chromium's rewrite of the property on a
// title change is undone; setIcon replaces the icon; an icon that cannot be read leaves the window without one of its
// own and says so. The property is read by xprop, which prints it each time it changes (-spy), so every wait is on
// the X server's own events.
delete process.env.OSTREL_RUNTIME_TIER;
delete process.env.WAYLAND_DISPLAY;
const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('child_process');
const EventEmitter = require('events');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { within } = require('../testsupport/helpers');
const { displaySkip, electronOnDisplay, xWindowAt } = require('../testsupport/display');
const { png, dib, ico, picture } = require('../testsupport/images');

const APP_ICON = path.join(__dirname, '..', '..', '..', 'app', 'resources', 'icon.ico');
const skip = displaySkip('window icons', ['Xvfb', 'xwininfo', 'xprop']);

let display;
let electron;
let dir;

test.before(async () => {
  if (skip) return;
  display = await electronOnDisplay('icon');
  ({ electron } = display);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-icons-'));
});

test.after(async () => {
  if (skip) return;
  // A display that never came up has ended itself.
  if (display) await display.end();
  fs.rmSync(dir, { recursive: true, force: true });
});

const x = (program, args) => childProcess.execFileSync(program, args, { encoding: 'utf8', env: Object.assign({}, process.env, { DISPLAY: display.display }) });

function xWindowOf(win) {
  return xWindowAt(win.getBounds(), electron.__chromium.browserProcess().pid, Object.assign({}, process.env, { DISPLAY: display.display }));
}

// The images a _NET_WM_ICON value holds.
function images(words) {
  const out = [];
  for (let i = 0; i + 1 < words.length; i += 2 + words[i] * words[i + 1]) {
    out.push({ width: words[i], height: words[i + 1], pixels: words.slice(i + 2, i + 2 + words[i] * words[i + 1]) });
  }
  return out;
}
const sizesOf = (icon) => (icon ? icon.map((i) => `${i.width}x${i.height}`) : null);

// xprop watching a window's icon and name: each change the X server reports is a record, in order.
class Spy extends EventEmitter {
  constructor(xid) {
    super();
    this.records = [];
    this.child = childProcess.spawn('xprop', ['-spy', '-len', '16000000', '-id', xid, '-f', '_NET_WM_ICON', '32c', ' = $0+\n',
      '_NET_WM_ICON', '_NET_WM_NAME'], { env: Object.assign({}, process.env, { DISPLAY: display.display }), stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      out += d;
      let i;
      while ((i = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, i);
        out = out.slice(i + 1);
        const icon = /^_NET_WM_ICON\(CARDINAL\) = (.*)$/.exec(line);
        const name = /^_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$/.exec(line);
        if (icon) this.records.push({ icon: images(icon[1].split(', ').map(Number)) });
        else if (name) this.records.push({ name: name[1] });
        else if (/^_NET_WM_ICON:/.test(line)) this.records.push({ icon: [] });
        this.emit('record');
      }
    });
  }

  icon() {
    const r = [...this.records].reverse().find((rec) => rec.icon);
    return r ? r.icon : null;
  }

  // Waits until the records so far satisfy the condition, within the suite's bound.
  until(condition, what) {
    return within(new Promise((resolve) => {
      const check = () => {
        if (!condition(this)) return;
        this.off('record', check);
        resolve();
      };
      this.on('record', check);
      check();
    }), 15000, what).catch((e) => {
      throw new Error(`${e.message}; the window's icon is ${JSON.stringify(sizesOf(this.icon()))}`);
    });
  }

  stop() { this.child.kill(); }
}

const PAGE = 'data:text/html,<!doctype html><title>Icon</title><body>';

async function openWindow(options) {
  const w = new electron.BrowserWindow(Object.assign({ width: 300, height: 200 }, options));
  await w.loadURL(PAGE);
  return { w, spy: new Spy(xWindowOf(w)) };
}

test('a window shows its icon at every size the file holds, with the file\'s pixels', { skip }, async () => {
  // The program's own icon: PNG entries of 16, 32, 48 and 256.
  let { w, spy } = await openWindow({ x: 20, y: 30, icon: APP_ICON });
  try {
    await spy.until((s) => String(sizesOf(s.icon())) === '16x16,32x32,48x48,256x256', 'the app icon\'s four sizes');
  } finally {
    spy.stop();
    w.destroy();
  }
  // An icon of bitmap and PNG entries whose pixels are known.
  const p16 = picture(16, 16);
  const p24 = picture(24, 24, { seed: 7, opaque: true });
  const p32 = picture(32, 32, { seed: 3 });
  const file = path.join(dir, 'known.ico');
  fs.writeFileSync(file, ico([{ width: 32, height: 32, data: png(32, 32, p32) }, { width: 16, height: 16, data: dib(16, 16, p16) },
    { width: 24, height: 24, data: dib(24, 24, p24, { bits: 24 }) }]));
  ({ w, spy } = await openWindow({ x: 40, y: 50, icon: file }));
  try {
    await spy.until((s) => String(sizesOf(s.icon())) === '16x16,24x24,32x32', 'the three sizes');
    assert.deepStrictEqual(spy.icon().map((i) => i.pixels), [p16, p24, p32]);
  } finally {
    spy.stop();
    w.destroy();
  }
  // The window's watch ends with it, and with the last one the runtime's X connection.
  assert.deepStrictEqual(electron.__chromium.windowIcons(), { watched: [], connected: false });
});

test('Chromium\'s rewrite of the icon on a title change is undone', { skip }, async () => {
  const { w, spy } = await openWindow({ x: 60, y: 70, icon: APP_ICON });
  const ours = '16x16,32x32,48x48,256x256';
  try {
    await spy.until((s) => String(sizesOf(s.icon())) === ours, 'the icon');
    for (const title of ['Renamed', 'Renamed again']) {
      const from = spy.records.length;
      // The page's title is the app window's; Chromium writes its favicon again with it.
      await w.webContents.executeJavaScript(`document.title = ${JSON.stringify(title)}`);
      await spy.until((s) => {
        const since = s.records.slice(from);
        return since.some((r) => r.name === title) && since.some((r) => r.icon) && String(sizesOf(s.icon())) === ours;
      }, `the icon after the title ${title}`);
    }
  } finally {
    spy.stop();
    w.destroy();
  }
});

test('setIcon replaces the window\'s icon, from a file or an image', { skip }, async () => {
  const { w, spy } = await openWindow({ x: 80, y: 90, icon: APP_ICON });
  try {
    await spy.until((s) => (s.icon() || []).length === 4, 'the first icon');
    const p64 = picture(64, 64, { seed: 11 });
    const file = path.join(dir, 'other.png');
    fs.writeFileSync(file, png(64, 64, p64, { colour: 'rgb' }));
    w.setIcon(file);
    await spy.until((s) => String(sizesOf(s.icon())) === '64x64', 'the PNG file\'s icon');
    assert.deepStrictEqual(spy.icon()[0].pixels, p64.map((p) => (p | 0xff000000) >>> 0));
    // A NativeImage as the runtime makes them: a piece of the page.
    w.setIcon(await w.capturePage({ x: 0, y: 0, width: 40, height: 30 }));
    await spy.until((s) => String(sizesOf(s.icon())) === '40x30', 'the image\'s icon');
  } finally {
    spy.stop();
    w.destroy();
  }
});

test('an icon that cannot be read leaves the window without one of its own, says so once, and the window opens', { skip }, async () => {
  const said = [];
  const write = process.stderr.write;
  process.stderr.write = function (chunk, ...rest) {
    said.push(String(chunk));
    return write.call(this, chunk, ...rest);
  };
  const garbage = path.join(dir, 'garbage.ico');
  fs.writeFileSync(garbage, Buffer.from([0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0xff, 0xff, 0, 0, 22, 0, 0, 0]));
  try {
    const cases = [
      { name: 'a truncated ICO', icon: garbage, said: /the icon .*garbage\.ico, image 1 of 1, is truncated/ },
      { name: 'a folder', icon: dir, said: /the icon .* is not a regular file; the window has no icon of its own/ },
      { name: 'no file', icon: path.join(dir, 'none.ico'), said: /cannot be opened \(ENOENT\)/ },
    ];
    for (const [i, c] of cases.entries()) {
      said.length = 0;
      const { w, spy } = await openWindow({ x: 100 + 10 * i, y: 110, icon: c.icon });
      try {
        const lines = said.join('').split('\n').filter((l) => /icon/.test(l));
        assert.strictEqual(lines.length, 1, `${c.name}: ${JSON.stringify(lines)}`);
        assert.match(lines[0], c.said, c.name);
        assert.strictEqual(w.webContents.getURL(), PAGE, c.name);
        // Chromium's own icon, the page's favicon, is all there is.
        await spy.until((s) => s.icon() !== null, 'the icon read');
        assert.ok(spy.icon().every((im) => im.width === 16), `${c.name}: ${JSON.stringify(sizesOf(spy.icon()))}`);
        assert.deepStrictEqual(electron.__chromium.windowIcons().watched, [], c.name);
      } finally {
        spy.stop();
        w.destroy();
      }
    }
    // setIcon with what cannot be read keeps the icon the window has, as Electron's empty image does.
    const { w, spy } = await openWindow({ x: 130, y: 140, icon: APP_ICON });
    try {
      await spy.until((s) => (s.icon() || []).length === 4, 'the icon');
      said.length = 0;
      w.setIcon(garbage);
      assert.match(said.join(''), /garbage\.ico, image 1 of 1, is truncated/);
      const from = spy.records.length;
      await w.webContents.executeJavaScript('document.title = "Still"');
      await spy.until((s) => s.records.slice(from).some((r) => r.name === 'Still') && s.records.slice(from).some((r) => r.icon) &&
        (s.icon() || []).length === 4, 'the icon kept');
    } finally {
      spy.stop();
      w.destroy();
    }
  } finally {
    process.stderr.write = write;
  }
});

test('Chromium\'s client leader, small, unmapped and at the first window\'s place, is never taken for a window', { skip }, async () => {
  const { loadIcon } = require('../electron/icon');
  const { makeWindowIcons } = require('../electron/wmicon');
  const w = new electron.BrowserWindow({ x: 700, y: 500, width: 300, height: 200 });
  await w.loadURL(PAGE);
  const pid = electron.__chromium.browserProcess().pid;
  const real = xWindowOf(w);
  // The leader: the browser's window of 10×10 that is never mapped.
  let leader = null;
  for (const m of x('xwininfo', ['-root', '-children']).matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    if (!x('xprop', ['-id', m[1], '_NET_WM_PID']).includes(`= ${pid}`)) continue;
    const info = x('xwininfo', ['-id', m[1]]);
    if (/Map State: IsUnMapped/.test(info)) {
      const at = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
      leader = { x: at('Absolute upper-left X'), y: at('Absolute upper-left Y') };
    }
  }
  assert.ok(leader, 'the browser has a client leader');
  // A watch looking for a window of this size where the leader stands, as for a window still on its way there: the
  // leader is far closer than the real window, and must still not be taken.
  const icons = makeWindowIcons({ display: () => display.display, pid: () => pid });
  const spy = new Spy(real);
  try {
    const watch = icons.attach(() => ({ x: leader.x, y: leader.y, width: 300, height: 200 }));
    watch.setIcon(loadIcon(APP_ICON));
    await spy.until((s) => String(sizesOf(s.icon())) === '16x16,32x32,48x48,256x256', 'the icon on the window itself');
    assert.deepStrictEqual(icons.state().watched, [Number(real)]);
    watch.stop();
  } finally {
    spy.stop();
    icons.close();
    w.destroy();
  }
});
