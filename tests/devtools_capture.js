'use strict';
// Writes a PNG of a page of a running Chromium, taken over the DevTools port the browser announces in
// <profile>/DevToolsActivePort: the first page whose address begins with <url prefix>. Only the page's own DevTools
// session is used, so whoever else drives the browser is not disturbed.
//
//   node --experimental-websocket devtools_capture.js <DevToolsActivePort file> <url prefix> <out.png>
//
// Ends with status 0 once the file is written, 1 on any failure, 2 when nothing came within its bound.

const fs = require('fs');

const BOUND_MS = 60000;
const [portFile, prefix, out] = process.argv.slice(2);

function fail(message, status = 1) {
  process.stderr.write(`devtools_capture: ${message}\n`);
  process.exit(status);
}

setTimeout(() => fail(`no capture within ${BOUND_MS} ms`, 2), BOUND_MS).unref();

async function main() {
  const port = Number(fs.readFileSync(portFile, 'utf8').split('\n')[0].trim());
  if (!Number.isInteger(port) || port <= 0) throw new Error(`no port in ${portFile}`);
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const target = targets.find((t) => t.type === 'page' && String(t.url).startsWith(prefix));
  if (!target) throw new Error(`no page at ${prefix} among ${JSON.stringify(targets.map((t) => t.url))}`);
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  const png = await new Promise((resolve, reject) => {
    ws.onerror = (e) => reject(new Error(`DevTools connection: ${e.message || e.type}`));
    ws.onclose = () => reject(new Error('DevTools connection closed before the capture came'));
    ws.onopen = () => ws.send(JSON.stringify({ id: 1, method: 'Page.captureScreenshot', params: { format: 'png' } }));
    ws.onmessage = (m) => {
      const reply = JSON.parse(m.data);
      if (reply.id !== 1) return;
      if (reply.error) reject(new Error(`Page.captureScreenshot: ${JSON.stringify(reply.error)}`));
      else resolve(Buffer.from(reply.result.data, 'base64'));
    };
  });
  fs.writeFileSync(out, png);
  process.exit(0);
}

main().catch((e) => fail(e && e.message ? e.message : String(e)));
