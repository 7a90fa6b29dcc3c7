// The command channel to the back end: requests are the JSON text of {"cmd","params"} (+ "uuid" when an answer is
// wanted), every message back is a JSON text of {"uuid","cmd","data","error"}; a reply carries the request's uuid,
// a push has none. Which commands and pushes exist, and what each carries, is the window protocol's table: send and
// on take only its names, with its params and data.

import type { Host, Release } from './host';
import type { CommandName, PushData, PushName, SendArgs } from './protocol';

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Callback = (data: any, error?: string) => void;
export type PushHandler = (data: any) => void;

// 32 lower-case hex digits in 8-4-4-4-12, made of eight random 16-bit groups.
export function makeUuid(random16: () => number = randomGroup): string {
  const g = () => (0x10000 + (random16() & 0xffff)).toString(16).slice(1);
  return `${g()}${g()}-${g()}-${g()}-${g()}-${g()}${g()}${g()}`;
}

function randomGroup(): number {
  const c = (globalThis as any).crypto;
  if (c && typeof c.getRandomValues === 'function') return c.getRandomValues(new Uint16Array(1))[0];
  return Math.floor(Math.random() * 0x10000);
}

export class Rpc {
  private callbacks = new Map<string, Callback>();
  private handlers = new Map<string, PushHandler[]>();
  private installed = false;

  constructor(
    private host: Host,
    private uuid: () => string = makeUuid,
  ) {}

  // The page object takes one handler for the page's whole life; pushes are dispatched here, so bindings can be
  // released and made again without touching the page object.
  install(): void {
    if (this.installed) return;
    this.installed = true;
    this.host.onMessage((m) => this.receive(m));
  }

  send<C extends CommandName>(cmd: C, ...args: SendArgs<C>): void;
  send(cmd: string, params: unknown = null, callback?: Callback): void {
    const msg: { cmd: string; params: unknown; uuid?: string } = { cmd, params };
    if (callback) {
      msg.uuid = this.uuid();
      this.callbacks.set(msg.uuid, callback);
    }
    if (!this.host.send(JSON.stringify(msg))) {
      if (msg.uuid) this.callbacks.delete(msg.uuid);
      console.log("Can't access webview nor ostrel methods");
    }
  }

  on<P extends PushName>(cmd: P, handler: (data: PushData<P>) => void): Release;
  on(cmd: string, handler: PushHandler): Release {
    const list = this.handlers.get(cmd) || [];
    list.push(handler);
    this.handlers.set(cmd, list);
    return () => {
      const now = this.handlers.get(cmd);
      if (!now) return;
      const i = now.indexOf(handler);
      if (i >= 0) now.splice(i, 1);
      if (now.length === 0) this.handlers.delete(cmd);
    };
  }

  handlerCount(cmd: string): number {
    return (this.handlers.get(cmd) || []).length;
  }

  receive(message: unknown): void {
    let m: any;
    try {
      m = typeof message === 'string' ? JSON.parse(message) : message;
    } catch {
      console.log("can't parse incoming message", message);
      return;
    }
    if (!m || typeof m !== 'object') {
      console.log("can't parse incoming message", message);
      return;
    }
    const error = typeof m.error === 'string' && m.error !== '' ? m.error : undefined;
    if (typeof m.uuid === 'string' && m.uuid !== '') {
      const cb = this.callbacks.get(m.uuid);
      if (!cb) return;
      this.callbacks.delete(m.uuid);
      if (error !== undefined) console.log('rpc: onCallback error: ' + error);
      cb(m.data, error);
      return;
    }
    const cmd = typeof m.cmd === 'string' ? m.cmd : '';
    const list = this.handlers.get(cmd);
    if (!list || list.length === 0) {
      console.log('rpc: called undefined method: ' + cmd);
      return;
    }
    for (const h of list.slice()) h(m.data);
  }
}
