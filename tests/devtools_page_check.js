'use strict';
// Checks the uploader's window over the DevTools port its browser announces in <profile>/DevToolsActivePort: waits
// (through the browser's own target events) for a page whose address begins with <url prefix>, then in that page
// sends the back end a window request through the page object and waits for its reply. With a POST address and a
// JSON body it then posts that body from the page as the sign-in page does (cross-origin, JSON). Prints one JSON line
// {"url", "title", "reply", "posted"?: {"status", "body"} or {"error"}} and ends with status 0; 1 on any failure, 2
// when nothing came within its bound.
//
//   node --experimental-websocket devtools_page_check.js <DevToolsActivePort file> <url prefix> <request JSON>
//       [<POST address> <POST JSON>]
//
// The reply is read where the page object receives it (its message channel), so the page's own handler, if it has
// one, still gets every message.

const fs = require('fs');

const BOUND_MS = 60000;
const [portFile, prefix, request, postUrl, postBody] = process.argv.slice(2);

function fail(message, status = 1) {
  process.stderr.write(`devtools_page_check: ${message}\n`);
  process.exit(status);
}

setTimeout(() => fail(`no answer within ${BOUND_MS} ms`, 2), BOUND_MS).unref();

// What runs in the page: the request goes out through the page object, the reply with its uuid comes back.
function inPage(text, post) {
  return `(async () => {
    if (!window.ostrel) await new Promise((resolve) => document.addEventListener('ostrel-ready', resolve, { once: true }));
    const wanted = JSON.parse(${JSON.stringify(text)}).uuid;
    const { ipcRenderer } = require('electron');
    const reply = await new Promise((resolve) => {
      ipcRenderer.on('ipc.cmd.message', (event, arg) => {
        let m;
        try { m = JSON.parse(arg.message); } catch { return; }
        if (m && m.uuid === wanted) resolve(m);
      });
      window.ostrel.sendMessage(${JSON.stringify(text)});
    });
    const out = { url: location.href, title: document.title, reply };
    const post = ${JSON.stringify(post || null)};
    if (post) {
      try {
        const r = await fetch(post.url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: post.body });
        out.posted = { status: r.status, body: await r.text() };
      } catch (e) {
        out.posted = { error: String(e) };
      }
    }
    return JSON.stringify(out);
  })()`;
}

async function main() {
  const port = Number(fs.readFileSync(portFile, 'utf8').split('\n')[0].trim());
  if (!Number.isInteger(port) || port <= 0) throw new Error(`no port in ${portFile}`);
  const version = await (await fetch(`http://127.0.0.1:${port}/json/version`)).json();
  const ws = new WebSocket(version.webSocketDebuggerUrl);
  let nextId = 0;
  const pending = new Map();
  const call = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = ++nextId;
    pending.set(id, { resolve, reject, method });
    ws.send(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }));
  });
  let onTarget = () => {};
  ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.id && pending.has(msg.id)) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) p.reject(new Error(`${p.method}: ${JSON.stringify(msg.error)}`));
      else p.resolve(msg.result);
    } else if (msg.method === 'Target.targetCreated' || msg.method === 'Target.targetInfoChanged') {
      onTarget(msg.params.targetInfo);
    }
  };
  await new Promise((resolve, reject) => {
    ws.onopen = resolve;
    ws.onerror = (e) => reject(new Error(`DevTools connection: ${e.message || e.type}`));
  });
  ws.onclose = () => fail('DevTools connection closed');
  const target = await new Promise((resolve) => {
    onTarget = (info) => {
      if (info.type === 'page' && String(info.url).startsWith(prefix)) resolve(info);
    };
    call('Target.setDiscoverTargets', { discover: true }).catch((e) => fail(e.message));
  });
  const { sessionId } = await call('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  const result = await call('Runtime.evaluate', { expression: inPage(request, postUrl ? { url: postUrl, body: postBody } : null), awaitPromise: true, returnByValue: true },
    sessionId);
  if (result.exceptionDetails) throw new Error(`in the page: ${JSON.stringify(result.exceptionDetails)}`);
  process.stdout.write(`${result.result.value}\n`);
  process.exit(0);
}

main().catch((e) => fail(e && e.message ? e.message : String(e)));
