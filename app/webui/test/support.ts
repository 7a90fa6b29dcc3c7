import { Rpc } from '../src/rpc';
import { Root } from '../src/stores/root';
import type { PageSettings } from '../src/pagesettings';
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
