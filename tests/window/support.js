'use strict';
// What the window tests share: a private X display, the local cloud, the uploader itself with its window, a
// DevTools connection to that window's real Chromium, audio files made by flac, lame and sox, and a probe of the
// page's message channel. Every process started here is ended by `stop()` of what started it.

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { bound } = require('../../testing/bounds');

const UPLOADER = process.env.TESSOR_UPLOADER_BINARY || '';
const CLOUD = process.env.TESSOR_LOCAL_CLOUD_BINARY || '';
const ARTEFACTS = process.env.TESSOR_WINDOW_ARTEFACTS || '';
const CHROMIUM = '/usr/bin/chromium';

function which(name) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(':')) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* not here */ }
  }
  return null;
}

// Why these tests cannot run here, or null.
function skipReason() {
  if (!UPLOADER || !CLOUD) return 'TESSOR_UPLOADER_BINARY and TESSOR_LOCAL_CLOUD_BINARY name the programs (run through ctest)';
  if (!fs.existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (bash scripts/setup)`;
  if (!which('Xvfb')) return 'Xvfb is not installed (bash scripts/setup installs xvfb); the folder chooser needs a display';
  if (!which('certutil')) return 'certutil is not installed (bash scripts/setup installs libnss3-tools)';
  for (const tool of ['flac', 'lame', 'sox']) if (!which(tool)) return `${tool} is not installed (bash scripts/setup)`;
  return null;
}

function tempRoot(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tessor-window-${name}-`));
}

// A promise's outcome within a bound, else an error naming what was awaited. Every bound here is nominal, scaled by
// the suite's factor (testing/bounds.js); a bound handed to playwright goes through bound() first.
function within(promise, nominal, what) {
  const ms = bound(nominal);
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Checks a condition that raises no event (a file appearing, a value in another process) between short pauses,
// within a bound; it gives up at once when `proc` ends first.
async function until(condition, { timeout = 30000, what = 'the condition', proc = null } = {}) {
  const ms = bound(timeout);
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (proc && proc.result) throw new Error(`${what}: ${proc.name} ended first (${JSON.stringify(proc.result)})\n${proc.output()}`);
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// One started program, its output kept.
class Proc {
  constructor(name, file, args, options = {}) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.result = null;
    const extra = options.extraFds || 0;
    this.child = childProcess.spawn(file, args, {
      env: options.env || process.env,
      cwd: options.cwd,
      stdio: ['ignore', 'pipe', 'pipe', ...Array(extra).fill('pipe')],
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (d) => { this.out += d; this.child.emit('output'); });
    this.child.stderr.on('data', (d) => { this.err += d; });
    this.exited = new Promise((resolve) => {
      this.child.once('error', (e) => { this.result = { error: e.message }; resolve(this.result); });
      this.child.once('exit', (code, signal) => { this.result = { code, signal }; resolve(this.result); });
    });
  }

  output() {
    return `--- ${this.name} stdout\n${this.out}\n--- ${this.name} stderr\n${this.err}`;
  }

  // Until its standard output matches, within a bound.
  waitOutput(re, ms) {
    return within(new Promise((resolve, reject) => {
      const check = () => {
        const m = re.exec(this.out);
        if (m) {
          this.child.off('output', check);
          resolve(m);
        }
      };
      this.child.on('output', check);
      this.exited.then(() => reject(new Error(`${this.name} ended before printing ${re}\n${this.output()}`)));
      check();
    }), ms, `${this.name} printing ${re}`);
  }

  // Asks it to end with SIGTERM; one that does not end within the bound is killed. Its end, as {code, signal}.
  async stop(ms = 20000) {
    if (this.result) return this.result;
    this.child.kill('SIGTERM');
    try {
      return await within(this.exited, ms, `${this.name} ending on SIGTERM`);
    } catch (e) {
      this.child.kill('SIGKILL');
      await this.exited;
      throw e;
    }
  }
}

// A private X server with one screen of the given size; DISPLAY names it.
async function startXvfb(size = '1280x1024') {
  const x = new Proc('Xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp'], { extraFds: 1 });
  let announced = '';
  const display = await within(new Promise((resolve, reject) => {
    x.child.stdio[3].setEncoding('utf8');
    x.child.stdio[3].on('data', (d) => {
      announced += d;
      if (announced.includes('\n')) resolve(`:${announced.trim()}`);
    });
    x.exited.then(() => reject(new Error(`Xvfb ended at start\n${x.output()}`)));
  }), 20000, 'Xvfb announcing its display');
  return { display, stop: () => x.stop() };
}

// A test's end of the window: its connection to the window closed, then the uploader asked to end. Gives the
// uploader's end, which is the test's to check.
async function closeWindow(win, uploader) {
  await win.browser.close();
  return uploader.stop();
}

// Ends whatever a window test left running, however it ended, and removes its folder. The window, the uploader and
// the cloud may have ended already or be what failed, so their ends here are not reported over the test's own; the
// stand-in peers and the X server must end.
async function cleanUp(root, { win, uploader, cloud, peers = [], x }) {
  if (win) await win.browser.close().catch(() => {});
  if (uploader) await uploader.stop().catch(() => {});
  if (cloud) await cloud.stop().catch(() => {});
  for (const peer of peers) if (peer) await peer.stop();
  if (x) await x.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

// The local cloud in DIR: its settings and roots for the uploader, what its file cloud received once it ended.
async function startCloud(dir) {
  const cloud = new Proc('tessor-local-cloud', CLOUD, [dir]);
  await cloud.waitOutput(/serving on 127\.0\.0\.1/, 30000);
  const settings = JSON.parse(fs.readFileSync(path.join(dir, 'settings.json'), 'utf8'));
  return {
    proc: cloud,
    settingsPath: path.join(dir, 'settings.json'),
    rootsPath: path.join(dir, 'roots.pem'),
    settings,
    stop: () => cloud.stop(),
    // After the end: each received file's bytes by file name.
    received() {
      const out = new Map();
      const recv = path.join(dir, 'received');
      for (const f of fs.readdirSync(recv)) {
        const name = f.replace(/^F\d+-/, '');
        assert.ok(!out.has(name), `one upload of ${name}`);
        out.set(name, fs.readFileSync(path.join(recv, f)));
      }
      return out;
    },
  };
}

// A home for the uploader in which Chromium trusts the test root (its NSS store, ~/.pki/nssdb), and a folder of
// programs put first on its PATH: a Python for the runtime's file chooser that answers it with the paths of
// `answerFile`, and an xdg-open that opens nothing, so that no link a test follows leaves the machine.
function makeHome(root, rootsPath) {
  const home = path.join(root, 'home');
  const nss = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(nss, { recursive: true });
  childProcess.execFileSync('certutil', ['-d', `sql:${nss}`, '-N', '--empty-password']);
  childProcess.execFileSync('certutil', ['-d', `sql:${nss}`, '-A', '-n', 'tessor test root', '-t', 'C,,', '-i', rootsPath]);
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  const answerFile = path.join(root, 'chooser-answer');
  const chooserLog = path.join(root, 'chooser-calls');
  fs.writeFileSync(answerFile, '');
  // Each call's arguments (the chooser's script first), ended by NUL bytes, in a file of its own.
  fs.mkdirSync(chooserLog);
  fs.writeFileSync(path.join(bin, 'chooser-python'),
    `#!/bin/sh\nprintf '%s\\0' "$@" > "${chooserLog}/$$"\ncat '${answerFile}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\n', { mode: 0o755 });
  return {
    home,
    bin,
    // The folders the next chooser answers with.
    answerChooser(paths) { fs.writeFileSync(answerFile, `${JSON.stringify({ canceled: false, paths })}\n`); },
    // The arguments of each call so far (in no particular order).
    chooserCalls: () => fs.readdirSync(chooserLog)
      .map((f) => fs.readFileSync(path.join(chooserLog, f), 'utf8').split('\0').slice(0, -1)),
  };
}

// The uploader with its window on `display`, its runtime's DevTools endpoint opened on a port the system picks.
function startUploader({ home, bin, cloud, display }) {
  const env = {
    HOME: home,
    PATH: `${bin}:/usr/bin:/bin`,
    // The window runtime's file chooser runs on the stand-in Python of makeHome's.
    OSTREL_PYTHON: path.join(bin, 'chooser-python'),
    DISPLAY: display,
    TESSOR_SETTINGS: cloud.settingsPath,
    SSL_CERT_FILE: cloud.rootsPath,
    // The window runtime's main-process requests (the subscription channel's address) go through Node's TLS.
    NODE_EXTRA_CA_CERTS: cloud.rootsPath,
    OSTREL_REMOTE_DEBUGGING_PORT: '0',
  };
  return new Proc('tessoruploader', UPLOADER, [], { env });
}

// The port Chromium announced in its profile's DevToolsActivePort, under the runtime's user data in the home.
function devToolsPort(home) {
  const config = path.join(home, '.config');
  if (!fs.existsSync(config)) return null;
  for (const app of fs.readdirSync(config)) {
    const f = path.join(config, app, 'ostrel-chromium', 'DevToolsActivePort');
    if (!fs.existsSync(f)) continue;
    const port = Number(fs.readFileSync(f, 'utf8').split('\n')[0]);
    if (port > 0) return port;
  }
  return null;
}

// The main window's page over Chromium's remote-debugging endpoint, once it shows the web UI.
async function connectWindow(uploader, home) {
  const { chromium } = require('playwright-core');
  const port = await until(() => devToolsPort(home), { timeout: 60000, what: 'DevToolsActivePort', proc: uploader });
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: bound(30000) });
  const context = browser.contexts()[0];
  // Playwright's own 30 s bound on every action (a click, a fill) that names none.
  context.setDefaultTimeout(bound(30000));
  const page = await until(
    // It opens index.html, then shows its view's address in the history ("/" for the folder list).
    () => context.pages().find((p) => /^http:\/\/127\.0\.0\.1:\d+\//.test(p.url())),
    { timeout: 60000, what: 'the main window on the web UI', proc: uploader },
  );
  return { browser, context, page };
}

// The local cloud's demo account.
const DEMO = { email: 'demo@tessor.test', password: 'demo' };

// Fills in the sign-in form and submits it. The form posts to the authorization address of the back end's
// "account.loginStart" push, which may follow the form, so that address is waited for first.
async function signIn(page, proc, password = DEMO.password) {
  await until(() => authorizeUrl(page), { what: 'the authorization address', proc });
  await page.getByTestId('login-email').fill(DEMO.email);
  await page.getByTestId('login-password').fill(password);
  await page.getByTestId('login-submit').click();
}

// The page keeps its state in closures. The sign-in form posts to the authorization address of the back end's
// "account.loginStart" push, which may come after the form is shown: this reads it where React keeps the login
// screen's state, as React's developer tools would.
function authorizeUrl(page) {
  return page.evaluate(() => {
    const el = document.querySelector('[data-testid="login-email"]');
    if (!el) return '';
    const key = Object.keys(el).find((k) => k.startsWith('__reactFiber$'));
    for (let f = key ? el[key] : null; f; f = f.return) {
      const s = f.memoizedProps && f.memoizedProps.state;
      if (s && s.userStore) return s.userStore.authorizeUrl || '';
    }
    return '';
  });
}

// A probe of the page's channel to the back end, put between the page and the page object: it notes every
// message the page sends and every message it is given (with what the page sent while handling it), and can hold
// chosen back-end messages back until released, to force an order of arrival.
async function installProbe(page) {
  await page.evaluate(() => {
    if (window.__probe) return;
    const probe = { outgoing: [], incoming: [], held: [], hold: null };
    const object = window.ostrel;
    const send = object.sendMessage.bind(object);
    object.sendMessage = (text, callback) => {
      try { probe.outgoing.push(JSON.parse(text)); } catch { probe.outgoing.push({ raw: String(text) }); }
      return send(text, callback);
    };
    const deliver = window.__ostrelDeliver;
    // The arguments come decoded over the page channel, as their JSON text otherwise.
    const decode = (args) => {
      try {
        const arg = (typeof args === 'string' ? JSON.parse(args) : args)[0];
        const m = arg && arg.message;
        return typeof m === 'string' ? JSON.parse(m) : null;
      } catch { return null; }
    };
    const now = (channel, json, m) => {
      const before = probe.outgoing.length;
      deliver(channel, json);
      if (m) probe.incoming.push({ m, sent: probe.outgoing.slice(before).map((o) => o.cmd) });
    };
    Object.defineProperty(window, '__ostrelDeliver', {
      configurable: true,
      value: (channel, json) => {
        const m = decode(json);
        if (m && probe.hold && probe.hold(m)) probe.held.push([channel, json, m]);
        else now(channel, json, m);
      },
    });
    // Holds the answers to "data.files" for `folder`, or the file pushes of its files.
    probe.holdFor = (kind, folder) => {
      const inFolder = (p) => typeof p === 'string' && p.startsWith(`${folder}/`);
      probe.hold = kind === 'answers'
        ? (m) => {
          const req = m.uuid ? probe.outgoing.find((o) => o.uuid === m.uuid) : null;
          return Boolean(req) && req.cmd === 'data.files' && Boolean(req.params) && req.params.folder === folder;
        }
        : (m) => !m.uuid && /^upload\.(added|uploading|uploaded|error)$/.test(m.cmd) &&
          inFolder(m.cmd === 'upload.error' ? m.data && m.data.file && m.data.file.path : m.data && m.data.path);
    };
    probe.release = () => {
      probe.hold = null;
      for (const [channel, json, m] of probe.held.splice(0)) now(channel, json, m);
    };
    window.__probe = probe;
  });
}

// Folders and audio files.
function makeWav(file, seconds = 1, rate = 8000) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  childProcess.execFileSync('sox', ['-n', '-r', String(rate), '-c', '1', '-b', '16', file, 'synth', String(seconds), 'sine', '440']);
  return file;
}
function makeFlac(scratch, file, tags = [], seconds = 1) {
  const wav = makeWav(path.join(scratch, 'flac-source.wav'), seconds);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  childProcess.execFileSync('flac', ['-s', '-f', '-o', file, ...tags.flatMap((t) => ['-T', t]), wav]);
  return file;
}
function makeMp3(scratch, file, options = [], seconds = 1) {
  const wav = makeWav(path.join(scratch, 'mp3-source.wav'), seconds);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  childProcess.execFileSync('lame', ['--quiet', '-b', '32', ...options, wav, file]);
  return file;
}

function artefact(name) {
  const dir = ARTEFACTS || path.join(os.tmpdir(), 'tessor-window-artefacts');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

module.exports = {
  skipReason, tempRoot, bound, within, until, Proc, startXvfb, closeWindow, cleanUp, startCloud, makeHome, startUploader, connectWindow, devToolsPort,
  authorizeUrl, DEMO, signIn, installProbe, makeWav, makeFlac, makeMp3, artefact,
};
