// A Host for the store tests: records what the page sends and asks for, and lets a test play the back end, the
// clock, the network state, the account site and the subscription socket.
import type { FetchInit, FetchResponse, Host, NetResponse, Release, Socket } from '../src/host';

/* eslint-disable @typescript-eslint/no-explicit-any */
export interface Sent {
  cmd: string;
  params: any;
  uuid?: string;
}

export class FakeSocket implements Socket {
  sent: string[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((data: string) => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
  }
}

export class FakeHost implements Host {
  platform = 'linux';
  hasAboutPanel = false;
  sent: Sent[] = [];
  calls: [string, ...unknown[]][] = [];
  pageObject = true;
  online = true;
  address = '/';
  history: string[] = [];
  sockets: FakeSocket[] = [];
  fetches: { url: string; init?: FetchInit }[] = [];
  fetchAnswer: (url: string, init?: FetchInit) => Promise<FetchResponse> = () =>
    Promise.reject(new Error('no network in tests'));
  // The account site never answers unless a test says how.
  netAnswer: (url: string) => Promise<NetResponse> = () => new Promise(() => undefined);
  folderAnswer: string[] = [];
  clearStorageFails = false;
  private handler: ((m: unknown) => void) | null = null;
  private onlineListeners = new Set<(online: boolean) => void>();
  private historyListeners = new Set<(address: string) => void>();
  private timers = new Map<number, { at: number; fn: () => void }>();
  private nextTimer = 1;
  now = 0;
  private nextPowerId = 1;

  // The store tests build and start the Root themselves.
  onReady() {}
  send(text: string) {
    if (!this.pageObject) return false;
    this.sent.push(JSON.parse(text));
    return true;
  }
  onMessage(handler: (m: unknown) => void) {
    if (this.handler) throw new Error('the page object takes one handler only');
    this.handler = handler;
  }

  // The back end's side.
  deliver(msg: unknown) {
    if (!this.handler) throw new Error('no message handler installed');
    this.handler(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }
  push(cmd: string, data?: unknown) {
    this.deliver(data === undefined ? { cmd } : { cmd, data });
  }
  // Answers the oldest unanswered request for cmd.
  reply(cmd: string, data?: unknown, error?: string): Sent {
    const i = this.sent.findIndex((s) => s.cmd === cmd && s.uuid !== undefined && !(s as any).answered);
    if (i < 0) throw new Error(`no open request ${cmd}; sent: ${this.sent.map((s) => s.cmd).join(', ')}`);
    const req = this.sent[i];
    (req as any).answered = true;
    const m: any = { uuid: req.uuid, cmd };
    if (data !== undefined) m.data = data;
    if (error !== undefined) m.error = error;
    this.deliver(m);
    return req;
  }
  requests(cmd: string): Sent[] {
    return this.sent.filter((s) => s.cmd === cmd);
  }
  open(cmd: string): Sent[] {
    return this.sent.filter((s) => s.cmd === cmd && s.uuid !== undefined && !(s as any).answered);
  }

  chooseFolders() {
    this.calls.push(['chooseFolders']);
    return Promise.resolve(this.folderAnswer);
  }
  openExternal(url: string) {
    this.calls.push(['openExternal', url]);
  }
  showItemInFolder(path: string) {
    this.calls.push(['showItemInFolder', path]);
  }
  powerSaveStart() {
    const id = this.nextPowerId++;
    this.calls.push(['powerSaveStart', id]);
    return Promise.resolve(id);
  }
  powerSaveStop(id: number) {
    this.calls.push(['powerSaveStop', id]);
  }
  exitApp() {
    this.calls.push(['exitApp']);
  }
  minimizeWindow() {
    this.calls.push(['minimizeWindow']);
  }
  maximizeWindow() {
    this.calls.push(['maximizeWindow']);
  }
  setMaxWindowSize(w: number, h: number) {
    this.calls.push(['setMaxWindowSize', w, h]);
  }
  clearStorage() {
    this.calls.push(['clearStorage']);
    return this.clearStorageFails ? Promise.reject(new Error('storage is locked')) : Promise.resolve();
  }
  netGet(url: string, headers: Record<string, string>) {
    this.calls.push(['netGet', url, headers]);
    return this.netAnswer(url);
  }
  notify(title: string, body: string) {
    this.calls.push(['notify', title, body]);
  }
  setAboutVersion(v: string) {
    this.calls.push(['setAboutVersion', v]);
  }
  fetch(url: string, init?: FetchInit) {
    this.fetches.push({ url, init });
    return this.fetchAnswer(url, init);
  }
  openSocket(url: string) {
    const s = new FakeSocket(url);
    this.sockets.push(s);
    return s;
  }
  setTimeout(fn: () => void, ms: number) {
    const id = this.nextTimer++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(id: number) {
    this.timers.delete(id);
  }
  // Moves the clock on, running every timer that falls due, in order.
  advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      let next: [number, { at: number; fn: () => void }] | undefined;
      for (const e of this.timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e;
      if (!next) break;
      this.timers.delete(next[0]);
      this.now = next[1].at;
      next[1].fn();
    }
    this.now = end;
  }
  isOnline() {
    return this.online;
  }
  onOnlineChange(fn: (online: boolean) => void): Release {
    this.onlineListeners.add(fn);
    return () => this.onlineListeners.delete(fn);
  }
  setNetwork(online: boolean) {
    this.online = online;
    for (const fn of Array.from(this.onlineListeners)) fn(online);
  }
  onlineListenerCount() {
    return this.onlineListeners.size;
  }
  location() {
    return this.address;
  }
  pushHistory(address: string) {
    this.address = address;
    this.history.push(address);
  }
  onHistoryChange(fn: (address: string) => void): Release {
    this.historyListeners.add(fn);
    return () => this.historyListeners.delete(fn);
  }
  navigate(address: string) {
    this.address = address;
    for (const fn of Array.from(this.historyListeners)) fn(address);
  }
  preventUnload() {}
}

export function jsonResponse(status: number, body: unknown): FetchResponse {
  return { ok: status >= 200 && status < 300, status, json: () => Promise.resolve(body) };
}

// Lets every promise callback that is due run (setImmediate comes after the microtask queue is empty).
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
}
