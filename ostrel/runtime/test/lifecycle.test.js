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
