'use strict';
// A real keyboard and mouse for tests on a private X server: key and button presses made by the server's XTEST
// extension reach the focused window exactly as a user's would, browser shortcuts included (input sent over the
// DevTools protocol goes to the page only). Speaks the X protocol over the runtime's own X client
// (electron/x11.js), so it needs no X library or tool.

const x11 = require('../electron/x11');

const KEYSYMS = {
  F5: 0xffc2, Return: 0xff0d, Escape: 0xff1b, Down: 0xff54, Control: 0xffe3, Shift: 0xffe1, Alt: 0xffe9, ArrowLeft: 0xff51, ArrowRight: 0xff53, r: 0x72,
  BrowserBack: 0x1008ff26, BrowserForward: 0x1008ff27, BrowserRefresh: 0x1008ff73,
};
const KEY_PRESS = 2;
const KEY_RELEASE = 3;
const BUTTON_PRESS = 4;
const BUTTON_RELEASE = 5;
const MOTION = 6;

class XTest {
  constructor(x) {
    this.x = x;
    this.root = x.root;
    this.minKeycode = x.minKeycode;
    this.maxKeycode = x.maxKeycode;
  }

  // A round trip: every request written before it has been carried out once it returns. An X error on any request
  // of this client's fails it.
  sync() {
    return this.x.sync().then(() => {
      if (this.x.failure) throw this.x.failure;
      if (this.error) throw this.error;
    });
  }

  async init() {
    this.x.on('x-error', (e) => { this.error = this.error || e; });
    const ext = await this.x.queryExtension('XTEST');
    if (!ext) throw new Error('the X server has no XTEST extension');
    this.xtest = ext.major;
    const count = this.maxKeycode - this.minKeycode + 1;
    const m = Buffer.alloc(4);
    m[0] = this.minKeycode;
    m[1] = count;
    const map = await this.x.request(101, 0, m, true); // GetKeyboardMapping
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
    const b = Buffer.alloc(32);
    b[0] = type;
    b[1] = detail;
    b.writeUInt32LE(this.root, 8);
    b.writeInt16LE(x, 20);
    b.writeInt16LE(y, 22);
    return this.x.request(this.xtest, 2, b); // FakeInput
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
    this.x.close();
  }
}

// Connects to the display as the runtime does (a private Xvfb takes clients without authorisation).
function connect(display) {
  return x11.connect(display).then((x) => new XTest(x).init().catch((e) => {
    x.close();
    throw e;
  }));
}

module.exports = { connect };
