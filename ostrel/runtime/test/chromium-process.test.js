'use strict';
// The Chromium tier under the launcher: the browser is the app's own and never outlives it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const childProcess = require('child_process');
const http = require('http');
const { runApp, FIXTURES, bound } = require('../testsupport/helpers');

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

// Without a display the browser starts when the app is ready, beside the app's own start, and serves the first
// window; a proxy the app sets before that window still holds, as it would for a browser started with the window.
test('the browser started at ready serves the first window, or gives way to one with the app\'s proxy', { skip }, async (t) => {
  const seen = [];
  const proxy = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<title>p</title><p>through the proxy</p>');
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  try {
    const cases = [
      { name: 'no proxy', arg: 'quit', text: 'up', sameBrowser: true, proxied: [] },
      { name: 'a proxy before the first window', arg: `proxy=http://127.0.0.1:${proxy.address().port}`, text: 'through the proxy', sameBrowser: false, proxied: ['GET http://proxied.test/'] },
    ];
    for (const c of cases) {
      await t.test(c.name, () => withConfig(async (env) => {
        seen.length = 0;
        let argv = [];
        const r = await runApp([APP, c.arg], {
          env,
          bound: 60000,
          onLine: (l, child) => {
            if (l.what !== 'loaded') return;
            argv = l.browserArgv;
            if (c.arg !== 'quit') child.kill('SIGTERM');
          },
        });
        const loaded = r.lines.find((l) => l.what === 'loaded');
        assert.ok(loaded, r.stderr);
        assert.ok(loaded.atReady, 'no browser was starting at ready');
        assert.strictEqual(loaded.browserPid === loaded.atReady, c.sameBrowser, JSON.stringify(loaded));
        assert.strictEqual(loaded.text, c.text);
        assert.deepStrictEqual(seen.filter((s) => s.includes('//proxied.test/')), c.proxied);
        assert.strictEqual(argv.includes(`--proxy-server=${c.arg.slice('proxy='.length)}`), !c.sameBrowser, argv.join(' '));
        if (!c.sameBrowser) assert.ok(gone(loaded.atReady), `the browser started at ready (${loaded.atReady}) is still running`);
      }));
    }
  } finally {
    await new Promise((resolve) => proxy.close(resolve));
  }
});

// The next run of the app can begin while the browser of the last one is still going away on the same profile;
// Chromium would refuse to start beside it, so the launch waits for it.
test('a browser of an earlier run still on the profile is waited for, then the window comes up', { skip }, () => withConfig(async (env) => {
  const first = await runApp([APP, 'quit'], { env, bound: 60000 });
  assert.strictEqual(first.code, 0, first.stderr);
  const profile = path.join(first.lines.find((l) => l.what === 'loaded').userData, 'ostrel-chromium');
  const argv = ['--headless', `--user-data-dir=${profile}`, '--no-first-run', 'about:blank'];
  if (process.getuid() === 0) argv.unshift('--no-sandbox');
  const earlier = childProcess.spawn(CHROMIUM, argv, { stdio: 'ignore', detached: true });
  const earlierGone = new Promise((resolve) => earlier.once('exit', resolve));
  try {
    // Chromium has taken the profile once its mark names its own process.
    const lock = path.join(profile, 'SingletonLock');
    const holds = () => {
      try {
        const pid = Number(/-(\d+)$/.exec(fs.readlinkSync(lock))[1]);
        return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(`--user-data-dir=${profile}`);
      } catch {
        return false;
      }
    };
    const deadline = Date.now() + bound(30000);
    while (!holds()) {
      assert.ok(Date.now() < deadline, 'the earlier browser never took the profile');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }

    let waited = false;
    let pid;
    const r = await runApp([APP], {
      env,
      bound: 90000,
      onStderr: (err) => {
        if (!waited && err.includes('window runtime: waiting for the browser of an earlier run')) {
          waited = true;
          process.kill(-earlier.pid, 'SIGKILL');
        }
      },
      onLine: (l, child) => {
        if (l.what === 'loaded') {
          pid = l.browserPid;
          child.kill('SIGTERM');
        }
      },
    });
    assert.ok(waited, r.stderr);
    assert.ok(pid, r.stderr);
    assert.notStrictEqual(pid, earlier.pid);
    assert.strictEqual(r.signal, 'SIGTERM', r.stderr);
  } finally {
    try { process.kill(-earlier.pid, 'SIGKILL'); } catch { /* gone */ }
    await earlierGone;
  }
}));

// The remote-debugging endpoint is opened only when asked for, on 127.0.0.1, and announced in the profile as Chromium
// does.
test('the browser\'s own services never look their vendor\'s hosts up; the app\'s host rules come first and hold', { skip },
  () => withConfig(async (env) => {
    const server = http.createServer((req, res) => res.end('<title>t</title><p>from app.test</p>'));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    let seen = null;
    try {
      await runApp([APP, `rules=MAP app.test 127.0.0.1:${port}`], {
        env,
        bound: 60000,
        onLine: (l, child) => {
          if (l.what !== 'loaded') return;
          seen = { text: l.text, argv: l.browserArgv };
          child.kill('SIGTERM');
        },
      });
    } finally {
      server.close();
    }
    assert.ok(seen, 'the app never loaded its window');
    assert.strictEqual(seen.text, 'from app.test');
    const rules = seen.argv.filter((a) => a.startsWith('--host-resolver-rules='));
    assert.deepStrictEqual(rules, [`--host-resolver-rules=MAP app.test 127.0.0.1:${port}, `
      + 'MAP *.google.com ~NOTFOUND, MAP *.googleapis.com ~NOTFOUND, MAP *.gvt1.com ~NOTFOUND']);
  }));

test('a DevTools port only with OSTREL_REMOTE_DEBUGGING_PORT', { skip }, async (t) => {
  for (const [name, value] of [['unset', undefined], ['empty', ''], ['not a number', 'x9'], ['0', '0']]) {
    await t.test(name, () => withConfig(async (env) => {
      const e = Object.assign({}, env);
      if (value === undefined) delete e.OSTREL_REMOTE_DEBUGGING_PORT;
      else e.OSTREL_REMOTE_DEBUGGING_PORT = value;
      const saved = process.env.OSTREL_REMOTE_DEBUGGING_PORT;
      delete process.env.OSTREL_REMOTE_DEBUGGING_PORT;
      let seen = null;
      try {
        await runApp([APP], {
          env: e,
          bound: 60000,
          onLine: (l, child) => {
            if (l.what !== 'loaded') return;
            const argv = l.browserArgv;
            const portFile = path.join(l.userData, 'ostrel-chromium', 'DevToolsActivePort');
            seen = { argv, announced: fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8') : null };
            if (!seen.announced) {
              child.kill('SIGTERM');
              return;
            }
            const port = Number(seen.announced.split('\n')[0]);
            fetch(`http://127.0.0.1:${port}/json/version`).then((r) => r.json())
              .then((v) => { seen.version = v; }, (err) => { seen.version = String(err); })
              .finally(() => child.kill('SIGTERM'));
          },
        });
      } finally {
        if (saved !== undefined) process.env.OSTREL_REMOTE_DEBUGGING_PORT = saved;
      }
      assert.ok(seen, 'the app never loaded its window');
      const opened = value === '0';
      assert.strictEqual(seen.argv.some((a) => a.startsWith('--remote-debugging-port')), opened, seen.argv.join(' '));
      if (!opened) {
        assert.strictEqual(seen.announced, null);
        return;
      }
      assert.ok(seen.argv.includes('--remote-debugging-address=127.0.0.1'));
      assert.ok(Number(seen.announced.split('\n')[0]) > 0, seen.announced);
      assert.match(String(seen.version && seen.version.Browser), /Chrom/, JSON.stringify(seen.version));
    }));
  }
});
