// Long lists in the built page in a real Chromium: a folder of 20,000 files keeps only the rows in view in the page,
// and what a person sees and does on them is as on a short list.
import { existsSync } from 'node:fs';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { CHROMIUM, launchPage, serveBuiltPage, type Site } from './support';

const N = 20000;
// Well above what a 640-pixel window and its margins hold, far below the rows of the folder.
const MAX_ROWS = 400;

// In the page before its scripts: a signed-in back end with the folders of `library`, each answering data.files
// with its records; window.__push hands the page a push, window.__reveals lists the files shown in the file manager.
function fakeBackEnd(library: { path: string; files: { path: string; status: string; size: number; error?: string }[] }[]) {
  const w = window as unknown as Record<string, unknown>;
  const reveals: string[] = [];
  w.__reveals = reveals;
  w.process = { platform: 'linux' };
  const ignore = new Proxy({}, { get: () => () => Promise.resolve(null) });
  w.require = () => ({
    remote: {
      app: ignore,
      BrowserWindow: ignore,
      shell: new Proxy({}, { get: (_t, name) => (p: string) => (name === 'showItemInFolder' && reveals.push(p), Promise.resolve(null)) }),
    },
  });
  let handler: ((m: string) => void) | null = null;
  const deliver = (m: unknown) => setTimeout(() => handler && handler(JSON.stringify(m)), 0);
  w.__push = (cmd: string, data: unknown) => deliver({ uuid: '', cmd, data });
  const answers: Record<string, (params: { folder?: string }) => unknown> = {
    'account.isAuthorized': () => true,
    'account.getInfo': () => ({ email: 'lists@tessor.test', firstName: 'L', lastName: 'T', access_token: '' }),
    'data.settings': () => [],
    'data.folders': () =>
      library.map((f, i) => ({ path: f.path, playlistId: '', playlistName: '', lastModified: 1e12 - i, isScanned: true })),
    'data.files': (p) => (library.find((f) => f.path === p.folder) || { files: [] }).files,
    'app.info': () => ({ version: '0.3.0', channel: 'beta' }),
  };
  w.ostrel = {
    onMessage(h: (m: string) => void) {
      if (!handler) handler = h;
    },
    sendMessage(text: string) {
      const req = JSON.parse(text);
      if (!req.uuid) return;
      const a = answers[req.cmd];
      deliver(a ? { uuid: req.uuid, cmd: req.cmd, data: a(req.params || {}) } : { uuid: req.uuid, cmd: req.cmd, error: 'unknown' });
    },
  };
  window.addEventListener('load', () => document.dispatchEvent(new Event('ostrel-ready')));
}

const BIG = '/music/Everything';
const EMPTY = '/music/No audio';
const track = (i: number) => `${BIG}/artist ${i % 50}/track ${String(i).padStart(5, '0')}.flac`;

// 20,000 files: the first 30 failed, the next 30 in progress, the rest uploaded.
function bigFolder() {
  const files = [];
  for (let i = 0; i < N; i++) {
    if (i < 30) files.push({ path: track(i), status: 'error', size: 1024, error: `cannot read ${track(i)}` });
    else if (i < 60) files.push({ path: track(i), status: 'pending', size: 1024 });
    else files.push({ path: track(i), status: 'uploaded', size: 1024 });
  }
  return files;
}

describe.skipIf(!existsSync(CHROMIUM))('long lists in Chromium', () => {
  let site: Site;
  let browser: Browser;
  let page: Page;
  const errors: string[] = [];

  const folder = (path: string) => page.locator(`[data-testid="folder"][data-folder-path=${JSON.stringify(path)}]`);
  const rows = () => folder(BIG).getByTestId('file');
  const content = () => page.locator('main.content');

  beforeAll(async () => {
    site = await serveBuiltPage();
    ({ browser, page } = await launchPage());
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' || m.text().includes('[MobX]')) errors.push(`console: ${m.text()}`);
    });
    await page.addInitScript(fakeBackEnd, [
      { path: BIG, files: bigFolder() },
      { path: EMPTY, files: [] },
    ]);
    await page.goto(`${site.origin}/`);
    await page.waitForFunction(
      ([p, line]) => document.querySelector(`[data-folder-path="${p}"] [data-testid="folder-status"]`)?.textContent === line,
      [BIG, `${N - 60} of ${N} • 30 files failed`],
    );
    await folder(BIG).getByTestId('folder-header').click();
    await rows().first().waitFor();
  });

  afterAll(async () => {
    if (browser) await browser.close();
    if (site) await site.close();
  });

  it('opens with the three headings and their counts, the first rows with their texts, and only a window of rows', async () => {
    const headings = await folder(BIG).locator('h4').allTextContents();
    expect(headings).toEqual(['Problem uploading following files (30) Retry', 'Files uploaded:', 'Files in progress:']);
    const first = rows().first();
    expect(await first.getAttribute('data-file-status')).toBe('error');
    expect(await first.getByTestId('file-name').textContent()).toBe('track 00000.flac');
    expect(await first.getByTestId('file-name').getAttribute('title')).toBe(track(0));
    // The error text under the name, its first letter in capitals.
    expect(await first.getByTestId('file-error').textContent()).toBe(`Cannot read ${track(0)}`);
    expect(await rows().count()).toBeLessThan(MAX_ROWS);
    expect(await page.evaluate(() => document.querySelectorAll('*').length)).toBeLessThan(MAX_ROWS * 12);
    expect(errors).toEqual([]);
  });

  it('scrolled to its end shows the last file with its texts, and a double click far down reveals that file', async () => {
    // Heights measured on the way may move the end: scroll to it until the last row is drawn.
    const last = folder(BIG).locator(`[data-testid="file"]:has([title=${JSON.stringify(track(N - 1))}])`);
    await expect
      .poll(async () => {
        await content().evaluate((el) => el.scrollTo(0, el.scrollHeight));
        return last.count();
      })
      .toBe(1);
    expect(await last.getAttribute('data-file-status')).toBe('uploaded');
    expect(await last.getByTestId('file-name').textContent()).toBe(`track ${N - 1}.flac`);
    expect(await last.locator('.file-size').textContent()).not.toBe('');
    expect(await rows().count()).toBeLessThan(MAX_ROWS);
    // The in-progress list follows the uploaded one: its rows are the last in the page.
    await expect.poll(() => folder(BIG).locator('h4').last().isVisible()).toBe(true);

    await last.dblclick();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __reveals: string[] }).__reveals)).toEqual([track(N - 1)]);

    // Half way down: the first row wholly in view is a file from the middle of the folder; a double click reveals it.
    const inView = () =>
      rows().evaluateAll((els) => {
        const view = document.querySelector('main.content')!.getBoundingClientRect();
        const seen = els.find((r) => r.getBoundingClientRect().top >= view.top && r.getBoundingClientRect().bottom <= view.bottom);
        return seen ? seen.querySelector('[data-testid="file-name"]')!.getAttribute('title') : null;
      });
    await content().evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
    await expect.poll(inView).not.toBeNull();
    const path = (await inView())!;
    const index = Number(/track (\d+)\.flac$/.exec(path)![1]);
    expect(index).toBeGreaterThan(N / 4);
    expect(index).toBeLessThan((N * 3) / 4);
    await folder(BIG).locator(`[data-testid="file"]:has([title=${JSON.stringify(path)}])`).dblclick();
    await expect.poll(() => page.evaluate(() => (window as unknown as { __reveals: string[] }).__reveals)).toEqual([track(N - 1), path]);
    expect(errors).toEqual([]);
  });

  it('moves a file pushed as uploaded from the failed list to the uploaded one, counts included', async () => {
    await content().evaluate((el) => el.scrollTo(0, 0));
    await page.evaluate(
      ([p]) => (window as unknown as { __push: (c: string, d: unknown) => void }).__push('upload.uploaded', { path: p, status: 'uploaded', size: 1024 }),
      [track(0)],
    );
    await expect.poll(() => folder(BIG).locator('h4').first().textContent()).toBe('Problem uploading following files (29) Retry');
    expect(await rows().first().getByTestId('file-name').textContent()).toBe('track 00001.flac');
    expect(await folder(BIG).getByTestId('folder-status').textContent()).toBe(`${N - 59} of ${N} • 29 files failed`);
  });

  it('says that a scanned folder without audio files has none, and its line still reads "0 files uploaded"', async () => {
    await folder(BIG).getByTestId('folder-header').click();
    await folder(BIG).getByTestId('folder-files').waitFor({ state: 'detached' });
    const empty = folder(EMPTY);
    expect(await empty.getByTestId('folder-status').textContent()).toBe('0 files uploaded');
    await empty.getByTestId('folder-header').click();
    await empty.getByTestId('folder-empty').waitFor();
    expect(await empty.getByTestId('folder-files').textContent()).toBe('No music files found in this folder');
    expect(await empty.locator('h4').count()).toBe(0);
    expect(errors).toEqual([]);
  });
});
