'use strict';
// The channel between the main process and the pages with node integration: a WebSocket per page on 127.0.0.1. A
// protocol call per message costs the page and the browser several DevTools round trips; a socket costs a frame.
//
// Only the page may use it: each page has its own random secret, handed to it in its init script (which goes only
// into the main frame of the window's start origin) and offered back as the socket's protocol; it is compared in
// constant time, and the handshake's Origin must be the page's start origin. Anything else is refused before the
// socket is opened. A page's later document (a reload) connects again with the same secret and takes over.
//
// Messages to the page travel in batches and in order: while two batches are on their way (not yet acknowledged by
// the page, which acknowledges each once its listeners have run), further messages queue and go together in the next.
// The queue is bounded: while a connected page is behind by more than a bound, the app's own connections are not
// read (as if the main process were busy), so whoever writes to them waits and nothing is dropped; reading resumes
// once the page has caught up. A page without a connected document holds what is sent to it for the next one, up to
// the same bound; past it the oldest go, since no page may be waiting for them and the app must not stall for it.

const crypto = require('crypto');
const diagnostics = require('diagnostics_channel');
const EventEmitter = require('events');
const http = require('http');

// Past this many bytes queued for a page the app's connections stop being read; below the lower mark they are read
// again. A batch carries up to the batch bound (at least one message).
const QUEUE_HIGH = 4 << 20;
const QUEUE_LOW = 1 << 20;
const BATCH_BYTES = 1 << 20;
// Batches on their way at once: while the page works through one, the next is already travelling to it (with the
// DevTools protocol watching the page, Chromium takes about as long to carry a batch as the page takes to apply it).
const IN_FLIGHT = 2;
const PROTOCOL_PREFIX = 'ostrel.';

// The app's client connections (the bridge script's to the bridge among them), seen as they are made.
const appSockets = new Set();
diagnostics.subscribe('net.client.socket', ({ socket }) => {
  appSockets.add(socket);
  socket.once('close', () => appSockets.delete(socket));
});

// Pages behind, and the connections paused for them. An HTTP client's socket is left alone: its own flow control
// pauses and resumes it, and a resume here could undo that.
const behind = new Set();
const paused = new Set();
const pressure = new EventEmitter();
function setBehind(page, isBehind) {
  const was = behind.size > 0;
  if (isBehind) behind.add(page); else behind.delete(page);
  const now = behind.size > 0;
  if (was === now) return;
  if (now) {
    for (const s of appSockets) {
      if (s.destroyed || s.isPaused() || s.parser || s._httpMessage) continue;
      s.pause();
      paused.add(s);
    }
  } else {
    for (const s of paused) if (!s.destroyed) s.resume();
    paused.clear();
  }
  pressure.emit(now ? 'paused' : 'resumed');
}

function sameSecret(given, secret) {
  const a = crypto.createHash('sha256').update(String(given)).digest();
  const b = crypto.createHash('sha256').update(secret).digest();
  return crypto.timingSafeEqual(a, b);
}

// What a page of `origin` (an origin, or a scheme for pages without one) says in its handshake's Origin header.
function originHeaders(origin) {
  if (/^https?:\/\//.test(origin)) return [origin];
  if (origin === 'file:') return ['file://', 'null'];
  return ['null'];
}

function refuse(socket, status) {
  socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  socket.destroy();
}

// The one listener of the process, made with the first page that needs it.
class ChannelServer {
  constructor() {
    this.pages = new Map(); // page id -> PageChannel
    this.nextId = 1;
    this.listening = null;
    this.http = null;
    this.ws = null;
  }

  start() {
    if (!this.listening) {
      const { wsServer } = require('playwright-core/lib/utilsBundle');
      this.ws = new wsServer({ noServer: true, perMessageDeflate: false, clientTracking: false,
        handleProtocols: (protocols) => protocols.values().next().value });
      this.http = http.createServer((req, res) => {
        res.writeHead(404);
        res.end();
      });
      this.http.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
      this.http.on('clientError', (err, socket) => socket.destroy());
      this.listening = new Promise((resolve, reject) => {
        this.http.once('error', reject);
        this.http.listen(0, '127.0.0.1', () => resolve(this.http.address().port));
      });
      // Only pages keep the process alive, never the listener.
      this.http.unref();
    }
    return this.listening;
  }

  upgrade(req, socket, head) {
    socket.on('error', () => {});
    const m = /^\/page\/(\d+)$/.exec(req.url || '');
    const page = m && this.pages.get(Number(m[1]));
    const offered = String(req.headers['sec-websocket-protocol'] || '').split(',')[0].trim();
    if (!page || !offered.startsWith(PROTOCOL_PREFIX) || !sameSecret(offered.slice(PROTOCOL_PREFIX.length), page.secret) ||
      !originHeaders(page.origin).includes(req.headers.origin)) {
      refuse(socket, '403 Forbidden');
      return;
    }
    this.ws.handleUpgrade(req, socket, head, (ws) => page.attach(ws));
  }

  // A channel for one page whose start origin is `origin`; onCall(kind, a, b) answers the page's calls.
  async open(origin, onCall) {
    const port = await this.start();
    const page = new PageChannel(this, this.nextId++, origin, onCall);
    this.pages.set(page.id, page);
    return { page, url: `ws://127.0.0.1:${port}/page/${page.id}`, protocol: `${PROTOCOL_PREFIX}${page.secret}` };
  }
}

class PageChannel {
  constructor(server, id, origin, onCall) {
    this.server = server;
    this.id = id;
    this.origin = origin;
    this.onCall = onCall;
    this.secret = crypto.randomBytes(32).toString('hex');
    this.socket = null;
    this.queue = []; // entries for the page, each [text, bytes]
    this.queuedBytes = 0;
    this.inFlight = 0; // batches sent and not yet acknowledged
    this.closed = false;
    this.events = new EventEmitter();
  }

  // The arguments' JSON goes into the frame as it stands, not as a text to be decoded again: a list of thousands of
  // files would be escaped once more here and decoded once more in the page.
  deliver(channel, argsJson) {
    if (this.closed) return;
    this.push(`["m",${JSON.stringify(channel)},${argsJson}]`);
  }

  push(text) {
    this.queue.push(text);
    this.queuedBytes += text.length;
    if (!this.socket) {
      while (this.queuedBytes > QUEUE_HIGH && this.queue.length > 1) this.queuedBytes -= this.queue.shift().length;
      return;
    }
    this.flush();
    if (this.queuedBytes > QUEUE_HIGH) setBehind(this, true);
  }

  flush() {
    if (!this.socket || this.inFlight >= IN_FLIGHT || this.queue.length === 0) return;
    let n = 0;
    let bytes = 0;
    while (n < this.queue.length && (n === 0 || bytes + this.queue[n].length <= BATCH_BYTES)) bytes += this.queue[n++].length;
    const batch = this.queue.splice(0, n);
    this.queuedBytes -= bytes;
    this.inFlight += 1;
    this.socket.send(`[${batch.join(',')}]`);
    if (this.queuedBytes <= QUEUE_LOW) setBehind(this, false);
  }

  // A document of the page connected: it takes over from the one before, which is gone or going.
  attach(ws) {
    if (this.closed) {
      ws.terminate();
      return;
    }
    const before = this.socket;
    this.socket = ws;
    this.inFlight = 0;
    if (before) before.terminate();
    ws.on('message', (data) => { if (this.socket === ws) this.fromPage(String(data)); });
    ws.on('error', () => {});
    ws.on('close', () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.inFlight = 0;
      setBehind(this, false);
    });
    this.events.emit('connected');
    this.flush();
  }

  fromPage(text) {
    let entries;
    try {
      entries = JSON.parse(text);
    } catch {
      entries = null;
    }
    if (!Array.isArray(entries)) return;
    for (const e of entries) {
      if (!Array.isArray(e)) continue;
      if (e[0] === 'a') {
        if (this.inFlight > 0) this.inFlight -= 1;
      } else if (e[0] === 's') {
        // A message needs no answer; a listener's failure is still the page's to hear of, as a rejection was.
        try {
          Promise.resolve(this.onCall('send', e[1], e[2])).catch((err) => this.failed(err));
        } catch (err) {
          this.failed(err);
        }
      } else if (e[0] === 'c' && Number.isInteger(e[1])) {
        const id = e[1];
        Promise.resolve().then(() => this.onCall(e[2], e[3], e[4])).then(
          (value) => this.push(`["r",${id},1,${JSON.stringify(value === undefined ? null : value)}]`),
          (err) => this.push(`["r",${id},0,${JSON.stringify(String(err && err.message ? err.message : err))}]`));
      }
    }
    this.flush();
  }

  failed(err) {
    this.push(`["e",${JSON.stringify(String(err && err.message ? err.message : err))}]`);
  }

  // What is queued for the page: for tests and for anyone checking the runtime.
  state() {
    return { connected: Boolean(this.socket), inFlight: this.inFlight, messages: this.queue.length, bytes: this.queuedBytes };
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.server.pages.delete(this.id);
    this.queue = [];
    this.queuedBytes = 0;
    setBehind(this, false);
    if (this.socket) this.socket.terminate();
    this.socket = null;
  }
}

// Runs in the page (serialised into its init script, so it uses nothing from outside). Opens the page's socket and
// gives back `post(kind, a, b)`, which carries one call to the main process and resolves with its answer; messages
// from the main process go to the page side's `__ostrelDeliver`, looked up for each, one at a time and in order.
// What the page posts within one task goes in one frame, with the acknowledgement of the batch that caused it.
function installChannel(g, cfg) {
  'use strict';
  const Socket = g.WebSocket;
  const { parse, stringify } = JSON;
  const later = g.setTimeout.bind(g);
  const soon = typeof g.queueMicrotask === 'function' ? g.queueMicrotask.bind(g) : (fn) => Promise.resolve().then(fn);
  const pending = new Map();
  let out = [];
  let scheduled = false;
  let open = false;
  let gone = false;
  let nextId = 1;
  let socket;

  const flush = () => {
    scheduled = false;
    if (!open || out.length === 0) return;
    const frame = stringify(out);
    out = [];
    socket.send(frame);
  };
  const queue = (entry) => {
    out.push(entry);
    if (!scheduled) {
      scheduled = true;
      soon(flush);
    }
  };
  const raise = (message) => later(() => { throw new Error(message); });

  const onFrame = (text) => {
    let entries;
    try { entries = parse(text); } catch { entries = []; }
    for (const e of entries) {
      if (e[0] === 'm') {
        const deliver = g.__ostrelDeliver;
        // A listener's failure is the page's own, reported as a browser reports it; the next message still goes.
        if (typeof deliver === 'function') {
          try { deliver(e[1], e[2]); } catch (err) { later(() => { throw err; }); }
        }
      } else if (e[0] === 'r') {
        const p = pending.get(e[1]);
        if (!p) continue;
        pending.delete(e[1]);
        if (e[2]) p.resolve(e[3] === null ? undefined : e[3]); else p.reject(new Error(e[3]));
      } else if (e[0] === 'e') {
        raise(e[1]);
      }
    }
    queue(['a']);
  };

  try {
    socket = new Socket(cfg.url, cfg.protocol);
  } catch (err) {
    // The page's own policy may forbid the connection; its developer has to hear why nothing arrives.
    gone = true;
    raise(`no channel to the main process: ${err && err.message ? err.message : err}`);
  }
  if (socket) {
    let opened = false;
    socket.onopen = () => { open = opened = true; flush(); };
    socket.onmessage = (e) => onFrame(e.data);
    socket.onclose = () => {
      if (!opened) raise('no channel to the main process: the connection was refused');
      open = false;
      gone = true;
      for (const p of pending.values()) p.reject(new Error('the channel to the main process closed'));
      pending.clear();
    };
  }

  return (kind, a, b) => {
    if (gone) return Promise.reject(new Error('the channel to the main process closed'));
    if (kind === 'send') {
      queue(['s', a, b]);
      return Promise.resolve(undefined);
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      queue(['c', id, kind, a, b]);
    });
  };
}

const server = new ChannelServer();

module.exports = {
  openChannel: (origin, onCall) => server.open(origin, onCall),
  installChannel,
  pressure,
  QUEUE_HIGH,
};
