'use strict';
// Sessions and the net module. Every partition shares the one browser profile, so a session is mostly a face on the
// backend; net requests are made here in Node, for the app and for a page's net.request alike, so that both follow
// redirects and report headers as Electron 7 does.

const EventEmitter = require('events');
const http = require('http');
const https = require('https');
const { notSupported, strict } = require('./surface');

function installSession(ctx) {
  const { backend, instrument, instrumentObject } = ctx;
  const sessions = new Map();
  class Session extends EventEmitter {
    constructor(partition) {
      super();
      this._partition = partition;
      this._proxy = null;
      this._userAgent = null;
    }
    clearCache() { return backend.clearCache(this); }
    clearStorageData(options) { return backend.clearStorageData(this, options || {}); }
    flushStorageData() { backend.flushStorageData(this); }
    setProxy(config) {
      this._proxy = Object.assign({}, config);
      return backend.setProxy(this, this._proxy);
    }
    resolveProxy() { return Promise.resolve(this._proxy && this._proxy.proxyRules ? `PROXY ${this._proxy.proxyRules}` : 'DIRECT'); }
    setUserAgent(ua) { this._userAgent = String(ua); }
    getUserAgent() { return this._userAgent || backend.userAgent(); }
    clearAuthCache() { return Promise.resolve(); }
    clearHostResolverCache() { return Promise.resolve(); }
    getCacheSize() { return Promise.resolve(0); }
    setPermissionRequestHandler() { /* every request is refused by the browser's own default */ }
    get cookies() { throw notSupported('session.cookies'); }
    get webRequest() { throw notSupported('session.webRequest'); }
    get protocol() { throw notSupported('session.protocol'); }
  }
  instrument(Session, 'session', undefined, ['clearCache', 'clearStorageData', 'setProxy', 'resolveProxy', 'clearAuthCache', 'clearHostResolverCache', 'getCacheSize']);
  function fromPartition(partition = '') {
    const key = String(partition);
    if (!sessions.has(key)) sessions.set(key, strict(new Session(key), 'session'));
    return sessions.get(key);
  }
  const sessionModule = strict({
    fromPartition,
    get defaultSession() { return fromPartition(''); },
  }, 'session');

  class ClientRequest extends EventEmitter {
    constructor(options) {
      super();
      const o = typeof options === 'string' ? { url: options } : Object.assign({}, options);
      let url = o.url;
      if (!url) url = `${o.protocol || 'http:'}//${o.hostname || o.host || 'localhost'}${o.port ? `:${o.port}` : ''}${o.path || '/'}`;
      this._url = new URL(url);
      if (!['http:', 'https:'].includes(this._url.protocol)) throw new Error(`Unsupported protocol: ${this._url.protocol}`);
      this._method = (o.method || 'GET').toUpperCase();
      this._headers = {};
      this._body = [];
      this._ended = false;
      this._req = null;
      this._redirect = o.redirect || 'follow';
      this.chunkedEncoding = false;
      return strict(this, 'ClientRequest');
    }
    setHeader(name, value) { this._headers[String(name).toLowerCase()] = String(value); }
    getHeader(name) { return this._headers[String(name).toLowerCase()]; }
    removeHeader(name) { delete this._headers[String(name).toLowerCase()]; }
    write(chunk, encoding, cb) {
      if (this._ended) throw new Error('Write after end');
      this._body.push(Buffer.from(chunk, encoding));
      if (typeof cb === 'function') setImmediate(cb);
      return true;
    }
    end(chunk, encoding, cb) {
      if (this._ended) return;
      if (typeof chunk === 'function') { cb = chunk; chunk = undefined; }
      if (chunk !== undefined && chunk !== null) this._body.push(Buffer.from(chunk, encoding));
      this._ended = true;
      this._send(this._url, 0);
      this.emit('finish');
      if (typeof cb === 'function') setImmediate(cb);
    }
    abort() {
      if (this._aborted) return;
      this._aborted = true;
      if (this._req) this._req.destroy();
      this.emit('abort');
      this.emit('close');
    }
    followRedirect() { }
    _send(url, hops) {
      const mod = url.protocol === 'https:' ? https : http;
      const req = mod.request(url, { method: this._method, headers: this._headers }, (res) => {
        if ([301, 302, 303, 307, 308].includes(res.statusCode) && res.headers.location && this._redirect === 'follow') {
          res.resume();
          if (hops >= 20) { this.emit('error', new Error('net::ERR_TOO_MANY_REDIRECTS')); return; }
          const next = new URL(res.headers.location, url);
          this.emit('redirect', res.statusCode, this._method, next.href, arrayHeaders(res.headers));
          if (res.statusCode === 303) this._method = 'GET';
          this._send(next, hops + 1);
          return;
        }
        const msg = new EventEmitter();
        msg.statusCode = res.statusCode;
        msg.statusMessage = res.statusMessage;
        msg.headers = arrayHeaders(res.headers);
        msg.rawHeaders = res.rawHeaders;
        msg.httpVersion = res.httpVersion;
        msg.httpVersionMajor = res.httpVersionMajor;
        msg.httpVersionMinor = res.httpVersionMinor;
        res.on('data', (d) => msg.emit('data', d));
        res.on('end', () => { msg.emit('end'); this.emit('close'); });
        res.on('aborted', () => msg.emit('aborted'));
        res.on('error', (e) => msg.emit('error', e));
        this.emit('response', msg);
      });
      this._req = req;
      req.on('error', (e) => { if (!this._aborted) this.emit('error', e); });
      for (const b of this._body) req.write(b);
      req.end();
    }
  }
  // Electron 7 gives each response header as an array of its values.
  function arrayHeaders(h) {
    const out = {};
    for (const [k, v] of Object.entries(h)) out[k] = Array.isArray(v) ? v.slice() : [String(v)];
    return out;
  }
  const net = {
    request(options) { return new ClientRequest(options); },
  };
  instrumentObject(net, 'net');
  net.ClientRequest = ClientRequest;

  // A page's net.request: made here, answered whole.
  function netFetch(requestJson) {
    const { options, headers, body } = JSON.parse(requestJson);
    return new Promise((resolve) => {
      let req;
      try { req = new ClientRequest(options); } catch (e) { resolve(JSON.stringify({ error: e.message })); return; }
      for (const [k, v] of Object.entries(headers || {})) req.setHeader(k, v);
      req.on('response', (res) => {
        const chunks = [];
        res.on('data', (d) => chunks.push(Buffer.from(d)));
        res.on('end', () => resolve(JSON.stringify({
          statusCode: res.statusCode, statusMessage: res.statusMessage, headers: res.headers,
          body: Buffer.concat(chunks).toString('utf8'),
        })));
        res.on('error', (e) => resolve(JSON.stringify({ error: e.message })));
      });
      req.on('error', (e) => resolve(JSON.stringify({ error: e.message })));
      req.end(body || undefined);
    });
  }

  Object.assign(ctx, { fromPartition, sessionModule, ClientRequest, net, netFetch });
}

module.exports = { installSession };
