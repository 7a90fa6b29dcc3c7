'use strict';
// A real keyboard and mouse for tests on a private X server: key and button presses made by the server's XTEST
// extension reach the focused window exactly as a user's would, browser shortcuts included (input sent over the
// DevTools protocol goes to the page only). Speaks the X protocol itself over the display's local socket, so it
// needs no X library or tool.

const net = require('net');

const KEYSYMS = {
  F5: 0xffc2, Return: 0xff0d, Escape: 0xff1b, Down: 0xff54, Control: 0xffe3, Shift: 0xffe1, Alt: 0xffe9, ArrowLeft: 0xff51, ArrowRight: 0xff53, r: 0x72,
  BrowserBack: 0x1008ff26, BrowserForward: 0x1008ff27, BrowserRefresh: 0x1008ff73,
};
const KEY_PRESS = 2;
const KEY_RELEASE = 3;
const BUTTON_PRESS = 4;
const BUTTON_RELEASE = 5;
const MOTION = 6;

const pad4 = (n) => (4 - (n % 4)) % 4;

class XTest {
  constructor(socket, setup) {
    this.socket = socket;
    this.root = setup.root;
    this.minKeycode = setup.minKeycode;
    this.maxKeycode = setup.maxKeycode;
    this.seq = 0;
    this.pending = new Map();
    this.buf = Buffer.alloc(0);
    this.failure = null;
    socket.on('data', (d) => this.onData(d));
    const gone = (e) => {
      this.failure = e || new Error('the X server closed the connection');
      for (const p of this.pending.values()) p.reject(this.failure);
      this.pending.clear();
    };
    socket.on('error', gone);
    socket.on('close', () => gone());
  }

  onData(d) {
    this.buf = Buffer.concat([this.buf, d]);
    while (this.buf.length >= 32) {
      const kind = this.buf[0];
      const size = kind === 1 ? 32 + 4 * this.buf.readUInt32LE(4) : 32;
      if (this.buf.length < size) return;
      const msg = this.buf.subarray(0, size);
      this.buf = this.buf.subarray(size);
      const seq = msg.readUInt16LE(2);
      const p = this.pending.get(seq);
      if (kind === 0) {
        const e = new Error(`X error ${msg[1]} on request ${msg[10]}.${msg.readUInt16LE(8)}`);
        if (p) { this.pending.delete(seq); p.reject(e); } else this.failure = e;
      } else if (kind === 1 && p) {
        this.pending.delete(seq);
        p.resolve(msg);
      }
    }
  }

  // Writes one request; when it has a reply, resolves with it.
  request(bytes, reply) {
    if (this.failure) return Promise.reject(this.failure);
    this.seq = (this.seq + 1) & 0xffff;
    const seq = this.seq;
    this.socket.write(bytes);
    if (!reply) return Promise.resolve();
    return new Promise((resolve, reject) => this.pending.set(seq, { resolve, reject }));
  }

  // A round trip: every request written before it has been carried out once it returns.
  sync() {
    const b = Buffer.alloc(4);
    b[0] = 43; // GetInputFocus
    b.writeUInt16LE(1, 2);
    return this.request(b, true).then(() => {
      if (this.failure) throw this.failure;
    });
  }

  async init() {
    const name = Buffer.from('XTEST');
    const q = Buffer.alloc(8 + name.length + pad4(name.length));
    q[0] = 98; // QueryExtension
    q.writeUInt16LE(q.length / 4, 2);
    q.writeUInt16LE(name.length, 4);
    name.copy(q, 8);
    const ext = await this.request(q, true);
    if (!ext[8]) throw new Error('the X server has no XTEST extension');
    this.xtest = ext[9];
    const count = this.maxKeycode - this.minKeycode + 1;
    const m = Buffer.alloc(8);
    m[0] = 101; // GetKeyboardMapping
    m.writeUInt16LE(2, 2);
    m[4] = this.minKeycode;
    m[5] = count;
    const map = await this.request(m, true);
    const perCode = map[1];
    this.keycodes = new Map();
    // Which key gives a symbol, and whether with Shift (the second column of its row).
    this.typed = new Map();
    for (let i = 0; i < count; i++) {
      for (let j = 0; j < perCode; j++) {
        const sym = map.readUInt32LE(32 + 4 * (i * perCode + j));
        if (sym && !this.keycodes.has(sym)) this.keycodes.set(sym, this.minKeycode + i);
        if (sym && j < 2 && !this.typed.has(sym)) this.typed.set(sym, { code: this.minKeycode + i, shift: j === 1 });
      }
    }
    return this;
  }

  fake(type, detail, x = 0, y = 0) {
    const b = Buffer.alloc(36);
    b[0] = this.xtest;
    b[1] = 2; // FakeInput
    b.writeUInt16LE(9, 2);
    b[4] = type;
    b[5] = detail;
    b.writeUInt32LE(this.root, 12);
    b.writeInt16LE(x, 24);
    b.writeInt16LE(y, 26);
    return this.request(b, false);
  }

  keycode(name) {
    const sym = KEYSYMS[name];
    const code = sym === undefined ? undefined : this.keycodes.get(sym);
    if (code === undefined) throw new Error(`no key for ${name} on this X server`);
    return code;
  }

  // A chord as playwright names it ("Control+r", "Alt+ArrowLeft", "F5"): pressed in order, released in reverse.
  async press(chord) {
    const codes = chord.split('+').map((k) => this.keycode(k));
    for (const c of codes) this.fake(KEY_PRESS, c);
    for (const c of codes.slice().reverse()) this.fake(KEY_RELEASE, c);
    await this.sync();
  }

  // Types printable ASCII text key by key, with Shift where the keyboard needs it (their keysyms are their codes).
  async type(text) {
    const shift = this.keycode('Shift');
    for (const ch of text) {
      const key = this.typed.get(ch.codePointAt(0));
      if (!key || ch < ' ' || ch > '~') throw new Error(`no key types ${JSON.stringify(ch)} on this X server`);
      if (key.shift) this.fake(KEY_PRESS, shift);
      this.fake(KEY_PRESS, key.code);
      this.fake(KEY_RELEASE, key.code);
      if (key.shift) this.fake(KEY_RELEASE, shift);
    }
    await this.sync();
  }

  async moveTo(x, y) {
    this.fake(MOTION, 0, x, y);
    await this.sync();
  }

  // A mouse button by its X number (8: back, 9: forward on a Linux desktop).
  async click(button) {
    this.fake(BUTTON_PRESS, button);
    this.fake(BUTTON_RELEASE, button);
    await this.sync();
  }

  close() {
    this.socket.destroy();
  }
}

// Connects to the local display (":N"), without authorisation, as a private Xvfb allows.
function connect(display) {
  const m = /^:(\d+)(?:\.\d+)?$/.exec(display || '');
  if (!m) return Promise.reject(new Error(`not a local display: ${display}`));
  return new Promise((resolve, reject) => {
    const socket = net.connect(`/tmp/.X11-unix/X${m[1]}`);
    let buf = Buffer.alloc(0);
    const fail = (e) => { socket.destroy(); reject(e); };
    socket.once('error', fail);
    socket.on('connect', () => {
      const hello = Buffer.alloc(12);
      hello[0] = 0x6c; // little-endian
      hello.writeUInt16LE(11, 2);
      socket.write(hello);
    });
    const onSetup = (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length < 8) return;
      const size = 8 + 4 * buf.readUInt16LE(6);
      if (buf.length < size) return;
      socket.off('data', onSetup);
      socket.off('error', fail);
      if (buf[0] !== 1) {
        fail(new Error(`the X server refused the connection: ${buf.subarray(8, 8 + buf[1]).toString()}`));
        return;
      }
      const vendor = buf.readUInt16LE(24);
      const formats = buf[29];
      const screen = 8 + 32 + vendor + pad4(vendor) + 8 * formats;
      const x = new XTest(socket, { root: buf.readUInt32LE(screen), minKeycode: buf[34], maxKeycode: buf[35] });
      if (buf.length > size) x.onData(buf.subarray(size));
      x.init().then(resolve, fail);
    };
    socket.on('data', onSetup);
  });
}

module.exports = { connect };
