'use strict';
// The window icon's decoding (electron/icon.js): PNG images and ICO files of PNG and bitmap entries become the
// images _NET_WM_ICON carries, and whatever is not such a file is refused with a reason; and the X client's reading
// of DISPLAY and of the user's authority file (electron/x11.js).
const test = require('node:test');
const assert = require('node:assert');
const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { decodeIcon, loadIcon, netWmIcon, MAX_FILE } = require('../electron/icon');
const { parseDisplay, authFor } = require('../electron/x11');
const { png, dib, ico, picture } = require('../testsupport/images');

const APP_ICON = path.join(__dirname, '..', '..', '..', 'app', 'resources', 'icon.ico');

// What the pixels are once read from a file that has no alpha of its own, only a mask: opaque where they show.
const masked = (pixels) => pixels.map((p) => (p >>> 24 ? (p | 0xff000000) >>> 0 : 0));
const opaque = (pixels) => pixels.map((p) => (p | 0xff000000) >>> 0);
const sizes = (images) => images.map((i) => `${i.width}x${i.height}`);

test('icon files decode into their images, smallest first, with their pixels as ARGB', () => {
  const p16 = picture(16, 16);
  const p20 = picture(20, 12, { seed: 5 });
  const p32 = picture(32, 32, { seed: 9 });
  const p48 = picture(48, 48, { seed: 2 });
  const few = picture(8, 8, { seed: 1 }).map((p, i) => [0, 0xff112233, 0x80ff0000, 0xff00ff00][i % 4]);
  const cases = [
    { name: 'PNG, 8-bit RGBA', file: png(20, 12, p20), want: [[20, 12, p20]] },
    { name: 'PNG, 8-bit RGB', file: png(20, 12, p20, { colour: 'rgb' }), want: [[20, 12, opaque(p20)]] },
    { name: 'PNG, 8-bit palette with transparency', file: png(8, 8, few, { colour: 'palette' }), want: [[8, 8, few]] },
    { name: 'ICO of a 32-bit bitmap with alpha and mask', file: ico([{ width: 16, height: 16, data: dib(16, 16, p16) }]), want: [[16, 16, p16]] },
    {
      name: 'ICO of a 32-bit bitmap without alpha: the mask says what shows',
      file: ico([{ width: 16, height: 16, data: dib(16, 16, p16, { noAlpha: true }) }]),
      want: [[16, 16, masked(p16)]],
    },
    { name: 'ICO of a 24-bit bitmap with its mask', file: ico([{ width: 20, height: 12, data: dib(20, 12, p20, { bits: 24 }) }]), want: [[20, 12, masked(p20)]] },
    {
      name: 'ICO of PNG and bitmap entries, in any order',
      file: ico([{ width: 48, height: 48, data: png(48, 48, p48) }, { width: 16, height: 16, data: dib(16, 16, p16) },
        { width: 32, height: 32, data: png(32, 32, p32, { colour: 'rgb' }) }]),
      want: [[16, 16, p16], [32, 32, opaque(p32)], [48, 48, p48]],
    },
    {
      name: 'ICO with two images of one size: the one of more colours stands',
      file: ico([{ width: 16, height: 16, data: dib(16, 16, p16, { bits: 24 }) }, { width: 16, height: 16, data: dib(16, 16, p16) }]),
      want: [[16, 16, p16]],
    },
  ];
  for (const c of cases) {
    const images = decodeIcon(c.file);
    assert.deepStrictEqual(images.map((i) => [i.width, i.height, Array.from(i.pixels)]), c.want, c.name);
  }
});

test('what is not a whole icon file is refused, saying why', () => {
  const p16 = picture(16, 16);
  const good = png(16, 16, p16);
  const goodIco = ico([{ width: 16, height: 16, data: good }, { width: 16, height: 16, data: dib(16, 16, p16) }]);
  const cases = [
    { name: 'a PNG cut short', file: good.subarray(0, good.length - 20), error: /truncated/ },
    { name: 'a PNG cut in its header', file: good.subarray(0, 20), error: /truncated/ },
    { name: 'an ICO cut short', file: goodIco.subarray(0, goodIco.length - 100), error: /image 2 of 2, is truncated/ },
    { name: 'an ICO cut in its directory', file: goodIco.subarray(0, 12), error: /truncated \(in its directory\)/ },
    { name: 'a bitmap cut in its pixels', file: (() => { const d = dib(16, 16, p16, { bits: 24 }); return ico([{ width: 16, height: 16, data: d.subarray(0, 300) }]); })(), error: /truncated \(in its pixels\)/ },
    { name: 'a GIF: wrong magic', file: Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1'), error: /neither a PNG nor an ICO file \(wrong magic\)/ },
    { name: 'an empty file', file: Buffer.alloc(0), error: /wrong magic/ },
    { name: 'a cursor file', file: Buffer.from([0, 0, 2, 0, 1, 0]), error: /wrong magic/ },
    { name: 'a 16-bit PNG', file: png(4, 4, picture(4, 4), { colour: 'grey', depth: 16 }), error: /16-bit grey, which is not supported/ },
    { name: 'an interlaced PNG', file: png(4, 4, picture(4, 4), { interlace: 1 }), error: /interlaced, which is not supported/ },
    { name: 'a PNG larger than 256', file: png(300, 2, picture(300, 2)), error: /300x2; sides from 1 to 256/ },
    { name: 'a bitmap larger than 256', file: ico([{ width: 0, height: 0, data: dib(257, 1, picture(257, 1)) }]), error: /257x1; sides from 1 to 256/ },
    { name: 'an ICO of no images', file: Buffer.from([0, 0, 1, 0, 0, 0]), error: /holds no images/ },
    { name: 'an ICO of too many images', file: Buffer.from([0, 0, 1, 0, 200, 0]), error: /holds 200 images; at most 64/ },
    {
      name: 'a PNG whose data does not inflate',
      file: (() => { const b = Buffer.from(good); b.fill(0x55, 45, 60); return b; })(),
      error: /damaged/,
    },
  ];
  for (const c of cases) assert.throws(() => decodeIcon(c.file), c.error, c.name);
});

test('an icon is read only from a regular file of bounded size, or from an image', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-icon-'));
  try {
    const big = path.join(dir, 'big.png');
    fs.writeFileSync(big, '');
    fs.truncateSync(big, MAX_FILE + 1);
    const fifo = path.join(dir, 'fifo');
    childProcess.execFileSync('mkfifo', [fifo]);
    const cases = [
      { name: 'a folder', source: dir, error: /is not a regular file/ },
      { name: 'a pipe, which would block a reader', source: fifo, error: /is not a regular file/ },
      { name: 'a device', source: '/dev/zero', error: /is not a regular file/ },
      { name: 'a file over the bound', source: big, error: /at most 4194304 are taken/ },
      { name: 'no file', source: path.join(dir, 'none.ico'), error: /cannot be opened \(ENOENT\)/ },
      { name: 'an empty path', source: '', error: /empty path/ },
      { name: 'a number', source: 3, error: /neither a path nor a NativeImage/ },
      { name: 'an empty image', source: { toPNG: () => Buffer.alloc(0) }, error: /empty image/ },
    ];
    for (const c of cases) assert.throws(() => loadIcon(c.source), c.error, c.name);
    // The program's own icon: PNG entries of 16, 32, 48 and 256.
    assert.deepStrictEqual(sizes(loadIcon(APP_ICON)), ['16x16', '32x32', '48x48', '256x256']);
    const p = picture(24, 24);
    assert.deepStrictEqual(Array.from(loadIcon({ toPNG: () => png(24, 24, p) })[0].pixels), p);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('_NET_WM_ICON holds each image as its width, its height and its pixels', () => {
  const value = netWmIcon([{ width: 1, height: 2, pixels: [0xff010203, 0x80040506] }, { width: 1, height: 1, pixels: [0] }]);
  const words = [];
  for (let i = 0; i < value.length; i += 4) words.push(value.readUInt32LE(i));
  assert.deepStrictEqual(words, [1, 2, 0xff010203, 0x80040506, 1, 1, 0]);
});

test('DISPLAY names lead to the local socket, or to TCP for simple hosts; others are refused', () => {
  const cases = [
    { display: ':0', want: { number: '0', screen: 0, socket: '/tmp/.X11-unix/X0' } },
    { display: ':12.1', want: { number: '12', screen: 1, socket: '/tmp/.X11-unix/X12' } },
    { display: 'unix:3', want: { number: '3', screen: 0, socket: '/tmp/.X11-unix/X3' } },
    { display: 'localhost:10.0', want: { number: '10', screen: 0, host: 'localhost', port: 6010 } },
    { display: '192.168.1.5:1', want: { number: '1', screen: 0, host: '192.168.1.5', port: 6001 } },
  ];
  for (const c of cases) assert.deepStrictEqual(parseDisplay(c.display), c.want, c.display);
  for (const bad of ['', 'nonsense', 'far.example.org:0', '[::1]:0', 'host::0', ':x']) {
    assert.throws(() => parseDisplay(bad), /display/, bad);
  }
});

test('the cookie is the authority file\'s for this host and display, or none', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-xauth-'));
  try {
    const field = (b) => { const n = Buffer.alloc(2); n.writeUInt16BE(b.length); return Buffer.concat([n, b]); };
    const entry = (family, address, number, name, data) => {
      const f = Buffer.alloc(2);
      f.writeUInt16BE(family);
      return Buffer.concat([f, field(Buffer.from(address)), field(Buffer.from(number)), field(Buffer.from(name)), field(Buffer.from(data))]);
    };
    const host = os.hostname();
    const file = path.join(dir, 'auth');
    fs.writeFileSync(file, Buffer.concat([
      entry(256, 'some-other-host', '5', 'MIT-MAGIC-COOKIE-1', 'other-host'),
      entry(256, host, '4', 'XDM-AUTHORIZATION-1', 'other-kind'),
      entry(256, host, '5', 'MIT-MAGIC-COOKIE-1', 'local-five'),
      entry(0, Buffer.from([127, 0, 0, 1]), '6', 'MIT-MAGIC-COOKIE-1', 'inet-six'),
      entry(65535, '', '7', 'MIT-MAGIC-COOKIE-1', 'wild-seven'),
    ]));
    const env = { XAUTHORITY: file };
    const cookie = (display) => { const a = authFor(parseDisplay(display), env); return a && a.data.toString(); };
    assert.strictEqual(cookie(':5'), 'local-five');
    assert.strictEqual(cookie('unix:5.0'), 'local-five');
    assert.strictEqual(cookie('localhost:5'), 'local-five');
    assert.strictEqual(cookie('127.0.0.1:6'), 'inet-six');
    assert.strictEqual(cookie(':7'), 'wild-seven');
    assert.strictEqual(cookie(':4'), null, 'only MIT-MAGIC-COOKIE-1 is spoken');
    assert.strictEqual(cookie(':8'), null, 'no entry for the display');
    // Without XAUTHORITY the home folder's file is read.
    fs.copyFileSync(file, path.join(dir, '.Xauthority'));
    assert.strictEqual(authFor(parseDisplay(':5'), { HOME: dir }).data.toString(), 'local-five');
    assert.strictEqual(authFor(parseDisplay(':5'), { XAUTHORITY: path.join(dir, 'none') }), null);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
