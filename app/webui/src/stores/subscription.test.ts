import { afterEach, describe, expect, it, vi } from 'vitest';

import { settle } from '../../test/fakehost';
import { signIn, started } from '../../test/support';
import { RECONNECT_MS } from './subscription';

afterEach(() => vi.restoreAllMocks());

const INFO = { status: 200, body: JSON.stringify({ url: 'ws://127.0.0.1:9/subscription', token: 'wt' }) };

async function channel() {
  const env = started();
  env.host.netAnswer = () => Promise.resolve(INFO);
  signIn(env.host);
  await settle();
  return env;
}

describe('subscription channel', () => {
  it('authenticates first, then sends the pooled commands, and sets the status from "account"', async () => {
    const { host, root } = await channel();
    expect(host.sockets).toHaveLength(1);
    const s = host.sockets[0];
    expect(s.url).toBe('ws://127.0.0.1:9/subscription');
    expect(s.sent).toEqual([]);
    s.onopen!();
    expect(s.sent).toEqual(['auth token wt', 'get account']);
    s.onmessage!('{"cmd":"account","result":{"subscription":{"status":"free"}}}\n{"cmd":"account","result":{}}');
    expect(root.state.userStore.subscription.status).toBe('free');
    for (const status of ['active', 'bogus', 'expired', 'canceled']) {
      s.onmessage!(JSON.stringify({ cmd: 'account', result: { subscription: { status } } }));
    }
    expect(root.state.userStore.subscription.status).toBe('canceled');
  });

  it('"@system <text>" sends the text back; other lines are logged', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { host } = await channel();
    const s = host.sockets[0];
    s.onopen!();
    s.onmessage!('@system get account\nnot a command\n{"cmd":"nobody"}');
    expect(s.sent.slice(2)).toEqual(['get account']);
    expect(log).toHaveBeenCalledTimes(2);
  });

  it('reconnects every 5000 ms until open; sign-out closes it for good', async () => {
    const { host, root } = await channel();
    host.sockets[0].onclose!();
    host.advance(RECONNECT_MS - 1);
    expect(host.sockets).toHaveLength(1);
    host.advance(1);
    expect(host.sockets).toHaveLength(2);
    host.sockets[1].onclose!();
    host.advance(RECONNECT_MS);
    expect(host.sockets).toHaveLength(3);
    const s = host.sockets[2];
    s.onopen!();
    // Commands pooled while closed went once each, behind the authentication.
    expect(s.sent).toEqual(['auth token wt', 'get account']);
    root.state.userStore.release();
    expect(s.closed).toBe(true);
    s.onclose?.();
    host.advance(RECONNECT_MS * 3);
    expect(host.sockets).toHaveLength(3);
  });

  it.each([
    ['401', { status: 401, body: '' }],
    ['not JSON', { status: 200, body: 'oops' }],
    ['no token', { status: 200, body: '{"url":"ws://x"}' }],
    ['not a socket address', { status: 200, body: '{"url":"http://x","token":"t"}' }],
  ])('a bad wsc-info answer (%s) is logged and the status stays pending', async (_n, answer) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    const { host, root } = started();
    host.netAnswer = () => Promise.resolve(answer);
    signIn(host);
    await settle();
    expect(host.sockets).toHaveLength(0);
    expect(root.state.userStore.subscription.status).toBe('pending');
    expect(log).toHaveBeenCalledTimes(1);
  });
});
