#!/usr/bin/env node
// The real program's window against a bare headless Chromium, both started as processes the same way, each with a
// DevTools port of its own (the uploader's through OSTREL_REMOTE_DEBUGGING_PORT) that the bench reaches only after
// the clock has stopped:
//   launch to the login screen painted: from the spawn of tessoruploader (against the local cloud's stand-ins, on a
//   data directory provisioned by an earlier start) to the paint of its sign-in screen in the window's page, against
//   `chromium --headless` spawned with a static page of the same size (the sign-in screen as drawn, its styles
//   inlined, padded to the bytes the window loaded) to that page's paint; the paint is the page's own largest
//   contentful paint, on the wall clock;
//   the whole process tree idle after sign-in (the uploader, the runtime's Node, the browser and its helpers): PSS
//   summed over the tree and CPU over a quiet spell, against the bare Chromium idle on that static page.
// Both run in turns; medians of the rounds.
//
//   node bench/start/launch_bench.mjs [<build folder>] [--out <file>]   (default build-ci; needs tessoruploader and
//                                                                        tessor-local-cloud built)
// Targets: launch <= 1.3x the bare Chromium; idle PSS <= the bare Chromium's + 120 MiB; idle CPU <= 1 % of a core.
// Prints one row per measure (measure, ours, yardstick, ratio, target, met) and exits 1 when a target is missed;
// with --out it also writes the measures as a benchmark result, for scripts/bench's table.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const cli = process.argv.slice(2);
const outAt = cli.indexOf('--out');
const out = outAt >= 0 ? cli.splice(outAt, 2)[1] : null;
const build = resolve(cli[0] || join(here, '..', '..', 'build-ci'));
const UPLOADER = join(build, 'app', 'tessoruploader');
const CLOUD = join(build, 'testing', 'tessor-local-cloud');
const CHROMIUM = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';
const ROUNDS = Number(process.env.LAUNCH_BENCH_ROUNDS || 5);
const QUIET_MS = Number(process.env.LAUNCH_BENCH_QUIET_MS || 10000);
const SETTLE_MS = Number(process.env.LAUNCH_BENCH_SETTLE_MS || 5000);
const BOUND_MS = 120000;
for (const f of [UPLOADER, CLOUD]) {
  if (!existsSync(f)) {
    console.error(`${f} is not built: cmake --build ${build} --target tessoruploader tessor-local-cloud`);
    process.exit(2);
  }
}
const { chromium } = createRequire(join(build, 'ostrel', 'runtime', 'npm', 'package.json'))('playwright-core');

const root = mkdtempSync(join(tmpdir(), 'launch-bench-'));
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls for a condition, for the bench only (tests wait on the condition itself).
async function until(what, fn, bound = BOUND_MS) {
  const deadline = Date.now() + bound;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what} within ${bound} ms`);
    await pause(5);
  }
}

function started(argv, env) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let out = '';
  child.stdout.on('data', (d) => { if (out.length < 65536) out += d; });
  child.stderr.on('data', (d) => { if (out.length < 65536) out += d; });
  child.exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  child.output = () => out;
  return child;
}

async function ended(child, signal = 'SIGTERM') {
  try { process.kill(child.pid, signal); } catch { /* gone */ }
  const bound = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 30000);
  const r = await child.exited;
  clearTimeout(bound);
  return r;
}

// The DevTools port a Chromium announced in its profile.
function announcedPort(profile) {
  try {
    const port = Number(readFileSync(join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]);
    return port > 0 ? port : null;
  } catch {
    return null;
  }
}

// The page's own largest contentful paint once `ready` holds in it, on the wall clock (epoch milliseconds).
async function paintedAt(page, ready) {
  await page.waitForFunction(ready, null, { timeout: BOUND_MS, polling: 20 });
  return page.evaluate(() => new Promise((ok) => {
    new PerformanceObserver((list, obs) => {
      const entries = list.getEntries();
      const last = entries[entries.length - 1];
      obs.disconnect();
      ok(performance.timeOrigin + (last.renderTime || last.startTime));
    }).observe({ type: 'largest-contentful-paint', buffered: true });
  }));
}

function descendants(pid) {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) || []));
  return all;
}

// PSS in MiB and CPU ticks of a process tree.
function treeUsage(pid) {
  let pssKiB = 0;
  let ticks = 0;
  for (const p of descendants(pid)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) pssKiB += Number(m[1]);
      const text = readFileSync(`/proc/${p}/stat`, 'utf8');
      const stat = text.slice(text.lastIndexOf(')') + 2).split(' ');
      // utime and stime (the fields after the state, ppid, ... as proc(5) numbers them 14 and 15)
      ticks += Number(stat[11]) + Number(stat[12]);
    } catch { /* gone */ }
  }
  return { pssMiB: pssKiB / 1024, ticks };
}

const TICKS_PER_S = 100;
// CPU (% of one core) over a quiet spell after settling, then PSS at its end.
async function idle(pid) {
  await pause(SETTLE_MS);
  const a = treeUsage(pid);
  const t0 = performance.now();
  await pause(QUIET_MS);
  const b = treeUsage(pid);
  const s = (performance.now() - t0) / 1000;
  return { pssMiB: b.pssMiB, cpu: (100 * (b.ticks - a.ticks)) / TICKS_PER_S / s };
}

// ---- the local cloud and the uploader ---------------------------------------------------------------------------
const cloudDir = join(root, 'cloud');
const cloud = started([CLOUD, '--quiet', cloudDir], process.env);
await until('the local cloud starting', () => existsSync(join(cloudDir, 'settings.json')), 30000);
const home = join(root, 'home');
// The window's browser trusts the local cloud's test root through an NSS store in the home, as in the window tests.
const nss = join(home, '.pki', 'nssdb');
mkdirSync(nss, { recursive: true });
execFileSync('certutil', ['-d', `sql:${nss}`, '-N', '--empty-password']);
execFileSync('certutil', ['-d', `sql:${nss}`, '-A', '-n', 'local cloud root', '-t', 'C,,', '-i', join(cloudDir, 'roots.pem')]);
const uploaderEnv = {
  HOME: home, PATH: '/usr/bin:/bin', TESSOR_SETTINGS: join(cloudDir, 'settings.json'),
  SSL_CERT_FILE: join(cloudDir, 'roots.pem'), NODE_EXTRA_CA_CERTS: join(cloudDir, 'roots.pem'),
  OSTREL_REMOTE_DEBUGGING_PORT: '0',
};
const profile = join(home, '.config', 'Electron', 'ostrel-chromium');
const LOGIN = () => document.querySelector('[data-testid="login-submit"]') !== null;
const SIGNED_IN = () => document.querySelector('[data-testid="upload-box"]') !== null;
// The password sign-in goes on the authorization address the program's login start gave the page.
const AUTHORIZING = () => {
  const el = document.querySelector('[data-testid="login-email"]');
  const key = el && Object.keys(el).find((k) => k.startsWith('__reactFiber$'));
  for (let f = key ? el[key] : null; f; f = f.return) {
    const st = f.memoizedProps && f.memoizedProps.state;
    if (st && st.userStore) return Boolean(st.userStore.authorizeUrl);
  }
  return false;
};

// One start: to the login painted; then, when asked, sign in and measure the idle tree. Ends the program.
async function uploaderRound({ signIn }) {
  rmSync(join(profile, 'DevToolsActivePort'), { force: true });
  const t0 = Date.now();
  const child = started([UPLOADER], uploaderEnv);
  const result = {};
  let browser = null;
  try {
    const port = await until('the window\'s DevTools port', () => announcedPort(profile));
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: BOUND_MS });
    const page = await until('the window\'s page', () => browser.contexts().flatMap((c) => c.pages())
      .find((p) => p.url().startsWith('http://127.0.0.1:')));
    result.launchMs = (await paintedAt(page, LOGIN)) - t0;
    if (signIn) {
      result.html = await page.evaluate(() => {
        const css = [...document.styleSheets].map((s) => { try { return [...s.cssRules].map((r) => r.cssText).join('\n'); } catch { return ''; } }).join('\n');
        const bytes = performance.getEntriesByType('resource').reduce((n, e) => n + (e.encodedBodySize || 0), 0) +
          (performance.getEntriesByType('navigation')[0]?.encodedBodySize || 0);
        return { body: document.body.innerHTML, css, bytes };
      });
      await page.waitForFunction(AUTHORIZING, null, { timeout: BOUND_MS, polling: 50 });
      await page.fill('[data-testid="login-email"]', 'demo@tessor.test');
      await page.fill('[data-testid="login-password"]', 'demo');
      await page.click('[data-testid="login-submit"]');
      await page.waitForFunction(SIGNED_IN, null, { timeout: BOUND_MS, polling: 50 });
    }
    await browser.close();
    browser = null;
    if (signIn) result.idle = await idle(child.pid);
  } catch (e) {
    if (browser) await browser.close().catch(() => {});
    await ended(child, 'SIGKILL');
    throw new Error(`${e.message}; the uploader said: ${child.output().slice(-2000)}`);
  }
  const end = await ended(child);
  if (end.code !== 0) throw new Error(`the uploader ended with ${JSON.stringify(end)}: ${child.output()}`);
  // The program signs in from its store at its next start: the sign-in is forgotten for the next round.
  rmSync(join(home, '.tessoruploader', 'db'), { recursive: true, force: true });
  return result;
}

// ---- the bare Chromium on a static page of the same size --------------------------------------------------------
function staticPage({ body, css, bytes }) {
  const page = `<!doctype html><html><head><meta charset="utf-8"><title>Tessor Uploader</title><style>${css}</style></head>` +
    `<body>${body.replace(/<img[^>]*>/g, '')}</body></html>`;
  const pad = Math.max(0, bytes - Buffer.byteLength(page));
  return `${page}<!--${'x'.repeat(pad)}-->`;
}

const bareProfile = join(root, 'bare-profile');
async function bareRound(file, { measureIdle }) {
  rmSync(join(bareProfile, 'DevToolsActivePort'), { force: true });
  const argv = [CHROMIUM, '--headless', `--user-data-dir=${bareProfile}`, '--remote-debugging-port=0',
    '--remote-debugging-address=127.0.0.1', '--no-first-run', '--window-size=400,640'];
  if (process.getuid() === 0) argv.push('--no-sandbox');
  argv.push(`file://${file}`);
  const t0 = Date.now();
  const child = started(argv, Object.assign({}, process.env, { DISPLAY: '', WAYLAND_DISPLAY: '' }));
  const result = {};
  try {
    const port = await until('the bare Chromium\'s DevTools port', () => announcedPort(bareProfile));
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: BOUND_MS });
    try {
      const page = await until('the bare page', () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith('file:')));
      result.launchMs = (await paintedAt(page, LOGIN)) - t0;
    } finally {
      await browser.close();
    }
    if (measureIdle) result.idle = await idle(child.pid);
  } finally {
    await ended(child);
  }
  return result;
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const ours = { launch: [], pss: [], cpu: [] };
const yard = { launch: [], pss: [], cpu: [] };
let failure = null;
try {
  // The first start provisions the runtime into the data directory and makes the browser's profile, as the first
  // start after an install does; the page it drew gives the static one. The measured rounds follow.
  const first = await uploaderRound({ signIn: true });
  const file = join(root, 'login.html');
  writeFileSync(file, staticPage(first.html));
  await bareRound(file, { measureIdle: false });
  for (let i = 0; i < ROUNDS; i++) {
    // Idle is measured on every other round: it takes a quiet spell.
    const measureIdle = i % 2 === 0;
    const o = await uploaderRound({ signIn: measureIdle });
    const y = await bareRound(file, { measureIdle });
    ours.launch.push(o.launchMs);
    yard.launch.push(y.launchMs);
    if (measureIdle) {
      ours.pss.push(o.idle.pssMiB);
      ours.cpu.push(o.idle.cpu);
      yard.pss.push(y.idle.pssMiB);
      yard.cpu.push(y.idle.cpu);
    }
  }
} catch (e) {
  failure = e;
} finally {
  await ended(cloud);
  rmSync(root, { recursive: true, force: true });
}
if (failure) {
  console.error(`launch_bench: ${failure.stack || failure}`);
  if (out) {
    writeFileSync(out, JSON.stringify({ benchmarks: [{ name: 'BM_LaunchVsBareChromium', error_occurred: true, error_message: String(failure.message).slice(0, 200) }] }));
  }
  process.exit(1);
}

if (out) {
  writeFileSync(out, JSON.stringify({
    benchmarks: [{
      name: 'BM_LaunchVsBareChromium', rounds: ROUNDS,
      ours_ms: median(ours.launch), yard_ms: median(yard.launch), ratio: median(ours.launch) / median(yard.launch),
      ours_pss_mib: median(ours.pss), yard_pss_mib: median(yard.pss), ours_cpu_pct: median(ours.cpu), yard_cpu_pct: median(yard.cpu),
    }],
  }));
}
const rows = [];
const l = median(ours.launch) / median(yard.launch);
rows.push(['launch to the login screen painted, headless, vs a bare chromium --headless on a static page of the same size (median)',
  `${median(ours.launch).toFixed(0)} ms`, `${median(yard.launch).toFixed(0)} ms`, l.toFixed(2), '<= 1.3', l <= 1.3]);
const pss = median(ours.pss) - median(yard.pss);
rows.push(['the whole tree idle after sign-in, PSS, vs a bare headless Chromium on that page (median)',
  `${median(ours.pss).toFixed(0)} MiB`, `${median(yard.pss).toFixed(0)} MiB`, `+${pss.toFixed(0)} MiB`, '<= +120 MiB', pss <= 120]);
rows.push(['the whole tree idle after sign-in, CPU of one core (median)', `${median(ours.cpu).toFixed(2)} %`,
  `${median(yard.cpu).toFixed(2)} %`, '-', '<= 1 %', median(ours.cpu) <= 1]);
const head = ['measure', 'ours', 'yardstick', 'ratio', 'target', 'met'];
const cells = rows.map((r) => [...r.slice(0, 5), r[5] ? 'yes' : 'NO']);
const width = head.map((h, i) => Math.max(h.length, ...cells.map((c) => String(c[i]).length)));
for (const r of [head, ...cells]) console.log(r.map((c, i) => String(c).padEnd(width[i])).join('  '));
process.exit(rows.every((r) => r[5]) ? 0 : 1);
