'use strict';
// A small X11 client speaking the core protocol itself over the display's socket, with no X library: what the
// runtime needs of the X server (atoms, window properties and their events, the window tree and geometry) and the
// test helper's keyboard and mouse (testsupport/xtest.js) build on it. The connection is little-endian; requests
// longer than the core limit go as BIG-REQUESTS where the server has them.
//
// The display is found as libX11 finds it: DISPLAY ":N", ":N.S", "unix:N" (the local socket /tmp/.X11-unix/XN),
// or "host:N" over TCP (port 6000 + N) for localhost or an IPv4 address. Authorisation is MIT-MAGIC-COOKIE-1 from
// $XAUTHORITY or ~/.Xauthority, the entry for this host (or any host) and display; with none the connection goes
// without, as a private Xvfb takes it.

const EventEmitter = require('events');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const pad4 = (n) => (4 - (n % 4)) % 4;

const FAMILY_INTERNET = 0;
const FAMILY_LOCAL = 256;
const FAMILY_WILD = 65535;

// Event masks and event codes this client uses.
const EVENT_MASK = { StructureNotify: 1 << 17, SubstructureNotify: 1 << 19, PropertyChange: 1 << 22 };
const EVENT = { CreateNotify: 16, DestroyNotify: 17, UnmapNotify: 18, MapNotify: 19, ReparentNotify: 21,
  ConfigureNotify: 22, PropertyNotify: 28 };
const ATOM_CARDINAL = 6;

// Where a DISPLAY name leads: { socket } for a local one or { host, port } for TCP, with its display number (as
// text, as .Xauthority holds it) and screen. Throws for names this client cannot follow.
function parseDisplay(name) {
  const m = /^(.*?):(\d+)(?:\.(\d+))?$/.exec(name || '');
  if (!m) throw new Error(`DISPLAY ${JSON.stringify(name || '')} is not a display name this runtime follows`);
  const [, host, number, screen] = m;
  const at = { number, screen: screen === undefined ? 0 : Number(screen) };
  if (host === '' || host === 'unix') return Object.assign(at, { socket: `/tmp/.X11-unix/X${number}` });
  if (host === 'localhost' || net.isIPv4(host)) return Object.assign(at, { host, port: 6000 + Number(number) });
  throw new Error(`DISPLAY ${name} is a remote display this runtime does not follow (only local ones, localhost and IPv4 addresses)`);
}

// The .Xauthority entries: family, address, display number, authorisation name and data.
function readXauthority(file) {
  let buf;
  try {
    const st = fs.statSync(file);
    if (!st.isFile() || st.size > 1024 * 1024) return [];
    buf = fs.readFileSync(file);
  } catch {
    return [];
  }
  const entries = [];
  let at = 0;
  const field = () => {
    if (at + 2 > buf.length) return null;
    const n = buf.readUInt16BE(at);
    if (at + 2 + n > buf.length) return null;
    const v = buf.subarray(at + 2, at + 2 + n);
    at += 2 + n;
    return v;
  };
  while (at + 2 <= buf.length) {
    const family = buf.readUInt16BE(at);
    at += 2;
    const address = field();
    const number = field();
    const name = field();
    const data = field();
    if (!data) break;
    entries.push({ family, address, number: number.toString('latin1'), name: name.toString('latin1'), data });
  }
  return entries;
}

// The cookie for the display, or null: libXau's choice among the file's MIT-MAGIC-COOKIE-1 entries.
function authFor(where, env = process.env) {
  const file = env.XAUTHORITY || (env.HOME || os.homedir() ? path.join(env.HOME || os.homedir(), '.Xauthority') : '');
  if (!file) return null;
  const hostname = Buffer.from(os.hostname());
  const local = where.socket || where.host === 'localhost' || (where.host && where.host.startsWith('127.'));
  const ipv4 = where.host && net.isIPv4(where.host) ? Buffer.from(where.host.split('.').map(Number)) : null;
  for (const e of readXauthority(file)) {
    if (e.name !== 'MIT-MAGIC-COOKIE-1' || (e.number !== '' && e.number !== where.number)) continue;
    const matches = e.family === FAMILY_WILD || (local && e.family === FAMILY_LOCAL && e.address.equals(hostname)) ||
      (ipv4 && e.family === FAMILY_INTERNET && e.address.equals(ipv4));
    if (matches) return { name: e.name, data: e.data };
  }
  return null;
}

class XConnection extends EventEmitter {
  constructor(socket, setup) {
    super();
    this.socket = socket;
    Object.assign(this, setup); // roots, root, minKeycode, maxKeycode, maxRequest (in 4-byte units)
    this.seq = 0;
    this.pending = new Map();
    this.buf = Buffer.alloc(0);
    this.failure = null;
    this.atoms = new Map();
    this.bigRequests = false;
    this.coreMax = this.maxRequest;
    socket.on('data', (d) => this.onData(d));
    const gone = (e) => {
      if (this.failure) return;
      this.failure = e || new Error('the X server closed the connection');
      for (const p of this.pending.values()) p.reject(this.failure);
      this.pending.clear();
      this.emit('close', this.failure);
    };
    socket.on('error', gone);
    socket.on('close', () => gone());
  }

  onData(d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
    while (this.buf.length >= 32) {
      const kind = this.buf[0];
      // Replies and generic events say how much follows their first 32 bytes.
      const size = kind === 1 || (kind & 0x7f) === 35 ? 32 + 4 * this.buf.readUInt32LE(4) : 32;
      if (this.buf.length < size) return;
      const msg = this.buf.subarray(0, size);
      this.buf = this.buf.subarray(size);
      const seq = msg.readUInt16LE(2);
      if (kind === 0) {
        const p = this.pending.get(seq);
        const e = Object.assign(new Error(`X error ${msg[1]} on request ${msg[10]}.${msg.readUInt16LE(8)}`), { xcode: msg[1] });
        if (p) {
          this.pending.delete(seq);
          p.reject(e);
        } else {
          this.emit('x-error', e);
        }
      } else if (kind === 1) {
        const p = this.pending.get(seq);
        if (p) {
          this.pending.delete(seq);
          p.resolve(msg);
        }
      } else {
        this.emit('event', msg);
      }
    }
  }

  // Writes one request: its major opcode, the byte after it, and its body (padded here); when it has a reply,
  // resolves with it. A request over the core limit goes as a big request, or is refused.
  request(opcode, data, body = Buffer.alloc(0), reply = false) {
    if (this.failure) return Promise.reject(this.failure);
    const words = 1 + Math.ceil(body.length / 4);
    let head;
    if (words <= Math.min(0xffff, this.coreMax)) {
      head = Buffer.alloc(4);
      head.writeUInt16LE(words, 2);
    } else if (this.bigRequests && words + 1 <= this.maxRequest) {
      head = Buffer.alloc(8);
      head.writeUInt32LE(words + 1, 4);
    } else {
      return Promise.reject(new Error(`an X request of ${words * 4} bytes is more than the server takes`));
    }
    head[0] = opcode;
    head[1] = data;
    this.seq = (this.seq + 1) & 0xffff;
    const seq = this.seq;
    this.socket.write(pad4(body.length) ? Buffer.concat([head, body, Buffer.alloc(pad4(body.length))]) : Buffer.concat([head, body]));
    if (!reply) return Promise.resolve();
    return new Promise((resolve, reject) => this.pending.set(seq, { resolve, reject }));
  }

  // A round trip: every request written before it has been carried out once it returns.
  sync() {
    return this.request(43, 0, Buffer.alloc(0), true).then(() => undefined); // GetInputFocus
  }

  // The most one request may carry, in bytes.
  maxRequestBytes() {
    return 4 * (this.bigRequests ? this.maxRequest : Math.min(this.maxRequest, 0xffff));
  }

  async queryExtension(name) {
    const n = Buffer.from(name);
    const body = Buffer.alloc(4 + n.length);
    body.writeUInt16LE(n.length, 0);
    n.copy(body, 4);
    const r = await this.request(98, 0, body, true);
    return r[8] ? { major: r[9], firstEvent: r[10], firstError: r[11] } : null;
  }

  // Lets requests go past the core protocol's 256 KiB, where the server has BIG-REQUESTS.
  async enableBigRequests() {
    const ext = await this.queryExtension('BIG-REQUESTS');
    if (!ext) return false;
    const r = await this.request(ext.major, 0, Buffer.alloc(0), true);
    this.maxRequest = r.readUInt32LE(8);
    this.bigRequests = true;
    return true;
  }

  async atom(name, onlyIfExists = false) {
    if (this.atoms.has(name)) return this.atoms.get(name);
    const n = Buffer.from(name, 'latin1');
    const body = Buffer.alloc(4 + n.length);
    body.writeUInt16LE(n.length, 0);
    n.copy(body, 4);
    const r = await this.request(16, onlyIfExists ? 1 : 0, body, true);
    const atom = r.readUInt32LE(8);
    if (atom) this.atoms.set(name, atom);
    return atom;
  }

  // A window's property: its type, format, the bytes of the value read (from `offset`, at most `length` 4-byte
  // units) and how many bytes follow them.
  async getProperty(window, property, { type = 0, offset = 0, length = 0 } = {}) {
    const body = Buffer.alloc(20);
    body.writeUInt32LE(window, 0);
    body.writeUInt32LE(property, 4);
    body.writeUInt32LE(type, 8);
    body.writeUInt32LE(offset, 12);
    body.writeUInt32LE(length, 16);
    const r = await this.request(20, 0, body, true);
    const format = r[1];
    const items = r.readUInt32LE(16);
    return { type: r.readUInt32LE(8), format, bytesAfter: r.readUInt32LE(12), value: r.subarray(32, 32 + items * (format / 8)) };
  }

  // Replaces (mode 0) or appends to (mode 2) a window's property; data is in the connection's byte order.
  changeProperty(window, property, type, format, data, mode = 0) {
    const body = Buffer.alloc(20 + data.length);
    body.writeUInt32LE(window, 0);
    body.writeUInt32LE(property, 4);
    body.writeUInt32LE(type, 8);
    body[12] = format;
    body.writeUInt32LE(data.length / (format / 8), 16);
    data.copy(body, 20);
    return this.request(18, mode, body);
  }

  // The events of a window this client hears of (ChangeWindowAttributes with its event mask).
  selectInput(window, mask) {
    const body = Buffer.alloc(12);
    body.writeUInt32LE(window, 0);
    body.writeUInt32LE(1 << 11, 4); // CWEventMask
    body.writeUInt32LE(mask, 8);
    return this.request(2, 0, body);
  }

  async queryTree(window) {
    const body = Buffer.alloc(4);
    body.writeUInt32LE(window, 0);
    const r = await this.request(15, 0, body, true);
    const n = r.readUInt16LE(16);
    const children = [];
    for (let i = 0; i < n; i++) children.push(r.readUInt32LE(32 + 4 * i));
    return { root: r.readUInt32LE(8), parent: r.readUInt32LE(12), children };
  }

  async getGeometry(drawable) {
    const body = Buffer.alloc(4);
    body.writeUInt32LE(drawable, 0);
    const r = await this.request(14, 0, body, true);
    return { x: r.readInt16LE(12), y: r.readInt16LE(14), width: r.readUInt16LE(16), height: r.readUInt16LE(18) };
  }

  async translateCoordinates(src, dst, x = 0, y = 0) {
    const body = Buffer.alloc(12);
    body.writeUInt32LE(src, 0);
    body.writeUInt32LE(dst, 4);
    body.writeInt16LE(x, 8);
    body.writeInt16LE(y, 10);
    const r = await this.request(40, 0, body, true);
    return { x: r.readInt16LE(12), y: r.readInt16LE(14) };
  }

  close() {
    this.socket.destroy();
  }
}

// The connection setup's answer: the screens' roots and the keyboard's range.
function parseSetup(buf, screen) {
  const vendor = buf.readUInt16LE(24);
  const screens = buf[28];
  const formats = buf[29];
  let at = 8 + 32 + vendor + pad4(vendor) + 8 * formats;
  const roots = [];
  for (let s = 0; s < screens; s++) {
    roots.push(buf.readUInt32LE(at));
    const depths = buf[at + 39];
    at += 40;
    for (let d = 0; d < depths; d++) at += 8 + 24 * buf.readUInt16LE(at + 2);
  }
  if (screen >= roots.length) throw new Error(`the display has no screen ${screen}`);
  return { roots, root: roots[screen], minKeycode: buf[34], maxKeycode: buf[35], maxRequest: buf.readUInt16LE(26) };
}

// Connects to the display (DISPLAY's form), with the cookie the user's authority file has for it.
function connect(display, { env = process.env } = {}) {
  let where;
  try {
    where = parseDisplay(display);
  } catch (e) {
    return Promise.reject(e);
  }
  const auth = authFor(where, env);
  return new Promise((resolve, reject) => {
    const socket = where.socket ? net.connect(where.socket) : net.connect(where.port, where.host);
    let buf = Buffer.alloc(0);
    let settled = false;
    const fail = (e) => {
      settled = true;
      socket.destroy();
      reject(e);
    };
    // The server's refusal, from as much of it as came before the connection ended.
    const refusal = () => {
      if (buf.length < 8 || buf[0] === 1) return null;
      const size = Math.min(buf.length, 8 + 4 * buf.readUInt16LE(6));
      const why = buf[0] === 0 ? buf.subarray(8, Math.min(size, 8 + buf[1])) : buf.subarray(8, size);
      return new Error(`the X server refused the connection: ${why.toString().replace(/\0+$/, '').trim() || 'no reason given'}`);
    };
    // A server refusing a client may end the connection before all of its answer is read.
    let broke = null;
    socket.on('error', (e) => { broke = broke || e; });
    socket.once('close', () => {
      if (!settled) fail(refusal() || broke || new Error('the X server closed the connection at its setup'));
    });
    socket.on('connect', () => {
      const name = auth ? Buffer.from(auth.name, 'latin1') : Buffer.alloc(0);
      const data = auth ? auth.data : Buffer.alloc(0);
      const hello = Buffer.alloc(12 + name.length + pad4(name.length) + data.length + pad4(data.length));
      hello[0] = 0x6c; // little-endian
      hello.writeUInt16LE(11, 2);
      hello.writeUInt16LE(name.length, 6);
      hello.writeUInt16LE(data.length, 8);
      name.copy(hello, 12);
      data.copy(hello, 12 + name.length + pad4(name.length));
      socket.write(hello);
    });
    const onSetup = (d) => {
      buf = Buffer.concat([buf, d]);
      if (buf.length < 8) return;
      const size = 8 + 4 * buf.readUInt16LE(6);
      if (buf.length < size) return;
      socket.off('data', onSetup);
      if (buf[0] !== 1) {
        fail(refusal());
        return;
      }
      let setup;
      try {
        setup = parseSetup(buf.subarray(0, size), where.screen);
      } catch (e) {
        fail(e);
        return;
      }
      settled = true;
      const x = new XConnection(socket, setup);
      if (buf.length > size) x.onData(buf.subarray(size));
      resolve(x);
    };
    socket.on('data', onSetup);
  });
}

module.exports = { connect, parseDisplay, readXauthority, authFor, XConnection, EVENT_MASK, EVENT, ATOM_CARDINAL };
