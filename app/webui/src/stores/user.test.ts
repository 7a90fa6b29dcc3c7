import { afterEach, describe, expect, it, vi } from 'vitest';

import { md5 } from '../md5';
import { jsonResponse, settle } from '../../test/fakehost';
import { rec, signIn, started } from '../../test/support';
import { withSignup } from './user';

afterEach(() => vi.restoreAllMocks());

describe('start-up and authorization', () => {
  it('sends the start-up requests; isAuthorized false or absent asks for the login', () => {
    for (const answer of [false, undefined]) {
      const { host, root } = started();
      expect(host.sent.map((s) => s.cmd)).toEqual(['data.settings', 'account.isAuthorized', 'data.folders', 'app.info']);
      host.reply('account.isAuthorized', answer);
      expect(root.state.userStore.isAuthorized).toBe(false);
      expect(host.requests('account.login')).toHaveLength(1);
      host.push('account.loginStart', 'https://account.test/oauth/authorize?state=s');
      expect(root.state.userStore.authorizeUrl).toBe('https://account.test/oauth/authorize?state=s');
    }
  });

  it('isAuthorized true asks for the account; its answer fills the user and opens the subscription channel', () => {
    const { host, root } = started();
    host.netAnswer = () => new Promise(() => undefined);
    signIn(host, { email: 'ann@b.test', firstName: 'Ann', lastName: '', access_token: 't 1' });
    const u = root.state.userStore;
    expect([u.isAuthorized, u.email, u.username, u.accessToken]).toEqual([true, 'ann@b.test', 'Ann ', 't 1']);
    expect(u.avatarUrl).toBe(`http://avatar.test/avatar/${md5('ann@b.test')}?s=128`);
    expect(host.calls).toContainEqual([
      'netGet',
      'https://account.test/account/wsc-info?access_token=t%201',
      { 'content-type': 'application/json' },
    ]);
  });

  it('account.loggedIn asks again whether signed in and loads the settings', () => {
    const { host } = started();
    host.push('account.loggedIn');
    expect(host.requests('account.isAuthorized')).toHaveLength(2);
    expect(host.requests('data.settings')).toHaveLength(2);
  });

  it.each([
    ['https://a.test/auth', 'facebook', 'https://a.test/auth?signup=facebook'],
    ['https://a.test/auth?x=1', 'google', 'https://a.test/auth?x=1&signup=google'],
  ] as const)('sign-up through another site: %s + %s', (url, site, want) => {
    expect(withSignup(url, site)).toBe(want);
    const { host, root } = started();
    host.push('account.loginStart', url);
    root.state.userStore.openInBrowser(site);
    root.state.userStore.openInBrowser();
    expect(host.calls.filter((c) => c[0] === 'openExternal')).toEqual([
      ['openExternal', want],
      ['openExternal', url],
    ]);
  });
});

describe('password sign-in', () => {
  const AUTH = 'https://account.test/oauth/authorize?state=s';
  // [account site's answer, error shown, redirect posted]
  const cases: [string, () => Promise<ReturnType<typeof jsonResponse>>, string, boolean][] = [
    ['401', () => Promise.resolve(jsonResponse(401, { error: 'no' })), 'Invalid email or password', false],
    ['500', () => Promise.resolve(jsonResponse(500, {})), 'Failed to connect to server', false],
    ['403', () => Promise.resolve(jsonResponse(403, {})), 'Failed to connect to server', false],
    ['network failure', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to connect to server', false],
    ['success', () => Promise.resolve(jsonResponse(200, { redirectUri: 'http://127.0.0.1:9/cb?code=c' })), '', true],
  ];
  it.each(cases)('%s', async (_name, answer, error, redirected) => {
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { host, root } = started();
    host.push('account.loginStart', AUTH);
    const u = root.state.userStore;
    u.setError('old text');
    host.fetchAnswer = (url) => (url === AUTH ? answer() : Promise.reject(new Error('callback down')));
    await u.signIn('a@b.test', 'pw');
    expect(u.errorMessage).toBe(error);
    expect(host.fetches[0]).toEqual({
      url: AUTH,
      init: {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{"email":"a@b.test","password":"pw"}',
        mode: 'cors',
      },
    });
    if (redirected) {
      expect(host.fetches[1]).toEqual({ url: 'http://127.0.0.1:9/cb?code=c', init: { method: 'POST', mode: 'no-cors' } });
    }
    expect(host.fetches).toHaveLength(redirected ? 2 : 1);
    expect(u.isAuthorized).toBe(false);
  });
});

describe('sign-out', () => {
  it('clears the storage, logs out, then starts over with fresh stores; every push is handled once', async () => {
    const { host, root } = started();
    host.netAnswer = () => Promise.resolve({ status: 401, body: '' });
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    signIn(host);
    const first = root.state;
    first.folderStore.mergeFolders([{ path: '/m', isScanned: true }]);
    host.reply('data.files', [rec('/m/a', 'pending')]);
    root.logout();
    await settle();
    expect(host.calls.filter((c) => c[0] === 'clearStorage')).toHaveLength(1);
    const before = host.sent.length;
    host.reply('account.logout');
    expect(root.state).not.toBe(first);
    expect(host.sent.slice(before).map((s) => s.cmd)).toEqual(['data.settings', 'account.isAuthorized', 'data.folders', 'app.info']);
    expect(root.state.folderStore.folders.size).toBe(0);
    expect(root.state.userStore.isAuthorized).toBe(false);

    host.reply('account.isAuthorized', false);
    host.push('account.loginStart', 'https://account.test/auth2');
    host.push('account.loggedIn');
    expect(host.requests('account.isAuthorized')).toHaveLength(3);
    signIn(host);
    root.state.folderStore.mergeFolders([{ path: '/m', isScanned: true }]);
    host.reply('data.files', [rec('/m/a', 'pending')]);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host.push('upload.uploaded', rec('/m/a', 'uploaded'));
    host.push('upload.uploading', rec('/m/a', 'uploading'));
    expect(warn).toHaveBeenCalledTimes(1);
    // Bindings left from the signed-out session would have merged the pushes into its stores too.
    expect(first.fileStore.files.get('/m/a')!.status).toBe('pending');
    for (const cmd of ['upload.added', 'upload.uploading', 'upload.uploaded', 'upload.error', 'data.folderScanned',
      'account.loginStart', 'account.loggedIn', 'upload.started', 'upload.ended', 'app.updateAvailable']) {
      expect([cmd, root.rpc.handlerCount(cmd)]).toEqual([cmd, 1]);
    }
    expect(host.onlineListenerCount()).toBe(1);
    host.push('app.updateAvailable');
    expect(root.state.messages.queue.map((m) => m.text)).toEqual(['Relaunch Tessor Uploader to install update']);
  });

  it('a failed storage clear logs and does nothing else', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { host, root } = started();
    signIn(host);
    host.clearStorageFails = true;
    const st = root.state;
    root.logout();
    await settle();
    expect(host.requests('account.logout')).toEqual([]);
    expect(root.state).toBe(st);
    expect(log).toHaveBeenCalledWith('could not clear the browser storage:', 'Error: storage is locked');
  });
});
