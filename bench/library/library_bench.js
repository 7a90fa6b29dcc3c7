#!/usr/bin/env node
'use strict';
// The real program with its window (headless) against the local cloud: a generated library walked and uploaded
// while the page is watched through the window's remote-debugging endpoint.
//
//   NODE_PATH=<build folder>/ostrel/runtime/npm/node_modules node bench/library/library_bench.js <build folder>
//
// (scripts/bench library builds what it needs and runs it so). Needs lame and sox (scripts/setup) and the built
// tessoruploader and tessor-local-cloud; takes a few minutes on 8 cores, mostly uploading.
//
// The library is LIBRARY_BENCH_FILES small MP3 files (default 50,000): a folder of 20,000 (fewer when the library is
// smaller) submitted first, whose walk publishes its pushes in one burst, then a folder with the rest. Measures:
// - the longest interval without the page updated (a file record applied or a folder line changed), from the first
//   submission to the last file uploaded;
// - from the burst's publication (the end of the uploader's walk thread, seen in /proc) to the burst's last push on
//   screen (the folder's line showing its total, which the page learns only after applying the walk's last push);
// - the peak resident memory of the window runtime (its Node processes) and the page's peak JS heap.
// Prints one row per measure (measure, ours, yardstick, ratio, target, met) and exits 1 when a target is missed or
// the work was not done (every file uploaded, as the page shows it).

const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const build = path.resolve(process.argv[2] || 'build-ci');
process.env.TESSOR_UPLOADER_BINARY = path.join(build, 'app', 'tessoruploader');
process.env.TESSOR_LOCAL_CLOUD_BINARY = path.join(build, 'testing', 'tessor-local-cloud');
const s = require('../../tests/window/support');

const FILES = Number(process.env.LIBRARY_BENCH_FILES || 50000);
const BURST = Math.min(20000, Math.floor(FILES / 2));
const PER_FOLDER = 250;
const MIB = 1024 * 1024;

// A few MPEG frames of silence-like tone without a Xing header, then an ID3v1 tag that makes each file (and its
// track) distinct: the cloud receives every one whole.
function makeLibrary(root) {
  const scratch = path.join(root, 'scratch');
  fs.mkdirSync(scratch, { recursive: true });
  const wav = s.makeWav(path.join(scratch, 'tone.wav'), 0.2);
  const mp3 = path.join(scratch, 'tone.mp3');
  childProcess.execFileSync('lame', ['--quiet', '-t', '-b', '32', '-m', 'm', wav, mp3]);
  const frames = fs.readFileSync(mp3);
  const tag = (title, artist, album) => {
    const t = Buffer.alloc(128);
    t.write('TAG', 0, 'latin1');
    t.write(title.slice(0, 30), 3, 'latin1');
    t.write(artist.slice(0, 30), 33, 'latin1');
    t.write(album.slice(0, 30), 63, 'latin1');
    t[127] = 12;
    return t;
  };
  const folder = (name, count, offset) => {
    const top = path.join(root, 'Music', name);
    for (let i = 0; i < count; i++) {
      const n = offset + i;
      const dir = path.join(top, `Artist ${Math.floor(n / (PER_FOLDER * 4))}`, `Album ${Math.floor(n / PER_FOLDER)}`);
      if (i === 0 || n % PER_FOLDER === 0) fs.mkdirSync(dir, { recursive: true });
      const artist = `Artist ${Math.floor(n / (PER_FOLDER * 4))}`;
      fs.writeFileSync(path.join(dir, `${String(n).padStart(6, '0')} Track.mp3`),
        Buffer.concat([frames, tag(`Track ${n}`, artist, `Album ${Math.floor(n / PER_FOLDER)}`)]));
    }
    return top;
  };
  return { burst: folder('Burst', BURST, 0), rest: folder('Library', FILES - BURST, BURST) };
}

// The processes below `pid`, by pid, with their parent and command.
function descendants(pid) {
  const byParent = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(e));
    } catch { /* ended meanwhile */ }
  }
  const out = [];
  const walk = (p) => {
    for (const c of byParent.get(p) || []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out;
}

function residentBytes(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

function isNode(pid) {
  try {
    return path.basename(fs.readlinkSync(`/proc/${pid}/exe`)).startsWith('node');
  } catch {
    return false;
  }
}

function hasThread(pid, name) {
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        if (fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim() === name) return true;
      } catch { /* ended meanwhile */ }
    }
  } catch { /* the process ended */ }
  return false;
}

// In the page: the stores (reached as React keeps them, as the window tests do), a sampler that notes when the page
// last changed (file records applied, folder lines shown) and the longest interval between changes, and the first
// time each watched folder's line showed its total.
function installSampler(page) {
  return page.evaluate(() => {
    const el = document.querySelector('[data-testid="upload-box"]');
    const key = el && Object.keys(el).find((k) => k.startsWith('__reactFiber$'));
    let state = null;
    for (let f = key ? el[key] : null; f && !state; f = f.return) {
      const p = f.memoizedProps;
      if (p && p.state && p.state.folderStore) state = p.state;
    }
    if (!state) throw new Error('the page\'s state is not reachable');
    const lines = () => Array.from(document.querySelectorAll('[data-testid="folder-status"]'), (n) => n.textContent).join('|');
    const sampler = { state, started: 0, last: 0, longest: 0, totals: {}, watch: {}, signature: '' };
    const tick = () => {
      const now = Date.now();
      const sig = `${state.fileStore.files.size}|${lines()}`;
      if (sampler.started && sig !== sampler.signature) {
        sampler.longest = Math.max(sampler.longest, now - sampler.last);
        sampler.last = now;
      }
      sampler.signature = sig;
      for (const [folderPath, total] of Object.entries(sampler.watch)) {
        if (sampler.totals[folderPath]) continue;
        const row = document.querySelector(`[data-testid="folder"][data-folder-path=${JSON.stringify(folderPath)}] [data-testid="folder-status"]`);
        const text = row ? row.textContent : '';
        const f = state.folderStore.byPath(folderPath);
        // Scanned, every file counted, and the line showing counts rather than the scan.
        if (f && f.isScanned && f.total === total && /^\d+ (of|files uploaded)/.test(text)) sampler.totals[folderPath] = now;
      }
    };
    sampler.timer = setInterval(tick, 20);
    sampler.submit = (folderPath, total) => {
      sampler.watch[folderPath] = total;
      if (!sampler.started) {
        sampler.started = Date.now();
        sampler.last = sampler.started;
      }
      const fs = state.folderStore;
      fs.addPaths([folderPath]);
      fs.enqueue(fs.byPath(folderPath), { makePlaylist: false, playlistName: '', cueIsPriority: false });
    };
    sampler.finish = () => {
      clearInterval(sampler.timer);
      tick();
      return { longest: Math.max(sampler.longest, Date.now() - sampler.last), totals: sampler.totals };
    };
    window.__librarySampler = sampler;
  });
}

// Playwright turns the DevTools Network domain on for every page it attaches to, and with it on Chromium mirrors each
// WebSocket frame of the page, payload and all, to that client: the page channel would carry the benchmark's watching
// as well as the app's work. Once signed in, the benchmark lets playwright go and watches the page over a bare
// DevTools connection of its own that only evaluates and reads the heap.
async function bareWindow(port, pageUrl) {
  const { ws: WebSocket } = require('playwright-core/lib/utilsBundle');
  const targets = await new Promise((resolve, reject) => {
    require('node:http').get(`http://127.0.0.1:${port}/json/list`, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => { try { resolve(JSON.parse(body)); } catch (e) { reject(e); } });
    }).on('error', reject);
  });
  const target = targets.find((t) => t.type === 'page' && t.url === pageUrl);
  if (!target) throw new Error(`no page at ${pageUrl} among ${targets.map((t) => t.url).join(', ')}`);
  const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false, maxPayload: 256 * MIB });
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  const pending = new Map();
  let nextId = 1;
  socket.on('message', (data) => {
    const m = JSON.parse(String(data));
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.error) p.reject(new Error(m.error.message)); else p.resolve(m.result);
  });
  socket.on('close', () => { for (const p of pending.values()) p.reject(new Error('the DevTools connection closed')); pending.clear(); });
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, method, params }));
  });
  return {
    send,
    async evaluate(fn, arg) {
      const { result, exceptionDetails } = await send('Runtime.evaluate', {
        expression: `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true,
      });
      if (exceptionDetails) throw new Error(exceptionDetails.exception ? exceptionDetails.exception.description : exceptionDetails.text);
      return result.value;
    },
    close: () => socket.close(),
  };
}

function folderLine(page, folderPath) {
  return page.evaluate((p) => {
    const row = document.querySelector(`[data-testid="folder"][data-folder-path=${JSON.stringify(p)}] [data-testid="folder-status"]`);
    return row ? row.textContent : '';
  }, folderPath);
}

async function main() {
  const reason = s.skipReason();
  if (reason && !/Xvfb/.test(reason)) throw new Error(reason);
  const root = s.tempRoot('library-bench');
  let cloud = null;
  let uploader = null;
  let win = null;
  let bare = null;
  const rows = [];
  let ok = true;
  try {
    const made = Date.now();
    const library = makeLibrary(root);
    process.stderr.write(`library of ${FILES} files made in ${((Date.now() - made) / 1000).toFixed(1)} s\n`);
    cloud = await s.startCloud(path.join(root, 'cloud'));
    const home = s.makeHome(root, cloud.rootsPath);
    // Headless: no display in the environment.
    uploader = new s.Proc('tessoruploader', process.env.TESSOR_UPLOADER_BINARY, [], {
      env: {
        HOME: home.home,
        PATH: `${home.bin}:/usr/bin:/bin`,
        TESSOR_SETTINGS: cloud.settingsPath,
        SSL_CERT_FILE: cloud.rootsPath,
        NODE_EXTRA_CA_CERTS: cloud.rootsPath,
        OSTREL_REMOTE_DEBUGGING_PORT: '0',
      },
    });
    win = await s.connectWindow(uploader, home.home);
    const { page: signInPage } = win;
    const BOUND = s.bound(60000);
    await signInPage.getByTestId('login-email').waitFor({ timeout: BOUND });
    await s.signIn(signInPage, uploader);
    await signInPage.getByTestId('upload-box').waitFor({ timeout: BOUND });
    const pageUrl = signInPage.url();
    await win.browser.close();
    win = null;
    const page = await bareWindow(s.devToolsPort(home.home), pageUrl);
    bare = page;
    await installSampler(page);

    // Memory, sampled through the run.
    const cdp = page;
    let runtimePeak = 0;
    let heapPeak = 0;
    let sampling = true;
    const sampleMemory = async () => {
      while (sampling) {
        const runtime = descendants(uploader.child.pid).filter(isNode).reduce((sum, p) => sum + residentBytes(p), 0);
        runtimePeak = Math.max(runtimePeak, runtime);
        try {
          const { usedSize } = await cdp.send('Runtime.getHeapUsage');
          heapPeak = Math.max(heapPeak, usedSize);
        } catch { /* the page is going */ }
        await new Promise((r) => setTimeout(r, 200));
      }
    };
    const memory = sampleMemory();

    // The burst: its walk's thread is watched from before the submission until it has ended.
    const pid = uploader.child.pid;
    let published = 0;
    const watchWalk = (async () => {
      const deadline = Date.now() + s.bound(60000);
      while (!hasThread(pid, 'folder-walk')) {
        if (Date.now() > deadline || uploader.result) throw new Error('the burst\'s walk never started');
        await new Promise((r) => setTimeout(r, 1));
      }
      for (;;) {
        if (!hasThread(pid, 'folder-walk')) return Date.now();
        await new Promise((r) => setTimeout(r, 1));
      }
    })();
    const started = Date.now();
    await page.evaluate(([p, n]) => window.__librarySampler.submit(p, n), [library.burst, BURST]);
    published = await watchWalk;
    await s.until(() => page.evaluate((p) => window.__librarySampler.totals[p] || 0, library.burst),
      { timeout: 120000, what: 'the burst on screen', proc: uploader });
    const shown = await page.evaluate((p) => window.__librarySampler.totals[p], library.burst);

    if (FILES - BURST > 0) await page.evaluate(([p, n]) => window.__librarySampler.submit(p, n), [library.rest, FILES - BURST]);
    const want = [[library.burst, BURST], [library.rest, FILES - BURST]].filter(([, n]) => n > 0);
    // Uploads take minutes: the bound is a safety net of a minute per thousand files.
    await s.until(async () => {
      for (const [p, n] of want) if (!(await folderLine(page, p)).startsWith(`${n} files uploaded`)) return false;
      return true;
    }, { timeout: Math.max(120000, FILES * 60), what: 'every file uploaded', proc: uploader });
    const ended = Date.now();
    const { longest } = await page.evaluate(() => window.__librarySampler.finish());
    sampling = false;
    await memory;
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize: heapAfter } = await cdp.send('Runtime.getHeapUsage');
    const lines = [];
    for (const [p] of want) lines.push(await folderLine(page, p));
    process.stderr.write(`walked and uploaded in ${((ended - started) / 1000).toFixed(1)} s: ${lines.join('; ')}\n`);

    const row = (label, oursText, target, met) => {
      rows.push([label, oursText, '-', '-', target, met ? 'yes' : 'NO']);
      if (!met) ok = false;
    };
    const k = (n) => `${Math.round(n / 1000)}k`;
    row(`${k(FILES)}-file library walked and uploaded, window open: longest interval without the page updated`,
      `${longest} ms`, '<= 1000 ms', longest <= 1000);
    row(`a ${k(BURST)}-file folder's walk: its pushes' publication ended to the last on screen`,
      `${shown - published} ms`, '<= 1000 ms', shown - published <= 1000);
    row(`${k(FILES)}-file library: the window runtime resident (peak)`, `${(runtimePeak / MIB).toFixed(1)} MiB`,
      '<= 150 MiB', runtimePeak <= 150 * MIB);
    row(`${k(FILES)}-file library: the page's JS heap (peak, garbage included)`, `${(heapPeak / MIB).toFixed(1)} MiB`,
      '<= 100 MiB', heapPeak <= 100 * MIB);
    rows.push([`${k(FILES)}-file library: the page's JS heap after a collection, at the end`,
      `${(heapAfter / MIB).toFixed(1)} MiB`, '-', '-', '—', '-']);
    bare.close();
    bare = null;
    const end = await uploader.stop();
    if (end.code !== 0) throw new Error(`the uploader ended with ${JSON.stringify(end)}\n${uploader.output()}`);
  } finally {
    if (bare) bare.close();
    await s.cleanUp(root, { win, uploader, cloud });
  }
  const head = ['measure', 'ours', 'yardstick', 'ratio', 'target', 'met'];
  const width = head.map((_, i) => Math.max(...[head, ...rows].map((r) => String(r[i]).length)));
  for (const r of [head, ...rows]) console.log(r.map((c, i) => String(c).padEnd(width[i])).join('  ').trimEnd());
  console.log(`${os.cpus().length} cores; load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} at the end`);
  return ok;
}

main().then((ok) => process.exit(ok ? 0 : 1), (e) => {
  process.stderr.write(`library_bench: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
