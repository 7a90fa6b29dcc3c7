// The built page in a real Chromium: served from 127.0.0.1 by a small static server, with a page object that
// plays the back end installed before the page's scripts run (as the bridge installs its own).
import { existsSync } from 'node:fs';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { bound } from './bounds';
import { CHROMIUM, launchPage, serveBuiltPage, type Site } from './support';

const MARKUP_NAME = '<img src=x onerror=alert(1)>.flac';

// The built page, the page settings naming this server as the account site, whose sign-in takes the password
// "right"; every POST is noted.
async function serve(): Promise<Site & { posts: { url: string; body: string }[] }> {
  const posts: { url: string; body: string }[] = [];
  const site = await serveBuiltPage({
    settings: (origin) => ({ accountSiteUrl: origin, supportUrl: `${origin}/support`, avatarUrl: origin }),
    post: (path, body, res, origin) => {
      posts.push({ url: path, body });
      if (path === '/authorize') {
        const ok = JSON.parse(body || '{}').password === 'right';
        res.writeHead(ok ? 200 : 401, { 'content-type': 'application/json' });
        res.end(JSON.stringify(ok ? { redirectUri: `${origin}/callback?code=c` } : { error: 'unauthorized' }));
      } else {
        res.writeHead(200, { 'content-type': 'image/gif' });
        res.end();
      }
    },
  });
  return { ...site, posts };
}

// Runs in the page before its scripts: a page object whose back end answers from a fixed library, and the window
// runtime's `remote`, which records what the page asks of it.
function fakeBackEnd({ markupName, platform }: { markupName: string; platform: string }) {
  const w = window as unknown as Record<string, unknown>;
  const remoteCalls: unknown[][] = [];
  w.__remoteCalls = remoteCalls;
  const recorder = (target: string) =>
    new Proxy({}, { get: (_t, name) => (...args: unknown[]) => (remoteCalls.push([`${target}.${String(name)}`, ...args]), Promise.resolve(null)) });
  w.process = { platform };
  w.require = (name: string) => {
    if (name !== 'electron') throw new Error(`Cannot find module '${name}'`);
    return { remote: { app: recorder('app'), shell: recorder('shell'), BrowserWindow: recorder('BrowserWindow') } };
  };
  let handler: ((m: string) => void) | null = null;
  let authorized = false;
  const sent: unknown[] = [];
  const deliver = (m: Record<string, unknown>) => setTimeout(() => handler && handler(JSON.stringify(m)), 0);
  const files = [
    { path: `/music/Album/${markupName}`, status: 'uploaded', size: 1536 },
    { path: '/music/Album/02 second.flac', status: 'uploading', size: 2048 },
  ];
  const answers: Record<string, () => unknown> = {
    'account.isAuthorized': () => authorized,
    'account.getInfo': () => ({ email: 'demo@tessor.test', firstName: 'Demo', lastName: 'User', access_token: '' }),
    'data.settings': () => [],
    'data.folders': () => [{ path: '/music/Album', playlistId: '', playlistName: '', lastModified: '2026-12-01T10:00:00Z', isScanned: true }],
    'data.files': () => files,
    'app.info': () => ({ version: '0.3.0', channel: 'beta' }),
  };
  w.__alerted = false;
  w.alert = () => {
    w.__alerted = true;
  };
  w.__sent = sent;
  w.__loggedIn = () => {
    authorized = true;
    deliver({ uuid: '', cmd: 'account.loggedIn' });
  };
  w.ostrel = {
    onMessage(h: (m: string) => void) {
      if (!handler) handler = h;
    },
    sendMessage(text: string) {
      const req = JSON.parse(text);
      sent.push(req);
      if (req.cmd === 'account.login') deliver({ uuid: '', cmd: 'account.loginStart', data: `${location.origin}/authorize` });
      if (!req.uuid) return;
      const answer = answers[req.cmd];
      deliver(answer ? { uuid: req.uuid, cmd: req.cmd, data: answer() } : { uuid: req.uuid, cmd: req.cmd, error: `unknown command ${req.cmd}` });
    },
  };
  window.addEventListener('load', () => document.dispatchEvent(new Event('ostrel-ready')));
}

describe.skipIf(!existsSync(CHROMIUM))('the built page in Chromium', () => {
  let site: Awaited<ReturnType<typeof serve>>;
  let browser: Browser;
  let page: Page;
  const errors: string[] = [];

  beforeAll(async () => {
    site = await serve();
    ({ browser, page } = await launchPage());
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
      // The refused password's 401 is reported by Chromium itself; anything else the page logs as an error counts.
      const own = !m.text().startsWith('Failed to load resource');
      if (m.text().includes('[MobX]') || (m.type() === 'error' && own)) errors.push(`console: ${m.text()}`);
    });
    page.on('dialog', (d) => {
      errors.push(`dialog: ${d.message()}`);
      void d.dismiss();
    });
    await page.addInitScript(fakeBackEnd, { markupName: MARKUP_NAME, platform: 'linux' });
  });

  afterAll(async () => {
    if (browser) await browser.close();
    if (site) await site.close();
  });

  it('comes up, signs in, lists the folder, shows a file named like markup as text, and closes by its title bar', async () => {
    await page.goto(`${site.origin}/`);
    await page.getByTestId('login-email').fill('demo@tessor.test');
    await page.getByTestId('login-password').fill('wrong');
    await page.getByTestId('login-submit').click();
    await expect.poll(() => page.getByTestId('login-error').textContent()).toBe('Invalid email or password');

    await page.getByTestId('login-password').fill('right');
    expect(await page.getByTestId('login-error').textContent()).toBe('');
    await page.getByTestId('login-submit').click();
    await expect.poll(() => site.posts.map((p) => p.url)).toEqual(['/authorize', '/authorize', '/callback']);
    expect(JSON.parse(site.posts[1].body)).toEqual({ email: 'demo@tessor.test', password: 'right' });
    await page.evaluate(() => (window as unknown as { __loggedIn: () => void }).__loggedIn());

    const folder = page.locator('[data-testid="folder"][data-folder-path="/music/Album"]');
    await folder.getByTestId('folder-status').waitFor();
    expect(await folder.getByTestId('folder-status').textContent()).toBe('1 of 2');
    await folder.getByTestId('folder-header').click();
    const file = folder.locator('[data-testid="file"][data-file-status="uploaded"]');
    await file.waitFor();
    expect(await file.getByTestId('file-name').textContent()).toBe(MARKUP_NAME);
    expect(await folder.locator('img').count()).toBe(0);
    expect(new URL(page.url()).pathname).toMatch(/^\/folder\/[0-9a-f]{32}$/);

    expect(await page.evaluate(() => (window as unknown as { __alerted: boolean }).__alerted)).toBe(false);
    expect(errors).toEqual([]);

    // The drawn title bar: its close ends the application.
    await page.getByTestId('leave-feedback').click();
    await page.getByTestId('titlebar-close').click();
    const calls = () => page.evaluate(() => (window as unknown as { __remoteCalls: unknown[][] }).__remoteCalls);
    await expect.poll(calls).toEqual([
      ['shell.openExternal', `${site.origin}/support/?source=uploader-beta`],
      ['app.exit', 0],
    ]);
  });

  it('draws no title bar on macOS', async () => {
    const mac = await browser.newPage({ viewport: { width: 400, height: 640 } });
    mac.setDefaultTimeout(bound(30000));
    await mac.addInitScript(fakeBackEnd, { markupName: MARKUP_NAME, platform: 'darwin' });
    await mac.goto(`${site.origin}/`);
    await mac.getByTestId('login-email').waitFor();
    expect(await mac.getByTestId('titlebar').count()).toBe(0);
    await mac.close();
  });
});
