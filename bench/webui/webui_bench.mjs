#!/usr/bin/env node
// The web UI in real Chromium: the first page load, then 50,000 file records (one data.files answer) and 50,000
// status pushes merged, with the page's JS heap after a garbage collection. The page is the built dist/, served
// from 127.0.0.1; a fake page object plays the back end, its messages built before the clock starts.
//
//   node bench/webui/webui_bench.mjs [<build folder>]      (default build-ci; needs the webui_dist target built)
//
// Targets: merge < 1 s, page heap <= 100 MiB, first load < 1 s. Prints one line per measure and exits 1 when a
// target is missed or the work was not done.
import { builtPage, serve } from './dist.mjs';

const { dist, chromium, executablePath: CHROMIUM } = builtPage(process.argv[2]);
const N = Number(process.env.WEBUI_BENCH_FILES || 50000);
const ROUNDS = Number(process.env.WEBUI_BENCH_ROUNDS || 3);
const { origin, close: closeServer } = await serve(dist);

// In the page: a signed-in back end with one folder; the bench drives it through window.__bench.
function fakeBackEnd(n) {
  let handler = null;
  const folder = '/bench/library';
  const paths = [];
  for (let i = 0; i < n; i++) paths.push(`${folder}/artist ${i % 500}/album ${i % 37}/track ${i}.flac`);
  let filesAnswer = null;
  const queue = [];
  const answers = {
    'account.isAuthorized': () => true,
    'account.getInfo': () => ({ email: 'bench@tessor.test', firstName: 'Bench', lastName: 'Mark', access_token: '' }),
    'data.settings': () => [],
    'data.folders': () => [{ path: folder, playlistId: '', playlistName: '', lastModified: '2026-12-01T10:00:00Z', isScanned: true }],
    'app.info': () => ({ version: '0.3.0', channel: 'beta' }),
  };
  window.__bench = {
    // Messages are built here, before any clock starts.
    prepare() {
      const records = paths.map((path) => ({ status: 'pending', rootDir: folder, path, playlistId: '', size: 31457280, cueIsPriority: false }));
      window.__bench.filesText = (uuid) => JSON.stringify({ uuid, cmd: 'data.files', data: records });
      window.__bench.pushes = paths.map((path) => JSON.stringify({ uuid: '', cmd: 'upload.uploaded',
        data: { status: 'uploaded', rootDir: folder, path, playlistId: '', size: 31457280, cueIsPriority: false } }));
    },
    // The page asked for its files at start; that answer is held back until the bench releases it.
    waitForFilesRequest() {
      return new Promise((ok) => {
        const check = () => (filesAnswer ? ok(true) : setTimeout(check, 5));
        check();
      });
    },
    // Delivers the records, then the pushes in batches of `batch` per task, as the runtime hands over messages
    // that arrive together; resolves when the folder's line shows the result.
    run(batch) {
      const status = () => document.querySelector('[data-testid="folder-status"]');
      const until = (text) => new Promise((ok) => {
        const check = () => (status() && status().textContent === text ? ok(performance.now()) : requestAnimationFrame(check));
        check();
      });
      const t0 = performance.now();
      handler(window.__bench.filesText(filesAnswer));
      // A message channel yields to the page between batches without the clamping of nested timers.
      const channel = new MessageChannel();
      return until(`0 of ${n}`).then((t1) => new Promise((ok) => {
        let i = 0;
        const pushes = window.__bench.pushes;
        channel.port1.onmessage = () => {
          const end = Math.min(i + batch, pushes.length);
          for (; i < end; i++) handler(pushes[i]);
          if (i < pushes.length) channel.port2.postMessage(0);
          else until(`${n} files uploaded`).then((t2) => ok({ records: t1 - t0, pushes: t2 - t1, total: t2 - t0 }));
        };
        channel.port2.postMessage(0);
      }));
    },
  };
  window.ostrel = {
    onMessage(h) { if (!handler) handler = h; },
    sendMessage(text) {
      const req = JSON.parse(text);
      if (!req.uuid) return;
      if (req.cmd === 'data.files') { filesAnswer = req.uuid; return; }
      const a = answers[req.cmd];
      const msg = a ? { uuid: req.uuid, cmd: req.cmd, data: a() } : { uuid: req.uuid, cmd: req.cmd, error: 'unknown command' };
      queue.push(JSON.stringify(msg));
      setTimeout(() => { while (queue.length) handler(queue.shift()); }, 0);
    },
  };
  window.addEventListener('load', () => document.dispatchEvent(new Event('ostrel-ready')));
}

const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true });
const results = { load: [], merge: [], records: [], pushes: [], heap: [] };
try {
  for (let round = 0; round < ROUNDS; round++) {
    const context = await browser.newContext({ viewport: { width: 400, height: 640 } });
    const page = await context.newPage();
    await page.addInitScript(fakeBackEnd, N);
    const t0 = Date.now();
    await page.goto(`${origin}/`);
    await page.getByTestId('folder-status').waitFor();
    results.load.push(Date.now() - t0);
    await page.evaluate(() => window.__bench.waitForFilesRequest());
    await page.evaluate(() => window.__bench.prepare());
    const cdp = await context.newCDPSession(page);
    const r = await page.evaluate(() => window.__bench.run(1000));
    // The page's own state stays; the bench's prepared messages are dropped before the heap is read.
    await page.evaluate(() => { delete window.__bench.pushes; delete window.__bench.filesText; });
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    const shown = await page.getByTestId('folder-status').textContent();
    if (shown !== `${N} files uploaded`) throw new Error(`the page shows "${shown}"`);
    results.merge.push(r.total);
    results.records.push(r.records);
    results.pushes.push(r.pushes);
    results.heap.push(heap.usedSize / 1048576);
    await context.close();
  }
} finally {
  await browser.close();
  closeServer();
}

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const rows = [
  [`first page load to the folder list (median of ${ROUNDS})`, median(results.load), 'ms', 1000],
  [`${N} records + ${N} status pushes merged and shown (median)`, median(results.merge), 'ms', 1000],
  ['  of which the records (one data.files answer)', median(results.records), 'ms', null],
  ['  of which the pushes (batches of 1000 a task)', median(results.pushes), 'ms', null],
  ['page JS heap after the merge, after a GC (median)', median(results.heap), 'MiB', 100],
];
let ok = true;
for (const [label, value, unit, target] of rows) {
  const met = target === null ? '' : value < target || (unit === 'MiB' && value <= target) ? 'yes' : 'NO';
  if (met === 'NO') ok = false;
  console.log(`${label.padEnd(62)} ${value.toFixed(1).padStart(8)} ${unit.padEnd(3)} ${target === null ? '' : `target ${unit === 'MiB' ? '<=' : '<'} ${target} ${unit}: ${met}`}`);
}
process.exit(ok ? 0 : 1);
