'use strict';
// Page → main → page round trips through the window runtime's Chromium tier, against the yardstick of one line
// echoed over raw loopback TCP by the same Node process. Prints both rates and their ratio; checks that every round
// trip came back with its own number.
//
//   NODE_PATH=build-ci/ostrel/runtime/npm/node_modules node bench/window_bench.js [round trips]
// (NODE_PATH only when ostrel/runtime has no node_modules of its own.)

const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const ROUNDS = Number(process.argv[2]) || 2000;

async function loopbackRate(rounds) {
  const server = net.createServer((c) => c.pipe(c));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const sock = net.connect(server.address().port, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  sock.setNoDelay(true);
  sock.setEncoding('utf8');
  let buf = '';
  let next = null;
  sock.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      next(line);
    }
  });
  const trip = (n) => new Promise((resolve) => {
    next = resolve;
    sock.write(`${JSON.stringify({ channel: 'ping', args: [n] })}\n`);
  });
  for (let n = 0; n < 200; n++) await trip(n);
  const t0 = process.hrtime.bigint();
  for (let n = 0; n < rounds; n++) {
    const back = JSON.parse(await trip(n));
    if (back.args[0] !== n) throw new Error(`loopback answered ${back.args[0]} for ${n}`);
  }
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  sock.destroy();
  server.close();
  return rounds / s;
}

async function windowRate(rounds) {
  delete process.env.DISPLAY;
  delete process.env.WAYLAND_DISPLAY;
  delete process.env.OSTREL_RUNTIME_TIER;
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-window-bench-'));
  process.env.XDG_CONFIG_HOME = config;
  const electron = require('../ostrel/runtime/electron');
  const { app, BrowserWindow, ipcMain } = electron;
  app.on('window-all-closed', () => {});
  try {
    await app.whenReady();
    const win = new BrowserWindow({ width: 400, height: 300, webPreferences: { nodeIntegration: true } });
    await win.loadURL('data:text/html,<title>bench</title>');
    ipcMain.on('ping', (event, n) => event.sender.send('pong', n));
    const run = (n) => win.webContents.executeJavaScript(`(async () => {
      const { ipcRenderer } = require('electron');
      let waiting = null;
      if (!window.onPong) {
        window.onPong = (e, n) => window.waiting(n);
        ipcRenderer.on('pong', (e, n) => window.onPong(e, n));
      }
      const trip = (n) => new Promise((resolve) => { window.waiting = resolve; ipcRenderer.send('ping', n); });
      const t0 = performance.now();
      for (let i = 0; i < ${n}; i++) {
        const back = await trip(i);
        if (back !== i) throw new Error('page got ' + back + ' for ' + i);
      }
      void waiting;
      return performance.now() - t0;
    })()`);
    await run(200);
    const ms = await run(rounds);
    // Bursts: one side sends them all without waiting; the other counts them in order.
    await win.webContents.executeJavaScript(`window.down = 0; require('electron').ipcRenderer.on('down', (e, n) => {
      if (n !== window.down) throw new Error('out of order'); window.down += 1;
      if (window.down === ${rounds}) require('electron').ipcRenderer.send('down-done'); })`);
    const downDone = new Promise((r) => ipcMain.once('down-done', r));
    let t0 = process.hrtime.bigint();
    for (let n = 0; n < rounds; n++) win.webContents.send('down', n);
    await downDone;
    const down = rounds / (Number(process.hrtime.bigint() - t0) / 1e9);
    let up = 0;
    const upDone = new Promise((r) => ipcMain.on('up', (e, n) => {
      if (n !== up) throw new Error('out of order');
      up += 1;
      if (up === rounds) r();
    }));
    t0 = process.hrtime.bigint();
    await win.webContents.executeJavaScript(`for (let n = 0; n < ${rounds}; n++) require('electron').ipcRenderer.send('up', n)`);
    await upDone;
    const upRate = rounds / (Number(process.hrtime.bigint() - t0) / 1e9);
    return { trips: rounds / (ms / 1000), down, up: upRate };
  } finally {
    const exited = electron.__chromium.browserExited();
    app.exit(0);
    if (exited) await exited;
    fs.rmSync(config, { recursive: true, force: true });
  }
}

(async () => {
  const loop = await loopbackRate(ROUNDS);
  const page = await windowRate(ROUNDS);
  console.log(`round trips: ${ROUNDS}`);
  console.log(`loopback line echo: ${loop.toFixed(0)} per second`);
  console.log(`page -> main -> page: ${page.trips.toFixed(0)} per second`);
  console.log(`ratio (window / loopback): ${(page.trips / loop).toFixed(3)}`);
  console.log(`bursts, main -> page: ${page.down.toFixed(0)} per second; page -> main: ${page.up.toFixed(0)} per second`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
