'use strict';
// The Chromium tier under the launcher: the browser is the app's own and never outlives it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { runApp, FIXTURES } = require('../testsupport/helpers');

const CHROMIUM = '/usr/bin/chromium';
const skip = fs.existsSync(CHROMIUM) ? false : `${CHROMIUM} is not installed (scripts/setup installs it)`;
const APP = path.join(FIXTURES, 'chromium-app.js');

function gone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (e) {
    return e.code === 'ESRCH';
  }
}

async function withConfig(fn) {
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-rt-chromium-'));
  try {
    return await fn({ OSTREL_RUNTIME_TIER: '', XDG_CONFIG_HOME: config, DISPLAY: '', WAYLAND_DISPLAY: '' });
  } finally {
    fs.rmSync(config, { recursive: true, force: true });
  }
}

test('when Chromium is killed the window closes and the app ends with a failure', { skip }, () => withConfig(async (env) => {
  let pid;
  const r = await runApp([APP], {
    env,
    bound: 60000,
    onLine: (l) => {
      if (l.what === 'loaded') {
        pid = l.browserPid;
        process.kill(pid, 'SIGKILL');
      }
    },
  });
  assert.ok(pid, r.stderr);
  assert.strictEqual(r.code, 1, r.stderr);
  assert.deepStrictEqual(r.lines.map((l) => l.what), ['loaded', 'render-process-gone', 'closed']);
  assert.strictEqual(r.lines[0].env, 'undefined');
}));

test('SIGTERM ends the app and its browser with it', { skip }, () => withConfig(async (env) => {
  let pid;
  const r = await runApp([APP], {
    env,
    bound: 60000,
    onLine: (l, child) => {
      if (l.what === 'loaded') {
        pid = l.browserPid;
        child.kill('SIGTERM');
      }
    },
  });
  assert.strictEqual(r.signal, 'SIGTERM', r.stderr);
  assert.ok(pid);
  assert.ok(gone(pid), `Chromium ${pid} outlived the app`);
}));

test('the browser is gone once the app has ended by quitting or exiting', { skip }, async (t) => {
  for (const [mode, code] of [['quit', 0], ['exit', 4]]) {
    await t.test(mode, () => withConfig(async (env) => {
      let pid;
      const r = await runApp([APP, mode], { env, bound: 60000, onLine: (l) => { if (l.what === 'loaded') pid = l.browserPid; } });
      assert.strictEqual(r.code, code, r.stderr);
      assert.ok(pid, r.stderr);
      assert.ok(gone(pid), `Chromium ${pid} outlived the app`);
    }));
  }
});
