'use strict';
// The page side of the module: what `require('electron')` gives page code in a window with node integration. Both
// tiers run this same function in the page; they differ only in `post`, which carries one call to the main process
// and resolves with its JSON answer. Everything crosses as JSON text, so the page sees plain values, never objects
// of the main process.

function installPageSide(g, cfg) {
  'use strict';
  const post = cfg.post;
  const unsupported = (name) => { throw new Error(name + ' is not supported by this runtime'); };
  const toJson = (args) => JSON.stringify(args, (k, v) => (v && v.__ostrelWindowRef ? { __ostrelWindow: v.id } : v));
  const fromJson = (text) => (text === undefined || text === null ? undefined : JSON.parse(text, (k, v) =>
    (v && typeof v === 'object' && typeof v.__ostrelWindow === 'number' ? windowRef(v.__ostrelWindow) : v)));
  const call = (target, method, args) => post('remote', JSON.stringify([target, method]), toJson(args)).then(fromJson);

  // The main process is reached asynchronously, so every remote method answers with a promise.
  function remoteObject(target, extra) {
    const base = Object.assign({}, extra);
    return new Proxy(base, {
      get(t, p) {
        if (typeof p === 'symbol' || p === 'then' || p === 'toJSON') return t[p];
        if (p in t) return t[p];
        return (...args) => call(target, p, args);
      },
    });
  }
  const windowRefs = new Map();
  function windowRef(id) {
    if (!windowRefs.has(id)) windowRefs.set(id, remoteObject('window:' + id, { id, __ostrelWindowRef: true }));
    return windowRefs.get(id);
  }

  const listeners = new Map();
  const ipcRenderer = {
    on(channel, fn) { (listeners.get(channel) || listeners.set(channel, []).get(channel)).push({ fn, once: false }); return ipcRenderer; },
    once(channel, fn) { (listeners.get(channel) || listeners.set(channel, []).get(channel)).push({ fn, once: true }); return ipcRenderer; },
    removeListener(channel, fn) {
      const list = listeners.get(channel) || [];
      const i = list.findIndex((l) => l.fn === fn);
      if (i >= 0) list.splice(i, 1);
      return ipcRenderer;
    },
    removeAllListeners(channel) { if (channel === undefined) listeners.clear(); else listeners.delete(channel); return ipcRenderer; },
    listenerCount(channel) { return (listeners.get(channel) || []).length; },
    send(channel, ...args) { post('send', String(channel), JSON.stringify(args)); },
    invoke(channel, ...args) { return post('invoke', String(channel), JSON.stringify(args)).then(fromJson); },
    sendSync() { unsupported('ipcRenderer.sendSync'); },
    sendTo() { unsupported('ipcRenderer.sendTo'); },
    sendToHost() { unsupported('ipcRenderer.sendToHost'); },
  };
  ipcRenderer.off = ipcRenderer.removeListener;
  ipcRenderer.addListener = ipcRenderer.on;

  // The arguments come decoded over the page channel, as their JSON text otherwise.
  function deliver(channel, args) {
    if (typeof args === 'string') args = JSON.parse(args);
    const event = { sender: ipcRenderer, senderId: 0 };
    for (const l of (listeners.get(channel) || []).slice()) {
      if (l.once) ipcRenderer.removeListener(channel, l.fn);
      l.fn(event, ...args);
    }
  }

  // net.request: the main process makes the request and answers with the whole response, which is then played to
  // the page's listeners as Electron's events.
  function makeEmitter(obj) {
    const ls = new Map();
    obj.on = (n, fn) => { (ls.get(n) || ls.set(n, []).get(n)).push(fn); return obj; };
    obj.once = (n, fn) => { const w = (...a) => { obj.removeListener(n, w); fn(...a); }; w.inner = fn; return obj.on(n, w); };
    obj.removeListener = (n, fn) => { const l = ls.get(n) || []; const i = l.findIndex((x) => x === fn || x.inner === fn); if (i >= 0) l.splice(i, 1); return obj; };
    obj.emit = (n, ...a) => { for (const fn of (ls.get(n) || []).slice()) fn(...a); return (ls.get(n) || []).length > 0; };
    return obj;
  }
  function netRequest(options) {
    const opts = typeof options === 'string' ? { url: options } : Object.assign({}, options);
    const headers = {};
    const body = [];
    let ended = false;
    const req = makeEmitter({
      setHeader(n, v) { headers[n] = String(v); },
      getHeader(n) { return headers[n]; },
      removeHeader(n) { delete headers[n]; },
      write(chunk) { body.push(String(chunk)); return true; },
      abort() { ended = true; req.emit('abort'); },
      end(chunk) {
        if (ended) return;
        ended = true;
        if (chunk !== undefined) body.push(String(chunk));
        post('net', '', JSON.stringify({ options: opts, headers, body: body.join('') })).then((text) => {
          const r = JSON.parse(text);
          if (r.error) { req.emit('error', new Error(r.error)); return; }
          const res = makeEmitter({ statusCode: r.statusCode, statusMessage: r.statusMessage, headers: r.headers });
          req.emit('response', res);
          if (r.body.length) {
            const chunk = new TextEncoder().encode(r.body);
            chunk.toString = () => r.body;
            res.emit('data', chunk);
          }
          res.emit('end');
          req.emit('close');
        }, (e) => req.emit('error', e));
      },
    });
    return req;
  }

  const remote = {
    getCurrentWindow: () => windowRef(cfg.windowId),
    getCurrentWebContents: () => remoteObject('contents:' + cfg.windowId, { id: cfg.contentsId }),
    app: remoteObject('app'),
    dialog: remoteObject('dialog'),
    shell: remoteObject('shell'),
    powerSaveBlocker: remoteObject('powerSaveBlocker'),
    session: { defaultSession: remoteObject('session') },
    BrowserWindow: remoteObject('BrowserWindow'),
    net: { request: netRequest },
    require() { unsupported('remote.require'); },
    getGlobal() { unsupported('remote.getGlobal'); },
  };
  const electron = new Proxy({ ipcRenderer, remote }, {
    get(t, p) {
      if (typeof p === 'symbol' || p in t || p === 'then' || p === 'default' || p === '__esModule') return t[p];
      return unsupported(p);
    },
  });
  const pageRequire = (name) => {
    if (name === 'electron') return electron;
    throw new Error("Cannot find module '" + name + "'");
  };
  Object.defineProperty(g, 'require', { value: pageRequire, configurable: true, writable: true });
  Object.defineProperty(g, '__ostrelDeliver', { value: deliver, configurable: true });
  if (g.process === undefined) {
    Object.defineProperty(g, 'process', {
      value: { type: 'renderer', platform: cfg.platform, versions: cfg.versions, env: {} },
      configurable: true, writable: true,
    });
  }
}

module.exports = { installPageSide };
