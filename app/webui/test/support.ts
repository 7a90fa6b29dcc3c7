import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';

import { type Browser, chromium, type Page } from 'playwright-core';

import { Rpc } from '../src/rpc';
import { Root } from '../src/stores/root';
import type { PageSettings } from '../src/pagesettings';
import { bound } from './bounds';
import { FakeHost } from './fakehost';

export const PAGE: PageSettings = {
  accountSiteUrl: 'https://account.test',
  supportUrl: 'https://support.test',
  avatarUrl: 'http://avatar.test',
};

// A page started on a fake host, as after "ostrel-ready".
export function started(opts: { platform?: string; online?: boolean } = {}): { host: FakeHost; root: Root } {
  const host = new FakeHost();
  if (opts.platform) host.platform = opts.platform;
  if (opts.online === false) host.online = false;
  const root = new Root(host, new Rpc(host), PAGE);
  root.start();
  return { host, root };
}

// Signs the fake back end in: isAuthorized true, then getInfo.
export function signIn(host: FakeHost, info: Record<string, unknown> = { email: 'a@b.test', firstName: 'Ann', lastName: 'Bee', access_token: 'tok' }) {
  host.reply('account.isAuthorized', true);
  host.reply('account.getInfo', info);
}

export const rec = (path: string, status?: string, extra: Record<string, unknown> = {}) =>
  status === undefined ? { path, size: 100, ...extra } : { path, status, size: 100, ...extra };

// The built page, for the tests that run it in a real Chromium.
export const CHROMIUM = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';
export const DIST = resolve(process.env.WEBUI_DIST || join(__dirname, '..', 'dist'));

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webmanifest': 'application/manifest+json',
};

export interface Site {
  server: Server;
  origin: string;
  close(): Promise<void>;
}

// Serves the built page from 127.0.0.1 with its /settings.json, which `settings` writes for the server's origin
// (none named by default). A POST is read whole and handed to `post` when one is given, else served as a GET.
export function serveBuiltPage(
  opts: {
    settings?: (origin: string) => PageSettings;
    post?: (path: string, body: string, res: ServerResponse, origin: string) => void;
  } = {},
): Promise<Site> {
  const settings = opts.settings || (() => ({ accountSiteUrl: '', supportUrl: '', avatarUrl: '' }));
  let origin = '';
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const url = new URL(req.url || '/', 'http://127.0.0.1');
    const post = opts.post;
    if (req.method === 'POST' && post) {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => post(url.pathname, body, res, origin));
      return;
    }
    if (url.pathname === '/settings.json') {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(settings(origin)));
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '');
    const file = join(DIST, rel);
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => {
      origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
      ok({ server, origin, close: () => new Promise((r) => server.close(() => r())) });
    }),
  );
}

// Chromium with one window-sized page whose actions have the suite's bound; fails when the page was not built.
export async function launchPage(): Promise<{ browser: Browser; page: Page }> {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page in ${DIST}: build the webui_dist target first`);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, timeout: bound(30000) });
  const page = await browser.newPage({ viewport: { width: 400, height: 640 } });
  // Playwright's own 30 s bound on every action that names none.
  page.setDefaultTimeout(bound(30000));
  return { browser, page };
}
