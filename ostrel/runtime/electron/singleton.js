'use strict';
// Single instance: a lock file holding the owner's pid, and a Unix socket on which the owner hears later starts. The
// second start hands its argv and working directory over synchronously, as Electron's does, before it learns it lost.
// Apart from the app object: all of it is about files and sockets in the profile, none of it about the app's state.

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const netModule = require('net');
const path = require('path');
const { PreventableEvent } = require('./surface');

// The longest path a Unix socket can be bound to on Linux: sun_path holds 108 bytes, its terminating NUL included.
const SOCKET_PATH_MAX = 107;

function installSingleton(ctx) {
  const singleton = {
    held: false,
    server: null,
    heldPaths: null,
    // The socket goes where only this user can reach it: beside the lock, under a shorter name when the profile's
    // path leaves too little room for a socket's, else in the user's own runtime directory. In a shared folder such
    // as /tmp another user could take its name first and hear, or stop, every later start.
    paths() {
      const dir = ctx.app.getPath('userData');
      const fits = (p) => Buffer.byteLength(p) <= SOCKET_PATH_MAX;
      let sock = [path.join(dir, 'ostrel-singleton.sock'), path.join(dir, 'ostrel.sock')].find(fits);
      if (!sock) {
        const runtimeDir = privateRuntimeDir();
        const h = crypto.createHash('sha1').update(dir).digest('hex').slice(0, 16);
        const there = runtimeDir.path && path.join(runtimeDir.path, `ostrel-singleton-${h}.sock`);
        if (!there || !fits(there)) {
          throw new Error(`requestSingleInstanceLock needs a private place for its socket: the profile ${dir} is too ` +
            `long a path for one, and ${there ? 'XDG_RUNTIME_DIR is too long a path as well' : runtimeDir.why}`);
        }
        sock = there;
      }
      return { dir, lock: path.join(dir, 'ostrel-singleton.lock'), sock };
    },
    request() {
      if (this.held) return true;
      const p = this.paths();
      fs.mkdirSync(p.dir, { recursive: true });
      for (let attempt = 0; attempt < 2; attempt++) {
        try {
          const fd = fs.openSync(p.lock, 'wx', 0o600);
          fs.writeSync(fd, String(process.pid));
          fs.closeSync(fd);
          this.held = true;
          this.heldPaths = p;
          this.listen(p);
          return true;
        } catch (e) {
          if (e.code !== 'EEXIST') throw e;
        }
        let owner = NaN;
        try { owner = Number(fs.readFileSync(p.lock, 'utf8')); } catch { /* removed meanwhile */ }
        if (Number.isInteger(owner) && owner > 0 && owner !== process.pid && alive(owner)) {
          this.notify(p);
          return false;
        }
        try { fs.unlinkSync(p.lock); } catch { /* raced */ }
      }
      return false;
    },
    listen(p) {
      try { fs.unlinkSync(p.sock); } catch { /* none */ }
      this.server = netModule.createServer((conn) => {
        let buf = '';
        conn.setEncoding('utf8');
        conn.on('data', (d) => { buf += d; });
        conn.on('end', () => {
          conn.end('ok');
          let msg;
          try { msg = JSON.parse(buf); } catch { return; }
          if (!Array.isArray(msg.argv) || typeof msg.cwd !== 'string') return;
          ctx.app.emit('second-instance', new PreventableEvent(), msg.argv, msg.cwd);
        });
        conn.on('error', () => {});
      });
      this.server.on('error', () => {});
      this.server.listen(p.sock);
      this.server.unref();
    },
    notify(p) {
      const payload = JSON.stringify({ argv: process.argv, cwd: process.cwd() });
      const script = 'const c=require("net").connect(process.argv[1]);c.on("error",()=>process.exit(1));' +
        'c.on("connect",()=>c.end(process.argv[2]));c.on("data",()=>{});c.on("close",()=>process.exit(0));';
      // A plain Node: the app's preloads and IPC channel are not this helper's business.
      const env = Object.assign({}, process.env);
      for (const k of ['NODE_OPTIONS', 'NODE_CHANNEL_FD', 'NODE_CHANNEL_SERIALIZATION_MODE', 'OSTREL_PEER_TOKEN_FD']) delete env[k];
      // The helper ends within milliseconds when the owner answers; the bound is only for an owner that hangs, and a
      // busy machine may take seconds just to start a Node.
      try {
        childProcess.execFileSync(process.execPath, ['-e', script, p.sock, payload], { stdio: 'ignore', timeout: 30000, env });
      } catch { /* the owner is going away; losing the lock is still the answer */ }
    },
    release() {
      if (!this.held) return;
      this.held = false;
      const p = this.heldPaths;
      if (this.server) this.server.close();
      this.server = null;
      try { fs.unlinkSync(p.sock); } catch { /* gone */ }
      try {
        if (Number(fs.readFileSync(p.lock, 'utf8')) === process.pid) fs.unlinkSync(p.lock);
      } catch { /* gone */ }
    },
  };
  // $XDG_RUNTIME_DIR, when it is what it should be: a directory of this user's that nobody else may enter.
  function privateRuntimeDir() {
    const v = process.env.XDG_RUNTIME_DIR;
    if (!v || !path.isAbsolute(v)) return { why: 'XDG_RUNTIME_DIR is not set' };
    let st;
    try { st = fs.statSync(v); } catch (e) { return { why: `XDG_RUNTIME_DIR ${v} cannot be used (${e.code})` }; }
    if (!st.isDirectory()) return { why: `XDG_RUNTIME_DIR ${v} is no directory` };
    if (typeof process.getuid === 'function' && st.uid !== process.getuid()) return { why: `XDG_RUNTIME_DIR ${v} is not this user's` };
    if ((st.mode & 0o777) !== 0o700) return { why: `XDG_RUNTIME_DIR ${v} is open to others (mode ${(st.mode & 0o777).toString(8)})` };
    return { path: v };
  }
  function alive(pid) {
    try {
      process.kill(pid, 0);
      return true;
    } catch (e) {
      return e.code === 'EPERM';
    }
  }
  process.on('exit', () => singleton.release());

  ctx.singleton = singleton;
}

module.exports = { installSingleton };
