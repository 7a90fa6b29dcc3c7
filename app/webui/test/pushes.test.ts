// The built page in a real Chromium under a flood of pushes, each handed over in a task of its own as a window runtime
// may: the folder's line is drawn a few times for the whole flood, not once per push, and ends on the last push.
import { existsSync } from 'node:fs';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { bound } from './bounds';
import { CHROMIUM, launchPage, serveBuiltPage, type Site } from './support';

const FILES = 20000;

// Runs in the page before its scripts: a signed-in back end with one scanned folder of pending files; `__flood`
// pushes each file "uploaded", one task per push, and resolves with how often the folder's line changed meanwhile.
function fakeBackEnd(n: number) {
  const w = window as unknown as Record<string, unknown>;
  const idle = () => new Proxy({}, { get: () => () => Promise.resolve(null) });
  w.process = { platform: 'linux' };
  w.require = () => ({ remote: { app: idle(), shell: idle(), BrowserWindow: idle(), powerSaveBlocker: idle() } });
  const folder = '/flood';
  const paths = Array.from({ length: n }, (_, i) => `${folder}/${i}.flac`);
  let handler: ((m: string) => void) | null = null;
  const answers: Record<string, () => unknown> = {
    'account.isAuthorized': () => true,
    'account.getInfo': () => ({ email: 'demo@tessor.test', firstName: 'Demo', lastName: 'User', access_token: '' }),
    'data.settings': () => [],
    'data.folders': () => [{ path: folder, playlistId: '', playlistName: '', lastModified: '2026-12-01T10:00:00Z', isScanned: true }],
    'data.files': () => paths.map((path) => ({ path, status: 'pending', size: 1000 })),
    'app.info': () => ({ version: '0.3.0', channel: 'beta' }),
  };
  w.__flood = () =>
    new Promise((done) => {
      // The folder moves to another group once every file is uploaded, so its line is looked for anew each time.
      const line = () => document.querySelector('[data-testid="folder-status"]');
      const inLine = (n: Node | null) => Boolean(n && (n instanceof Element ? n : n.parentElement)?.closest('[data-testid="folder-status"]'));
      let changes = 0;
      const seen = new MutationObserver((records) => {
        if (records.some((r) => inLine(r.target) || Array.from(r.addedNodes).some(inLine))) changes += 1;
      });
      seen.observe(document.body, { characterData: true, childList: true, subtree: true });
      const texts = paths.map((path) => JSON.stringify({ uuid: '', cmd: 'upload.uploaded', data: { path, status: 'uploaded', size: 1000 } }));
      const channel = new MessageChannel();
      let i = 0;
      channel.port1.onmessage = () => {
        if (i < texts.length) {
          handler!(texts[i++]);
          channel.port2.postMessage(0);
          return;
        }
        const settled = () => {
          const text = line()?.textContent;
          if (text !== `${n} files uploaded`) return void requestAnimationFrame(settled);
          seen.disconnect();
          done({ changes, text });
        };
        settled();
      };
      channel.port2.postMessage(0);
    });
  w.ostrel = {
    onMessage(h: (m: string) => void) {
      if (!handler) handler = h;
    },
    sendMessage(text: string) {
      const req = JSON.parse(text);
      if (!req.uuid) return;
      const answer = answers[req.cmd];
      const m = answer ? { uuid: req.uuid, cmd: req.cmd, data: answer() } : { uuid: req.uuid, cmd: req.cmd, error: 'unknown command' };
      setTimeout(() => handler && handler(JSON.stringify(m)), 0);
    },
  };
  window.addEventListener('load', () => document.dispatchEvent(new Event('ostrel-ready')));
}

describe.skipIf(!existsSync(CHROMIUM))('the built page under a flood of pushes', () => {
  let site: Site;
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    site = await serveBuiltPage();
    ({ browser, page } = await launchPage());
    await page.addInitScript(fakeBackEnd, FILES);
  });

  afterAll(async () => {
    if (browser) await browser.close();
    if (site) await site.close();
  });

  it(`draws ${FILES} pushes, one task each, in a few frames and ends on the last`, async () => {
    await page.goto(`${site.origin}/`);
    const line = page.getByTestId('folder-status');
    await line.waitFor();
    await expect.poll(() => line.textContent(), { timeout: bound(30000) }).toBe(`0 of ${FILES}`);
    const got = (await page.evaluate(() => (window as unknown as { __flood: () => Promise<unknown> }).__flood())) as {
      changes: number;
      text: string;
    };
    expect(got.text).toBe(`${FILES} files uploaded`);
    // Drawn once per push, the line would change FILES times.
    expect(got.changes).toBeLessThan(FILES / 10);
  }, bound(120000));
});
