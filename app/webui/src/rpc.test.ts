import { afterEach, describe, expect, it, vi } from 'vitest';

import { FakeHost } from '../test/fakehost';
import { Rpc } from './rpc';

afterEach(() => vi.restoreAllMocks());

function rpcOn(host = new FakeHost()) {
  let n = 0;
  const rpc = new Rpc(host, () => `u${++n}`);
  rpc.install();
  return { host, rpc };
}

describe('rpc', () => {
  it('writes {"cmd","params"} then "uuid", params null when none, and only asks for an answer with a callback', () => {
    const host = new FakeHost();
    const texts: string[] = [];
    host.send = (t: string) => (texts.push(t), true);
    const { rpc } = rpcOn(host);
    rpc.send('app.netStatus', { status: false });
    rpc.send('account.login');
    rpc.send('data.settings', {}, () => undefined);
    expect(texts).toEqual([
      '{"cmd":"app.netStatus","params":{"status":false}}',
      '{"cmd":"account.login","params":null}',
      '{"cmd":"data.settings","params":{},"uuid":"u1"}',
    ]);
  });

  it('calls each reply callback once, by uuid, in any order; an error reply is logged and still calls back', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { host, rpc } = rpcOn();
    const got: unknown[] = [];
    rpc.send('app.info', null, (d, e) => got.push(['one', d, e]));
    rpc.send('data.folders', null, (d, e) => got.push(['two', d, e]));
    host.deliver({ uuid: 'u2', cmd: 'data.folders', data: 2 });
    host.deliver({ uuid: 'u1', cmd: 'app.info', error: 'boom' });
    host.deliver({ uuid: 'u1', cmd: 'app.info', data: 'again' });
    expect(got).toEqual([
      ['two', 2, undefined],
      ['one', undefined, 'boom'],
    ]);
    expect(log).toHaveBeenCalledWith('rpc: onCallback error: boom');
  });

  it('dispatches pushes by cmd to every bound handler; a released handler hears nothing more', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { host, rpc } = rpcOn();
    const seen: string[] = [];
    const release = rpc.on('upload.added', (d) => seen.push(`first ${d.path}`));
    rpc.on('upload.added', (d) => seen.push(`second ${d.path}`));
    host.push('upload.added', { path: '/a' });
    release();
    host.push('upload.added', { path: '/b' });
    expect(seen).toEqual(['first /a', 'second /a', 'second /b']);
    host.push('upload.nobody');
    expect(log).toHaveBeenCalledWith('rpc: called undefined method: upload.nobody');
  });

  it('drops messages that are not JSON, and logs when the page object is missing', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { host, rpc } = rpcOn();
    host.deliver('{not json');
    expect(log.mock.calls[0][0]).toBe("can't parse incoming message");
    host.pageObject = false;
    let called = false;
    rpc.send('app.info', null, () => (called = true));
    expect(log).toHaveBeenCalledWith("Can't access webview nor ostrel methods");
    expect(called).toBe(false);
  });
});
