import type { Host, Socket } from '../host';

/* eslint-disable @typescript-eslint/no-explicit-any */
export const RECONNECT_MS = 5000;

// The account site's line channel for the subscription status: "/account/wsc-info" names the socket and its
// token; lines that are JSON with a "cmd" run that command's handler, "@system <text>" sends <text> back.
export class SubscriptionChannel {
  private socket: Socket | null = null;
  private isOpen = false;
  private closed = false;
  private pool: string[] = [];
  private timer: number | null = null;
  private info: { url: string; token: string } | null = null;

  constructor(
    private readonly host: Host,
    private readonly accountSiteUrl: string,
    private readonly handlers: Record<string, (result: any) => void>,
  ) {}

  open(accessToken: string): void {
    const url = `${this.accountSiteUrl}/account/wsc-info?access_token=${encodeURIComponent(accessToken)}`;
    this.host
      .netGet(url, { 'content-type': 'application/json' })
      .then((res) => {
        if (res.status < 200 || res.status >= 300) throw new Error(`status ${res.status}`);
        const info = JSON.parse(res.body);
        if (!info || typeof info.url !== 'string' || typeof info.token !== 'string' || !/^wss?:\/\//.test(info.url)) {
          throw new Error('the answer has no socket address and token');
        }
        if (this.closed) return;
        this.info = { url: info.url, token: info.token };
        this.connect();
        this.send('get account');
      })
      .catch((err) => console.log('subscription: could not get the channel address:', String(err && err.message ? err.message : err)));
  }

  send(command: string): void {
    if (this.socket && this.isOpen) {
      this.socket.send(command);
      return;
    }
    if (this.pool.includes(command)) return;
    if (command.startsWith('auth ')) this.pool.unshift(command);
    else this.pool.push(command);
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) this.host.clearTimeout(this.timer);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    this.isOpen = false;
    if (s) {
      s.onclose = null;
      s.onmessage = null;
      s.onopen = null;
      s.close();
    }
  }

  private connect(): void {
    if (this.closed || !this.info) return;
    const info = this.info;
    let s: Socket;
    try {
      s = this.host.openSocket(info.url);
    } catch (err) {
      console.log('subscription: could not open the socket:', String(err));
      this.retry();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      this.isOpen = true;
      s.send(`auth token ${info.token}`);
      const pooled = this.pool.splice(0);
      for (const c of pooled) s.send(c);
    };
    s.onmessage = (data) => this.receive(data);
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      this.isOpen = false;
      this.retry();
    };
  }

  private retry(): void {
    if (this.closed || this.timer !== null) return;
    this.timer = this.host.setTimeout(() => {
      this.timer = null;
      this.connect();
    }, RECONNECT_MS);
  }

  private receive(data: string): void {
    for (const line of String(data).split(/\r?\n/)) {
      if (line.trim() === '') continue;
      let msg: any;
      try {
        msg = JSON.parse(line);
      } catch {
        if (line.startsWith('@system')) {
          const command = line.slice('@system'.length).trim();
          if (command !== '') this.send(command);
        } else {
          console.log('subscription: not a command line:', line);
        }
        continue;
      }
      const h = msg && typeof msg.cmd === 'string' ? this.handlers[msg.cmd] : undefined;
      if (h) h(msg.result);
      else console.log('subscription: no handler for', msg && msg.cmd);
    }
  }
}
