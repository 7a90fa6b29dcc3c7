'use strict';
// The recording tier: the same surface as the Chromium tier, in pure Node. Every call is recorded for the tests;
// each page load gets a Node vm context of its own in which executeJavaScript runs, with the page side of the
// module installed when the window has node integration.

const vm = require('vm');
const util = require('util');
const zlib = require('zlib');
const core = require('./core');
const { installPageSide } = require('./page');

function makeBackend(hooks) {
  return {
    beforeReady: () => Promise.resolve(),
    displays: () => [core.fixedDisplay()],
    notificationSupported: () => true,
    showNotification: () => Promise.resolve(),
    clearCache: () => Promise.resolve(),
    clearStorageData: () => Promise.resolve(),
    flushStorageData() {},
    setProxy: () => Promise.resolve(),
    userAgent: () => `Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) ${hooks.appName()} ` +
      `Chrome/${core.CHROME_VERSION} Electron/${core.ELECTRON_VERSION} Safari/537.36`,
    processId: () => process.pid,
    shutdown() {},
    createContents: (wc) => new RecordPage(wc, hooks),
  };
}

function locationOf(url) {
  let u;
  try { u = new URL(url); } catch { u = new URL('about:blank'); }
  const loc = {};
  for (const k of ['href', 'origin', 'protocol', 'host', 'hostname', 'port', 'pathname', 'search', 'hash']) loc[k] = u[k];
  loc.toString = () => u.href;
  return loc;
}

class RecordPage {
  constructor(wc, hooks) {
    this.wc = wc;
    this.hooks = hooks;
    this.url = 'about:blank';
    this.ctx = null;
    this.gone = false;
  }

  fresh(url) {
    const documentEvents = [];
    const consoleLines = [];
    class Document extends EventTarget {
      dispatchEvent(event) {
        documentEvents.push(event);
        return super.dispatchEvent(event);
      }
    }
    const document = new Document();
    document.readyState = 'complete';
    const line = (level) => (...a) => { consoleLines.push(level === 'log' ? util.format(...a) : `${level}: ${util.format(...a)}`); };
    const sandbox = {
      document,
      console: { log: line('log'), info: line('log'), debug: line('log'), warn: line('warn'), error: line('error') },
      location: locationOf(url),
      Event, CustomEvent, EventTarget, URL, URLSearchParams, TextEncoder, TextDecoder,
      setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
    };
    const context = vm.createContext(sandbox);
    vm.runInContext('globalThis.window = globalThis; globalThis.self = globalThis;', context);
    const cfg = this.hooks.pageConfig(this.wc);
    if (cfg.nodeIntegration) {
      cfg.post = (kind, a, b) => this.post(context, kind, a, b);
      vm.runInContext(`(${installPageSide.toString()})`, context)(context, cfg);
    }
    this.ctx = context;
    this.consoleLines = consoleLines;
    this.hooks.pageRecords.set(this.wc._win.id, { context, documentEvents, consoleLines });
    return context;
  }

  // What a page posts reaches the main process asynchronously, as over Electron's IPC; a page that has been
  // replaced or closed by then says nothing more.
  post(context, kind, a, b) {
    return new Promise((resolve, reject) => {
      setImmediate(() => {
        if (this.gone || this.ctx !== context) return;
        let p;
        if (kind === 'send' || kind === 'invoke') p = this.wc._fromPage(kind, a, b);
        else if (kind === 'remote') p = this.hooks.remote(this.wc, a, b);
        else if (kind === 'net') p = this.hooks.netFetch(b);
        else p = Promise.reject(new Error(`unknown page call ${kind}`));
        p.then(resolve, reject);
      });
    });
  }

  load(url) {
    this.wc._didStartNavigation(url);
    this.url = url;
    this.fresh(url);
    this.wc._didNavigate(url);
    const context = this.ctx;
    return Promise.resolve().then(() => {
      setImmediate(() => { if (!this.gone && this.ctx === context) this.wc._didFinishLoad(); });
    });
  }

  reload() {
    this.load(this.url);
  }

  evaluate(code) {
    if (!this.ctx) this.fresh(this.url);
    const context = this.ctx;
    return Promise.resolve()
      .then(() => vm.runInContext(code, context))
      .then((r) => {
        if (r === undefined) return undefined;
        try { return JSON.parse(JSON.stringify(r)); } catch { return undefined; }
      });
  }

  deliver(channel, argsJson) {
    setImmediate(() => {
      if (this.gone || !this.ctx || typeof this.ctx.__ostrelDeliver !== 'function') return;
      try {
        this.ctx.__ostrelDeliver(channel, argsJson);
      } catch (e) {
        this.consoleLines.push(`error: Uncaught ${e && e.stack ? e.stack : e}`);
      }
    });
  }

  capture() {
    const { width, height } = this.wc._win._bounds;
    return Promise.resolve(solidPNG(width, height));
  }

  windowChanged() {}

  iconChanged() {}

  destroy() {
    this.gone = true;
  }
}

// A white image of the window's size: what a blank page looks like.
function solidPNG(width, height) {
  const crcTable = [];
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c >>> 0;
  }
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.alloc(1 + width * 3, 0xff);
  row[0] = 0;
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

module.exports = core.create(makeBackend, { recording: true });
