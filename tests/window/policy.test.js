'use strict';
// The page's Content-Security-Policy in the real window: the page runs under it (the sign-in form shows, its
// settings are read) and what the policy leaves out is refused by the page's own Chromium: an inline script, a string run as code,
// a script or an image from a port of 127.0.0.1 that it was not given, a fetch to another host. Each refusal is
// seen as the page's securitypolicyviolation event, and the stand-in peer it would have reached is never asked.

const assert = require('node:assert/strict');
const http = require('node:http');
const path = require('node:path');
const { it } = require('node:test');

const s = require('./support');

const BOUND = s.bound(60000);
const skip = s.skipReason();

// A peer on 127.0.0.1 that no setting names; it counts what reaches it.
async function startForeignPeer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { 'Content-Type': req.url.endsWith('.js') ? 'text/javascript' : 'image/png', 'Access-Control-Allow-Origin': '*' });
    res.end(req.url.endsWith('.js') ? 'window.__foreignRan = true;' : '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, seen, stop: () => new Promise((resolve) => server.close(resolve)) };
}

it('the page runs under its policy, which refuses inline scripts, strings as code and sources it was not given', { skip: skip || false }, async () => {
  const root = s.tempRoot('policy');
  let x = null;
  let cloud = null;
  let uploader = null;
  let win = null;
  let peer = null;
  try {
    x = await s.startXvfb();
    cloud = await s.startCloud(path.join(root, 'cloud'));
    peer = await startForeignPeer();
    const home = s.makeHome(root, cloud.rootsPath);
    uploader = s.startUploader({ home: home.home, bin: home.bin, cloud, display: x.display });
    win = await s.connectWindow(uploader, home.home);
    const { page } = win;
    // The page's own module script ran and read its settings: the form is drawn.
    await page.getByTestId('login-email').waitFor({ timeout: BOUND });

    // The policy the page was served with names the account site and the avatar host it was given.
    const policy = await page.evaluate(async () => (await fetch('/')).headers.get('content-security-policy'));
    const origin = (u) => new URL(u).origin;
    assert.match(policy, /script-src 'self';/);
    assert.ok(policy.includes(`img-src 'self' ${origin(cloud.settings.avatar_url)};`), policy);
    assert.ok(policy.includes(`connect-src 'self' ${origin(cloud.settings.account_site_url)} `), policy);

    const refused = await page.evaluate(async ([port, reportBound]) => {
      // Every kind of refusal below, each once reported.
      const kinds = ['script-src-elem', 'script-src', 'img-src', 'connect-src'];
      const violations = [];
      let allSeen;
      const reported = new Promise((resolve) => { allSeen = resolve; });
      document.addEventListener('securitypolicyviolation', (e) => {
        violations.push(`${e.effectiveDirective} ${e.blockedURI}`);
        if (kinds.every((k) => violations.some((v) => v.startsWith(`${k} `)))) allSeen();
      });

      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);

      // A string compiled later by the page itself (what DevTools evaluates here may always call eval).
      window.setTimeout('window.__evalRan = true', 0);

      const foreign = document.createElement('script');
      foreign.src = `http://127.0.0.1:${port}/foreign.js`;
      document.body.appendChild(foreign);
      const img = document.createElement('img');
      img.src = `http://127.0.0.1:${port}/foreign.png`;
      document.body.appendChild(img);

      let fetchError = '';
      try {
        await fetch(`http://localhost:${port}/fetched`);
      } catch (e) {
        fetchError = e.name;
      }
      // A bound on the wait, so that a missing report fails below instead of hanging the page.
      await Promise.race([reported, new Promise((resolve) => setTimeout(resolve, reportBound))]);
      return {
        inlineRan: Boolean(window.__inlineRan),
        evalRan: Boolean(window.__evalRan),
        foreignRan: Boolean(window.__foreignRan),
        fetchError,
        violations: violations.sort(),
      };
    }, [peer.port, s.bound(30000)]);

    assert.deepEqual(
      { inlineRan: refused.inlineRan, evalRan: refused.evalRan, foreignRan: refused.foreignRan, fetchError: refused.fetchError },
      { inlineRan: false, evalRan: false, foreignRan: false, fetchError: 'TypeError' },
      JSON.stringify(refused.violations),
    );
    for (const want of [
      /^script-src-elem inline$/,
      /^script-src eval$/,
      new RegExp(`^script-src-elem http://127\\.0\\.0\\.1:${peer.port}/foreign\\.js$`),
      new RegExp(`^img-src http://127\\.0\\.0\\.1:${peer.port}/foreign\\.png$`),
      new RegExp(`^connect-src http://localhost:${peer.port}/fetched$`),
    ]) assert.ok(refused.violations.some((v) => want.test(v)), `${want} in ${JSON.stringify(refused.violations)}`);
    assert.deepEqual(peer.seen, []);

    const uploaderEnd = await s.closeWindow(win, uploader);
    assert.deepEqual(uploaderEnd, { code: 0, signal: null }, uploader.output());
  } finally {
    await s.cleanUp(root, { win, uploader, cloud, peers: [peer], x });
  }
});
