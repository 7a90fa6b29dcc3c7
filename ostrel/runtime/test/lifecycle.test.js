'use strict';
// The app's life on the launcher: arguments as Electron gives them, the quit sequence, exit without events, and the
// single-instance lock across two processes of the same app.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { runApp, FIXTURES, LAUNCHER } = require('../testsupport/helpers');

const APP = path.join(FIXTURES, 'lifecycle-app.js');
const whats = (r) => r.lines.map((l) => l.what);

test('the app sees the launcher and its own arguments, from any working directory', async () => {
  const r = await runApp([APP, 'argv', '127.0.0.1:50123', 'false', '--a', 'b'], { cwd: os.tmpdir() });
  assert.strictEqual(r.code, 0, r.stderr);
  const argv = r.lines.find((l) => l.what === 'argv');
  assert.deepStrictEqual(argv.argv, [LAUNCHER, APP, 'argv', '127.0.0.1:50123', 'false', '--a', 'b']);
  assert.strictEqual(argv.electron, '7.1.10');
  assert.strictEqual(argv.type, 'browser');
});

test('a link to the launcher starts the app as the launcher itself', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-link-'));
  try {
    const link = path.join(dir, 'electron');
    fs.symlinkSync(LAUNCHER, link);
    const r = await runApp([APP, 'argv'], { cwd: dir, launcher: link });
    assert.strictEqual(r.code, 0, r.stderr);
    assert.deepStrictEqual(r.lines.find((l) => l.what === 'argv').argv, [LAUNCHER, APP, 'argv']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('quit, exit and the last window', async (t) => {
  const cases = [
    { mode: 'quit', code: 0, events: ['before-quit', 'close', 'closed', 'will-quit', 'quit', 'exit'] },
    { mode: 'exit', code: 3, events: ['exit'] },
    { mode: 'prevent-before-quit', code: 0, events: ['before-quit', 'still-running', 'exit'] },
    // A window that refuses to close cancels the quit: no will-quit, and the app keeps running.
    { mode: 'keep-window', code: 0, events: ['before-quit', 'close', 'after-cancelled-quit', 'exit'] },
    // Closing the last window tells the app, which decides (this one has a listener and does not quit).
    { mode: 'last-window', code: null, events: ['close', 'closed', 'window-all-closed'] },
  ];
  for (const c of cases) {
    await t.test(c.mode, async () => {
      let r;
      if (c.code === null) {
        r = await runApp([APP, c.mode], {
          onLine: (l, child) => { if (l.what === 'window-all-closed') child.kill('SIGTERM'); },
        });
        assert.strictEqual(r.signal, 'SIGTERM');
      } else {
        r = await runApp([APP, c.mode]);
        assert.strictEqual(r.code, c.code, r.stderr);
      }
      assert.deepStrictEqual(whats(r), c.events);
      const quit = r.lines.find((l) => l.what === 'quit');
      if (quit) assert.strictEqual(quit.code, 0);
    });
  }
});

test('a second start of the same app loses the lock and hands its arguments to the first', async () => {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-'));
  try {
    // The hand-over must not depend on the Node options the app was started with.
    const env = { XDG_CONFIG_HOME: config, NODE_OPTIONS: `--require ${path.join(FIXTURES, 'no-eval-children.js')}` };
    let second;
    const first = runApp([APP, 'single', 'first'], {
      env,
      onLine: (l) => {
        if (l.what === 'lock' && l.got) second = runApp([APP, 'single', 'second', '--flag'], { env, cwd: os.tmpdir() });
      },
    });
    const r1 = await first;
    const r2 = await second;
    assert.strictEqual(r1.code, 0, r1.stderr);
    assert.strictEqual(r2.code, 0, r2.stderr);
    assert.deepStrictEqual(r2.lines.find((l) => l.what === 'lock'), { what: 'lock', got: false });
    const seen = r1.lines.find((l) => l.what === 'second-instance');
    assert.ok(seen, JSON.stringify(r1.lines));
    assert.deepStrictEqual(seen.argv, [LAUNCHER, APP, 'single', 'second', '--flag']);
    assert.strictEqual(fs.realpathSync(seen.cwd), fs.realpathSync(os.tmpdir()));
    // Once the owner has gone the lock is free again.
    const r3 = await runApp([APP, 'single', 'third'], {
      env, onLine: (l, child) => { if (l.what === 'lock') child.kill('SIGTERM'); },
    });
    assert.deepStrictEqual(r3.lines.find((l) => l.what === 'lock'), { what: 'lock', got: true });
  } finally {
    fs.rmSync(config, { recursive: true, force: true });
  }
});

test('the lock\'s socket is private to the user, wherever the profile is', async (t) => {
  // sun_path holds 107 bytes and a NUL; the app's profile is <XDG_CONFIG_HOME>/Electron.
  const configOf = (length) => (base) => path.join(base, 'p'.repeat(length - base.length - 1));
  const cases = [
    { name: 'beside the lock', config: (base) => base, sock: (profile) => path.join(profile, 'ostrel-singleton.sock') },
    { name: 'beside the lock, shorter', config: configOf(80), sock: (profile) => path.join(profile, 'ostrel.sock') },
    { name: 'in the user\'s runtime directory', config: configOf(150), runtime: 0o700, sock: (profile, runtime) => runtime },
    { name: 'nowhere without a runtime directory', config: configOf(150), error: /XDG_RUNTIME_DIR is not set/ },
    { name: 'nowhere with a runtime directory open to others', config: configOf(150), runtime: 0o1777, error: /open to others/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const base = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-'));
      try {
        const config = c.config(base);
        const profile = path.join(config, 'Electron');
        const runtime = path.join(base, 'run');
        fs.mkdirSync(runtime);
        if (c.runtime !== undefined) fs.chmodSync(runtime, c.runtime);
        const env = { XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: c.runtime === undefined ? '' : runtime };
        if (c.error) {
          const r = await runApp([APP, 'single', 'first'], { env });
          assert.strictEqual(r.code, 0, r.stderr);
          assert.match(r.lines.find((l) => l.what === 'lock').error, c.error);
          assert.deepStrictEqual(fs.readdirSync(runtime), []);
          return;
        }
        let second;
        let sockets;
        const first = runApp([APP, 'single', 'first'], {
          env,
          onLine: (l) => {
            if (l.what !== 'lock' || !l.got) return;
            const dir = c.sock(profile, runtime);
            const inDir = fs.statSync(dir).isDirectory() ? fs.readdirSync(dir).map((n) => path.join(dir, n)) : [dir];
            sockets = inDir.filter((f) => fs.lstatSync(f).isSocket());
            second = runApp([APP, 'single', 'second'], { env });
          },
        });
        const r1 = await first;
        const r2 = await second;
        assert.strictEqual(r1.code, 0, r1.stderr);
        assert.strictEqual(r2.code, 0, r2.stderr);
        assert.strictEqual(sockets.length, 1, `no socket at ${c.sock(profile, runtime)}`);
        if (c.runtime === undefined) assert.strictEqual(sockets[0], c.sock(profile, runtime));
        assert.ok(Buffer.byteLength(sockets[0]) <= 107);
        // Nobody else may put a socket of their own in its place.
        assert.strictEqual(fs.statSync(path.dirname(sockets[0])).mode & 0o022, 0);
        assert.deepStrictEqual(r2.lines.find((l) => l.what === 'lock'), { what: 'lock', got: false });
        assert.deepStrictEqual(r1.lines.find((l) => l.what === 'second-instance').argv, [LAUNCHER, APP, 'single', 'second']);
      } finally {
        fs.rmSync(base, { recursive: true, force: true });
      }
    });
  }
});

test('a lock left by a killed owner is taken over', async () => {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-'));
  try {
    const env = { XDG_CONFIG_HOME: config };
    const r1 = await runApp([APP, 'single', 'first'], {
      env, onLine: (l, child) => { if (l.what === 'lock') child.kill('SIGKILL'); },
    });
    assert.strictEqual(r1.signal, 'SIGKILL');
    const r2 = await runApp([APP, 'single', 'again'], {
      env, onLine: (l, child) => { if (l.what === 'lock') child.kill('SIGTERM'); },
    });
    assert.deepStrictEqual(r2.lines.find((l) => l.what === 'lock'), { what: 'lock', got: true });
  } finally {
    fs.rmSync(config, { recursive: true, force: true });
  }
});
