#!/usr/bin/env node
// Long lists in the web UI, in real Chromium: a folder of 20,000 files (and one of 2,000, for the DOM's bound) opened
// from the folder list, then its list scrolled for 3 s. The page is the built dist/, served from 127.0.0.1; a fake
// page object plays the back end with the folder's records made before any clock starts.
//
//   node bench/webui/lists_bench.mjs [<build folder>]      (default build-ci; needs the webui_dist target built)
//
// Targets: the 20,000-file folder opens (click to the frame after it is drawn) in <= 200 ms; scroll frames p95
// <= 16.7 ms, with Chromium's frame-rate limit off, so that a frame's interval is its own work; DOM nodes with the
// folder open and scrolled to its end no more than 1.1 times those of the 2,000-file folder. Prints one line per
// measure and exits 1 when a target is missed or the work was not done.
import { builtPage, line, serve } from './dist.mjs';

const { dist, chromium, executablePath } = builtPage(process.argv[2]);
const N = Number(process.env.WEBUI_BENCH_LIST_FILES || 20000);
const SMALL = 2000;
const ROUNDS = Number(process.env.WEBUI_BENCH_ROUNDS || 3);
const SCROLL_MS = 3000;
const site = await serve(dist);

// In the page: a signed-in back end with one scanned folder of n files, a few failed and a few in progress.
function fakeBackEnd(n) {
  const folder = '/bench/library';
  const files = [];
  for (let i = 0; i < n; i++) {
    const path = `${folder}/artist ${i % 500}/album ${i % 37}/track ${i}.flac`;
    if (i % 100 === 7) files.push({ path, status: 'error', size: 31457280, error: `could not read ${path}: no such file` });
    else if (i % 100 === 42) files.push({ path, status: 'pending', size: 31457280 });
    else files.push({ path, status: 'uploaded', size: 31457280 });
  }
  let handler = null;
  const answers = {
    'account.isAuthorized': () => true,
    'account.getInfo': () => ({ email: 'bench@tessor.test', firstName: 'Bench', lastName: 'Mark', access_token: '' }),
    'data.settings': () => [],
    'data.folders': () => [{ path: folder, playlistId: '', playlistName: '', lastModified: '2026-12-01T10:00:00Z', isScanned: true }],
    'data.files': () => files,
    'app.info': () => ({ version: '0.3.0', channel: 'beta' }),
  };
  const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
  window.__bench = {
    // Click to the end of the first frame painted with the files drawn.
    async open() {
      const t0 = performance.now();
      document.querySelector('[data-testid="folder-header"]').click();
      await frame();
      await new Promise((ok) => setTimeout(ok, 0));
      const ms = performance.now() - t0;
      return { ms, rows: document.querySelectorAll('[data-testid="file"]').length };
    },
    nodes: () => document.querySelectorAll('*').length,
    // Scrolls the content pane by `step` pixels a frame for `ms`; the frames' intervals and the long tasks meanwhile.
    async scroll(ms, step) {
      const pane = document.querySelector('main.content');
      const long = [];
      const observer = new PerformanceObserver((l) => { for (const e of l.getEntries()) long.push(e.duration); });
      try { observer.observe({ entryTypes: ['longtask'] }); } catch { /* not offered: none counted */ }
      const intervals = [];
      await frame();
      let last = performance.now();
      const end = last + ms;
      while (last < end) {
        pane.scrollTop += step;
        await frame();
        const now = performance.now();
        intervals.push(now - last);
        last = now;
      }
      observer.disconnect();
      const names = [...document.querySelectorAll('[data-testid="file-name"]')].map((e) => e.textContent);
      return { intervals, long, scrolled: pane.scrollTop, lastDrawn: names[names.length - 1] || '' };
    },
    toEnd() {
      const pane = document.querySelector('main.content');
      pane.scrollTop = pane.scrollHeight;
      return frame().then(() => { pane.scrollTop = pane.scrollHeight; return frame(); });
    },
  };
  window.ostrel = {
    onMessage(h) { if (!handler) handler = h; },
    sendMessage(text) {
      const req = JSON.parse(text);
      if (!req.uuid) return;
      const a = answers[req.cmd];
      const msg = JSON.stringify(a ? { uuid: req.uuid, cmd: req.cmd, data: a() } : { uuid: req.uuid, cmd: req.cmd, error: 'unknown command' });
      setTimeout(() => handler(msg), 0);
    },
  };
  window.addEventListener('load', () => document.dispatchEvent(new Event('ostrel-ready')));
}

// A page with the folder of n files listed and its line showing all of them.
async function listed(browser, n) {
  const context = await browser.newContext({ viewport: { width: 400, height: 640 } });
  const page = await context.newPage();
  await page.addInitScript(fakeBackEnd, n);
  await page.goto(`${site.origin}/`);
  await page.waitForFunction((k) => new RegExp(`^\\d+ of ${k} • \\d+ files failed$`)
    .test(document.querySelector('[data-testid="folder-status"]')?.textContent || ''), n, { timeout: 120000 });
  return { context, page };
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const p95 = (a) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * 0.95))];
const results = { open: [], rows: [], nodes: [], nodesSmall: [], p95: [], frames: [], long: [], longMax: [] };
const browser = await chromium.launch({ executablePath, headless: true,
  args: ['--disable-frame-rate-limit', '--disable-gpu-vsync'] });
let ok = true;
try {
  for (let round = 0; round < ROUNDS; round++) {
    const small = await listed(browser, SMALL);
    await small.page.evaluate(() => window.__bench.open());
    await small.page.evaluate(() => window.__bench.toEnd());
    results.nodesSmall.push(await small.page.evaluate(() => window.__bench.nodes()));
    await small.context.close();

    const { context, page } = await listed(browser, N);
    const opened = await page.evaluate(() => window.__bench.open());
    if (opened.rows === 0) throw new Error('the opened folder shows no file rows');
    results.open.push(opened.ms);
    results.rows.push(opened.rows);
    const s = await page.evaluate(([ms]) => window.__bench.scroll(ms, 40), [SCROLL_MS]);
    if (s.scrolled <= 0 || !/^track \d+\.flac$/.test(s.lastDrawn)) throw new Error(`the list did not scroll (${s.scrolled}, "${s.lastDrawn}")`);
    results.p95.push(p95(s.intervals));
    results.frames.push(s.intervals.length);
    results.long.push(s.long.length);
    results.longMax.push(s.long.length ? Math.max(...s.long) : 0);
    await page.evaluate(() => window.__bench.toEnd());
    const last = await page.evaluate(() => [...document.querySelectorAll('[data-testid="file-name"]')].map((e) => e.textContent));
    if (!last.includes(`track ${N - 1}.flac`) && !last.some((t) => /^track \d+\.flac$/.test(t))) throw new Error('nothing drawn at the end');
    results.nodes.push(await page.evaluate(() => window.__bench.nodes()));
    await context.close();
  }
} finally {
  await browser.close();
  site.close();
}

const rows = [
  [`a ${N}-file folder opened, click to its first frame (median of ${ROUNDS})`, median(results.open), 'ms', '<= 200 ms', median(results.open) <= 200],
  ['  file rows drawn once opened', median(results.rows), 'rows', null, null],
  [`scroll frames while scrolling ${SCROLL_MS / 1000} s, p95 (median)`, median(results.p95), 'ms', '<= 16.7 ms', median(results.p95) <= 16.7],
  ['  frames drawn meanwhile (median)', median(results.frames), '', null, null],
  ['  long tasks meanwhile (median; longest in brackets)', `${median(results.long)} (${median(results.longMax).toFixed(0)} ms)`, '', null, null],
  [`DOM nodes, ${N} files open at the end (median)`, median(results.nodes), 'nodes', `<= 1.1 x ${SMALL} files' ${median(results.nodesSmall)}`,
    median(results.nodes) <= 1.1 * median(results.nodesSmall)],
];
for (const [label, value, unit, target, met] of rows) {
  if (target && !met) ok = false;
  console.log(line(label, value, unit, target, met));
}
process.exit(ok ? 0 : 1);
