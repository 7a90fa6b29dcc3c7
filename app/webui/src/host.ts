// Everything the page reaches outside itself goes through one Host: the page object of the desktop bridge, the
// window runtime's main-process facilities, and the few browser facilities the stores use (fetch, WebSocket,
// timers, history, online state). The stores see only this interface; tests hand them a fake.

export type Release = () => void;

export interface NetResponse {
  status: number;
  body: string;
}

export interface Socket {
  send(text: string): void;
  close(): void;
  onopen: (() => void) | null;
  onclose: (() => void) | null;
  onmessage: ((data: string) => void) | null;
}

export interface FetchResponse {
  ok: boolean;
  status: number;
  json(): Promise<unknown>;
}

export interface FetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  mode?: 'cors' | 'no-cors' | 'same-origin';
}

export interface Host {
  readonly platform: string;
  // The page object: installed by the bridge, announced by the document event "ostrel-ready".
  onReady(fn: () => void): void;
  send(text: string): boolean;
  onMessage(handler: (message: unknown) => void): void;

  chooseFolders(): Promise<string[]>;
  openExternal(url: string): void;
  showItemInFolder(path: string): void;
  powerSaveStart(): Promise<number>;
  powerSaveStop(id: number): void;
  exitApp(): void;
  minimizeWindow(): void;
  maximizeWindow(): void;
  setMaxWindowSize(width: number, height: number): void;
  clearStorage(): Promise<void>;
  netGet(url: string, headers: Record<string, string>): Promise<NetResponse>;
  notify(title: string, body: string): void;
  readonly hasAboutPanel: boolean;
  // Runs fn once at the next frame, or soon after when the window draws none.
  nextFrame?(fn: () => void): void;
  setAboutVersion(version: string): void;

  fetch(url: string, init?: FetchInit): Promise<FetchResponse>;
  openSocket(url: string): Socket;
  setTimeout(fn: () => void, ms: number): number;
  clearTimeout(id: number): void;
  isOnline(): boolean;
  onOnlineChange(fn: (online: boolean) => void): Release;
  location(): string;
  pushHistory(address: string): void;
  onHistoryChange(fn: (address: string) => void): Release;
  preventUnload(): void;
}

// Only web addresses leave the page for the system browser: a file:, javascript: or custom-scheme address handed
// to the operating system could start anything.
export function isWebAddress(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

/* eslint-disable @typescript-eslint/no-explicit-any */
type Remote = any;

// How many other tasks may go by before the observers react without a frame.
const TASKS_PER_FRAME = 64;

interface OstrelPageObject {
  sendMessage(message: unknown): void;
  onMessage(handler: (message: unknown) => unknown): void;
}

// The host inside the window runtime (Electron 7 or its stand-in). Every `remote` member may answer with a
// promise (the stand-in always does), so results are awaited.
export function electronHost(w: Window & typeof globalThis = window): Host {
  const g = w as any;
  let remote: Remote | null = null;
  const getRemote = (): Remote => {
    if (remote) return remote;
    if (typeof g.require !== 'function') throw new Error('the window runtime is not reachable from this page');
    remote = g.require('electron').remote;
    return remote;
  };
  const call = (what: string, fn: (r: Remote) => unknown): Promise<any> =>
    Promise.resolve()
      .then(() => fn(getRemote()))
      .catch((err: unknown) => {
        console.error(`${what} failed:`, err);
        throw err;
      });
  const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
  const platform = String((g.process && g.process.platform) || 'linux');

  return {
    platform,
    onReady(fn) {
      w.document.addEventListener('ostrel-ready', () => fn(), { once: true });
    },
    send(text) {
      const o: OstrelPageObject | undefined = g.ostrel;
      if (!o || typeof o.sendMessage !== 'function') return false;
      o.sendMessage(text);
      return true;
    },
    onMessage(handler) {
      const o: OstrelPageObject | undefined = g.ostrel;
      if (!o || typeof o.onMessage !== 'function') {
        console.log("Can't access webview nor ostrel methods");
        return;
      }
      o.onMessage((m) => {
        handler(m);
        return undefined;
      });
    },
    chooseFolders() {
      return call('the folder chooser', (r) =>
        r.dialog.showOpenDialog({
          title: 'Select upload folders',
          buttonLabel: 'Add',
          properties: ['openDirectory', 'multiSelections'],
        }),
      ).then((res: any) => (res && !res.canceled && Array.isArray(res.filePaths) ? res.filePaths.map(String) : []));
    },
    openExternal(url) {
      if (!isWebAddress(url)) {
        console.warn('not opening an address that is not http(s):', url);
        return;
      }
      quiet(call('opening the address', (r) => r.shell.openExternal(url)));
    },
    showItemInFolder(path) {
      quiet(call('showing the item', (r) => r.shell.showItemInFolder(path)));
    },
    powerSaveStart() {
      return call('starting the power-save blocker', (r) => r.powerSaveBlocker.start('prevent-app-suspension')).then(
        Number,
      );
    },
    powerSaveStop(id) {
      quiet(call('stopping the power-save blocker', (r) => r.powerSaveBlocker.stop(id)));
    },
    exitApp() {
      quiet(call('ending the application', (r) => r.app.exit(0)));
    },
    minimizeWindow() {
      quiet(
        call('minimising the window', async (r) => {
          const win = await r.BrowserWindow.getFocusedWindow();
          if (win) await win.minimize();
        }),
      );
    },
    maximizeWindow() {
      quiet(
        call('maximising the window', async (r) => {
          const win = await r.BrowserWindow.getFocusedWindow();
          if (win) await win.maximize();
        }),
      );
    },
    setMaxWindowSize(width, height) {
      quiet(
        call('sizing the window', async (r) => {
          const all = await r.BrowserWindow.getAllWindows();
          if (all && all.length > 0) await all[0].setMaximumSize(width, height);
        }),
      );
    },
    clearStorage() {
      return call('clearing the browser storage', (r) => r.session.defaultSession.clearStorageData()).then(
        () => undefined,
      );
    },
    netGet(url, headers) {
      return new Promise<NetResponse>((resolve, reject) => {
        let req: any;
        try {
          req = getRemote().net.request({ method: 'GET', url });
        } catch (err) {
          reject(err);
          return;
        }
        for (const [k, v] of Object.entries(headers)) req.setHeader(k, v);
        req.on('response', (res: any) => {
          const chunks: string[] = [];
          res.on('data', (chunk: any) => chunks.push(String(chunk)));
          res.on('end', () => resolve({ status: Number(res.statusCode), body: chunks.join('') }));
        });
        req.on('error', (err: unknown) => reject(err));
        req.end();
      });
    },
    notify(title, body) {
      const N = g.Notification;
      if (typeof N !== 'function') return;
      try {
        new N(title, { body });
      } catch (err) {
        console.warn('notification failed:', err);
      }
    },
    hasAboutPanel: false,
    // At the next frame, or once a run of other tasks has gone by (messages that come one per task among them): a
    // hidden window draws no frames, and the observers react all the same.
    nextFrame(fn) {
      let done = false;
      const once = () => {
        if (done) return;
        done = true;
        fn();
      };
      w.requestAnimationFrame(once);
      if (typeof w.MessageChannel !== 'function') {
        w.setTimeout(once, 100);
        return;
      }
      const channel = new w.MessageChannel();
      let hops = 0;
      channel.port1.onmessage = () => {
        if (!done && ++hops < TASKS_PER_FRAME) {
          channel.port2.postMessage(0);
          return;
        }
        channel.port1.close();
        once();
      };
      channel.port2.postMessage(0);
    },
    setAboutVersion() {
      /* the runtime has no about panel */
    },

    fetch: (url, init) => w.fetch(url, init as RequestInit),
    openSocket(url) {
      const ws = new w.WebSocket(url);
      const s: Socket = {
        send: (text) => ws.send(text),
        close: () => ws.close(),
        onopen: null,
        onclose: null,
        onmessage: null,
      };
      ws.onopen = () => s.onopen && s.onopen();
      ws.onclose = () => s.onclose && s.onclose();
      ws.onmessage = (e) => s.onmessage && s.onmessage(typeof e.data === 'string' ? e.data : String(e.data));
      return s;
    },
    setTimeout: (fn, ms) => w.setTimeout(fn, ms),
    clearTimeout: (id) => w.clearTimeout(id),
    isOnline: () => w.navigator.onLine,
    onOnlineChange(fn) {
      const on = () => fn(true);
      const off = () => fn(false);
      w.addEventListener('online', on);
      w.addEventListener('offline', off);
      return () => {
        w.removeEventListener('online', on);
        w.removeEventListener('offline', off);
      };
    },
    location: () => w.location.pathname,
    pushHistory(address) {
      w.history.pushState(null, '', address);
    },
    onHistoryChange(fn) {
      const h = () => fn(w.location.pathname);
      w.addEventListener('popstate', h);
      return () => w.removeEventListener('popstate', h);
    },
    preventUnload() {
      w.addEventListener('beforeunload', (e) => {
        e.preventDefault();
        e.returnValue = false as unknown as string;
        return false;
      });
    },
  };
}
