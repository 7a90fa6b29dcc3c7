'use strict';
// The Chromium tier: windows are pages of Debian's Chromium, driven over the DevTools protocol by playwright-core.
// One browser with one persistent profile under the app's user data serves every window. Without a display it starts
// when the app is ready, beside the app's own start, so that the first window finds it (nearly) up; with one it starts
// with the first window, which opens where it belongs, unless the screens have to be asked of it first. With a display each window is a browser window; without one Chromium runs headless and the window state
// (shown, focused, minimised, bounds) is kept here, with the events Electron would emit.
//
// The browser is this process's own: it is killed when the app ends (also on SIGTERM, SIGINT, SIGHUP), and when it
// dies by itself the windows close and the app ends with a failure status, so that whoever started the app sees it.

const fs = require('fs');
const os = require('os');
const path = require('path');
const childProcess = require('child_process');
const core = require('./core');
const host = require('./host');
const { installPageSide } = require('./page');
const { installDropPaths, droppedPaths } = require('./drops');
const { openChannel, installChannel, pressure } = require('./channel');
const screens = require('./screens');
const launchSetup = require('./launch');
const { makeWindowIcons } = require('./wmicon');
const { pipeTransport } = require('./devtools-pipe');

const CHROMIUM = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';
const BROWSER = launchSetup.browserProgram(CHROMIUM);
const LAUNCH_BOUND_MS = 30000;

// Switches of the app's command line that mean something to Chromium itself are handed on at launch.
const CHROMIUM_SWITCHES = new Set(['proxy-server', 'proxy-bypass-list', 'proxy-pac-url', 'no-proxy-server',
  'ignore-certificate-errors', 'lang', 'disable-gpu', 'disable-http-cache', 'host-rules', 'host-resolver-rules',
  'auth-server-whitelist', 'auth-negotiate-delegate-whitelist', 'force-device-scale-factor', 'autoplay-policy',
  'disable-renderer-backgrounding', 'js-flags', 'enable-logging', 'v', 'vmodule', 'user-agent']);

// Electron's storage names and Chromium's. Application caches and Web SQL are gone from today's Chromium: there is
// nothing of them to clear.
const STORAGE_TYPES = {
  appcache: null, cookies: 'cookies', filesystem: 'file_systems', indexdb: 'indexeddb',
  localstorage: 'local_storage', shadercache: 'shader_cache', websql: null, serviceworkers: 'service_workers',
  cachestorage: 'cache_storage',
};

// OSTREL_REMOTE_DEBUGGING_PORT: a port number for Chromium's remote-debugging endpoint (0: the system picks); unset or
// empty, none is opened.
function remoteDebuggingPort() {
  const value = process.env.OSTREL_REMOTE_DEBUGGING_PORT;
  if (value === undefined || value === '') return null;
  if (!/^\d{1,5}$/.test(value) || Number(value) > 65535) {
    process.stderr.write(`window runtime: OSTREL_REMOTE_DEBUGGING_PORT=${value} is no port number; no DevTools port is opened\n`);
    return null;
  }
  return Number(value);
}

// The live browser process holding a profile, or null. Chromium marks a profile it runs on with the symlink
// SingletonLock -> "<host>-<pid>" and refuses to start on it while that process lives (status 21). A process counts
// only when it is still running (not a zombie) and its command line names this profile, so a stale mark whose pid
// went to some other process holds nothing up.
function profileHolder(profile) {
  let target;
  try {
    target = fs.readlinkSync(path.join(profile, 'SingletonLock'));
  } catch {
    return null;
  }
  const m = /^(.*)-(\d+)$/.exec(target);
  if (!m || m[1] !== os.hostname()) return null;
  const pid = Number(m[2]);
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (/^[ZX]/.test(stat.slice(stat.lastIndexOf(')') + 2))) return null;
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return argv.includes(`--user-data-dir=${profile}`) ? pid : null;
  } catch {
    return null;
  }
}

// A browser of an earlier run of the app can still be on its way out when the next run starts: the earlier run
// killed it but did not outlast it (its end is bounded), or was itself killed. Starting beside it would fail, so the
// launch waits for it to go, within the launch's bound.
async function profileLeft(profile, deadline) {
  let said = false;
  for (let pid = profileHolder(profile); pid !== null; pid = profileHolder(profile)) {
    if (Date.now() >= deadline) throw new Error(`the profile ${profile} is still in use by process ${pid}`);
    if (!said) {
      process.stderr.write(`window runtime: waiting for the browser of an earlier run (process ${pid}) to leave the profile\n`);
      said = true;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function makeBackend(hooks) {
  let playwright = null;
  let child = null;
  let childExited = null;
  let browser = null;
  let context = null;
  let launching = null;
  let shuttingDown = false;
  let launchProxy = null;
  let windowAsked = false; // a window (or a session call) has used the browser
  let relaunch = false; // the browser started at ready must give way to one with the app's proxy
  let spare = null; // the tab headless Chromium opens at start, kept for the first window
  const pages = new Map(); // playwright page -> ChromiumPage
  const origins = new Set();
  const headless = !core.hasDisplay();
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const relays = new Set(); // Chromium processes handing an app window to the running browser
  const awaited = new Map(); // window mark -> resolver of its page
  let windowSeq = 0;
  let profile = null;
  let env = null;
  let windowURL = null; // the page an app window opens on, by its mark and title
  let screenList = null; // the display's screens, found before the app is ready
  // Windows' icons at all their sizes, on an X display (Chromium puts only its page's 16×16 favicon there).
  const xDisplay = process.env.DISPLAY || '';
  const icons = !headless && xDisplay ? makeWindowIcons({ display: () => xDisplay, pid: () => (child ? child.pid : 0) }) : null;

  // The descriptor of the peer token is the bridge script's business alone; the browser never sees its number.
  function browserEnv() {
    const e = Object.assign({}, process.env);
    delete e.OSTREL_PEER_TOKEN_FD;
    return e;
  }

  function killBrowser() {
    for (const r of relays) { try { process.kill(-r.pid, 'SIGKILL'); } catch { /* gone */ } }
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    // Chromium's helpers share its process group; take them all.
    try { process.kill(-child.pid, 'SIGKILL'); } catch { try { child.kill('SIGKILL'); } catch { /* gone */ } }
  }
  process.on('exit', killBrowser);
  if (host.state.launched) {
    for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      // The browser is reaped before the signal takes this process, so nothing of it outlives the app.
      const onSignal = () => {
        shuttingDown = true;
        const running = child && child.exitCode === null && child.signalCode === null;
        killBrowser();
        const end = () => {
          process.removeListener(sig, onSignal);
          if (process.listenerCount(sig) === 0) process.kill(process.pid, sig);
        };
        if (running) {
          // Shorter than the bridge's wait before it kills this process, so the end stays this process's own.
          const bound = setTimeout(end, 5000);
          childExited.then(() => { clearTimeout(bound); end(); });
        } else {
          end();
        }
      };
      process.on(sig, onSignal);
    }
  }

  // The first window's bounds (when a window starts the browser) are where every app window opens. A browser that
  // fails to start ends the app once a window needs it: one started at ready for nothing but speed is no window's yet.
  let reported = false;
  function launch(first) {
    windowAsked = true;
    if (launching && relaunch) {
      relaunch = false;
      const early = launching;
      launching = early.catch(() => {}).then(() => discardBrowser()).then(() => doLaunch(first));
      reported = false;
    }
    if (!launching) launching = doLaunch(first);
    if (!reported) {
      reported = true;
      launching.catch((e) => {
        if (shuttingDown) return;
        process.stderr.write(`window runtime: Chromium did not start: ${e && e.message ? e.message : e}\n`);
        hooks.browserGone('launch-failed');
      });
    }
    return launching;
  }

  // Started when the app is ready, before any window asks for it.
  function launchEarly() {
    if (!launching) {
      launching = doLaunch(null);
      launching.catch(() => {});
    }
    return launching;
  }

  // The browser started at ready, ended before it served any window (a proxy came for the first one).
  async function discardBrowser() {
    const early = child;
    const exited = childExited;
    child = null;
    browser = null;
    context = null;
    spare = null;
    windowURL = null;
    if (early && early.exitCode === null && early.signalCode === null) {
      try { process.kill(-early.pid, 'SIGKILL'); } catch { /* gone */ }
      await exited;
    }
  }

  // The screens as the app's own browser sees them, over its DevTools session.
  async function browserScreens() {
    const cdp = await browser.newBrowserCDPSession();
    try {
      const { screenInfos } = await cdp.send('Emulation.getScreenInfos');
      return screens.fromScreenInfos(screenInfos);
    } finally {
      await cdp.detach().catch(() => {});
    }
  }

  async function doLaunch(first) {
    if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is not installed`);
    profile = path.join(hooks.userData(), 'ostrel-chromium');
    fs.mkdirSync(profile, { recursive: true });
    await profileLeft(profile, Date.now() + LAUNCH_BOUND_MS);
    // The app may have ended meanwhile; a browser started now would be nobody's.
    if (shuttingDown) throw new Error('the app ended before its browser started');
    launchSetup.writeProfilePreferences(profile);
    const host = launchSetup.windowHost(hooks.appName());
    const args = [
      `--user-data-dir=${profile}`, '--remote-debugging-pipe', '--no-first-run', '--no-default-browser-check',
      '--disable-sync', '--disable-background-networking', '--disable-component-update', '--disable-breakpad',
      '--password-store=basic',
      // Electron asks no Google service of anything: no translation, casting, hints, form data or network time. Nor
      // has it an address bar, whose pop-ups Chromium otherwise keeps drawn in a renderer of their own from the start,
      // or a spare renderer kept warm for a next site.
      `--disable-features=${['Translate', 'MediaRouter', 'OptimizationHints', 'AutofillServerCommunication',
        'NetworkTimeServiceQuerying', 'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup', 'SpareRendererForSitePerProcess'].join(',')}`,
      '--metrics-recording-only',
      '--disable-default-apps', '--disable-popup-blocking', '--autoplay-policy=no-user-gesture-required',
      // A window behind another still renders and runs its timers, as an Electron window does.
      '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
    ];
    // A DevTools port for others (tests, someone checking the program) only when asked for: any local process could
    // drive the browser through it. Chromium announces the port it took in <profile>/DevToolsActivePort.
    const debugPort = remoteDebuggingPort();
    if (debugPort !== null) args.push(`--remote-debugging-port=${debugPort}`, '--remote-debugging-address=127.0.0.1');
    if (headless) args.push('--headless');
    // With a display windows open one by one as app windows; the browser starts with none and stays up when the
    // app has none open.
    else {
      args.push('--no-startup-window');
      args.push(...launchSetup.appWindowSwitches({
        appName: hooks.appName(),
        firstBounds: first && !first._win._destroyed ? first._win._bounds : null,
      }));
    }
    args.push(...launchSetup.sharedMemorySwitches());
    // Chromium refuses to run as root with its sandbox on.
    if (asRoot) args.push('--no-sandbox');
    // ... and would put a bar warning of that over the first window.
    if (asRoot && !headless) args.push('--test-type');
    let appResolverRules = '';
    for (const [name, value] of hooks.switches()) {
      if (name === 'host-resolver-rules') appResolverRules = value;
      else if (CHROMIUM_SWITCHES.has(name)) args.push(value === '' ? `--${name}` : `--${name}=${value}`);
    }
    args.push(launchSetup.hostResolverRulesSwitch(appResolverRules));
    if (launchProxy) {
      if (launchProxy.pacScript) args.push(`--proxy-pac-url=${launchProxy.pacScript}`);
      else if (launchProxy.proxyRules) args.push(`--proxy-server=${launchProxy.proxyRules}`);
      if (launchProxy.proxyBypassRules) args.push(`--proxy-bypass-list=${launchProxy.proxyBypassRules}`);
    }
    if (headless) args.push('about:blank');
    env = browserEnv();
    // Chromium is driven over its DevTools pipe, and ends itself when the pipe closes, which is when this process ends
    // by any means, even a kill nobody can catch.
    const me = childProcess.spawn(BROWSER, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], env, detached: true });
    child = me;
    childExited = new Promise((resolve) => me.once('exit', (code, signal) => resolve({ code, signal })));
    // A browser given up for another (discardBrowser) ends as asked; only the current one's end is the app's.
    me.once('exit', (code, signal) => {
      if (!shuttingDown && child === me) hooks.browserGone(signal ? `killed by ${signal}` : `exited with ${code}`);
    });
    let seen = '';
    me.stderr.setEncoding('utf8');
    me.stderr.on('data', (d) => { if (seen.length < 65536) seen += d; });
    // Loading playwright takes about as long as the browser's start, so it is loaded while the browser starts.
    if (!playwright) playwright = require('playwright-core');
    const connected = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no DevTools connection within ${LAUNCH_BOUND_MS} ms: ${seen}`)), LAUNCH_BOUND_MS);
      const settle = (fn) => (v) => { clearTimeout(timer); fn(v); };
      if (me.exitCode !== null || me.signalCode !== null) settle(reject)(new Error(`Chromium ended at start: ${seen.trim()}`));
      me.once('error', settle(reject));
      me.once('exit', () => settle(reject)(new Error(`Chromium ended at start: ${seen.trim()}`)));
      playwright.chromium.connectOverCDP(pipeTransport(me.stdio[3], me.stdio[4]), { timeout: LAUNCH_BOUND_MS })
        .then(settle(resolve), settle(reject));
    });
    if (child !== me) throw new Error('the browser was given up for another');
    browser = connected;
    connected.on('disconnected', () => { if (!shuttingDown && browser === connected) hooks.browserGone('disconnected'); });
    context = browser.contexts()[0];
    // The tab headless Chromium opens at start is no window of the app, but its renderer is up: the first window takes
    // it. Any other goes.
    const opened = context.pages();
    if (headless && opened.length) spare = opened.shift();
    for (const pg of opened) pg.close().catch(() => {});
    if (!headless) {
      windowURL = await launchSetup.serveWindowPages(browser, host);
      context.on('page', claimWindow);
    }
    return context;
  }

  // The DevTools protocol opens only tabbed windows. An app window (no tab strip, no address bar, no minimum
  // width) comes from Chromium's own command line: a second Chromium on the same profile hands "--app=<url>" to the
  // running browser and ends. The url carries a mark by which the window's page is known when it attaches.
  function claimWindow(pg) {
    const claim = () => {
      const m = /#ostrel-window-(\d+)$/.exec(pg.url());
      const resolve = m && awaited.get(m[1]);
      if (!resolve) return false;
      awaited.delete(m[1]);
      resolve(pg);
      return true;
    };
    if (claim() || !awaited.size) return;
    const onNavigated = (frame) => { if (frame === pg.mainFrame() && claim()) pg.off('framenavigated', onNavigated); };
    pg.on('framenavigated', onNavigated);
  }

  function openWindow(title) {
    if (headless) {
      const pg = spare;
      spare = null;
      return pg && !pg.isClosed() ? Promise.resolve(pg) : context.newPage();
    }
    const mark = String(++windowSeq);
    const url = windowURL(mark, title);
    const argv = [`--user-data-dir=${profile}`];
    // As root the relay needs the browser's switches for running without a sandbox, or it ends at once.
    if (asRoot) argv.push('--no-sandbox', '--test-type');
    argv.push(`--app=${url}`);
    return new Promise((resolve, reject) => {
      const relay = childProcess.spawn(BROWSER, argv, { stdio: 'ignore', env, detached: true });
      relays.add(relay);
      // A relay that finds no browser to hand the window to would become a browser itself: it does not outlive
      // the bound.
      const end = () => { try { process.kill(-relay.pid, 'SIGKILL'); } catch { /* gone */ } };
      const fail = (e) => {
        clearTimeout(timer);
        awaited.delete(mark);
        end();
        reject(e);
      };
      const timer = setTimeout(() => fail(new Error(`no app window within ${LAUNCH_BOUND_MS} ms`)), LAUNCH_BOUND_MS);
      awaited.set(mark, (pg) => {
        clearTimeout(timer);
        resolve(pg);
      });
      relay.once('error', fail);
      relay.once('exit', (code, signal) => {
        relays.delete(relay);
        if ((code !== 0 || signal) && awaited.has(mark)) fail(new Error(`Chromium did not open the window (${signal || code})`));
      });
    });
  }

  async function anyPage() {
    await launch();
    const live = [...pages.values()].find((p) => p.page && !p.gone);
    if (live) return { page: live.page, temporary: false };
    return { page: await context.newPage(), temporary: true };
  }

  return {
    // The screens are known when the app is ready, as Electron's screen module is: xrandr's outputs, else what the
    // app's own browser sees of the display, which then starts now. Without a display the browser starts now too,
    // and the app's start goes on beside it.
    async beforeReady() {
      if (!fs.existsSync(CHROMIUM)) return;
      if (headless) {
        launchEarly();
        return;
      }
      const xrandr = process.env.DISPLAY ? core.which('xrandr') : null;
      screenList = xrandr ? screens.xrandrDisplays(xrandr) : [];
      if (!screenList.length) screenList = await launchEarly().then(browserScreens).catch(() => []);
    },
    displays() {
      if (screenList && screenList.length) return screenList;
      const xrandr = !headless && process.env.DISPLAY ? core.which('xrandr') : null;
      const found = xrandr ? screens.xrandrDisplays(xrandr) : [];
      return found.length ? found : [core.fixedDisplay()];
    },
    notificationSupported: () => Boolean(core.which('notify-send') && process.env.DBUS_SESSION_BUS_ADDRESS),
    showNotification(n) {
      return new Promise((resolve, reject) => {
        const argv = [`--app-name=${hooks.appName()}`];
        if (n.icon && typeof n.icon === 'string') argv.push(`--icon=${n.icon}`);
        argv.push(n.title || ' ', n.body || '');
        childProcess.execFile(core.which('notify-send'), argv, (err) => (err ? reject(err) : resolve()));
      });
    },
    async clearCache() {
      const { page, temporary } = await anyPage();
      try {
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.clearBrowserCache');
        await cdp.detach();
      } finally {
        if (temporary) await page.close();
      }
    },
    // Storage is cleared through a page's DevTools session: the browser's own refuses it.
    async clearStorageData(session, options) {
      const { page, temporary } = await anyPage();
      const all = !(options.storages && options.storages.length);
      const wanted = all ? Object.keys(STORAGE_TYPES) : options.storages;
      const types = all ? 'all' : wanted.map((s) => STORAGE_TYPES[s]).filter(Boolean).join(',');
      const list = options.origin ? [new URL(options.origin).origin] : [...origins];
      try {
        const cdp = await context.newCDPSession(page);
        if (types) for (const origin of list) await cdp.send('Storage.clearDataForOrigin', { origin, storageTypes: types });
        await cdp.detach();
      } finally {
        if (temporary) await page.close();
      }
      if (!options.origin && wanted.includes('cookies')) await context.clearCookies();
    },
    // Chromium writes its storage out by itself; there is no call to hurry it.
    flushStorageData() {},
    // A proxy reaches Chromium on its command line, so it holds for the browser started after it is set (the
    // first window's); a browser already serving a window keeps the proxy it started with. One started at ready that
    // no window has used yet gives way to one with the proxy.
    setProxy(session, config) {
      if (!launching) {
        launchProxy = config;
      } else if (!windowAsked) {
        launchProxy = config;
        relaunch = true;
      }
      return Promise.resolve();
    },
    userAgent: () => `Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) ${hooks.appName()} ` +
      `Chrome/${browser ? browser.version() : core.CHROME_VERSION} Electron/${core.ELECTRON_VERSION} Safari/537.36`,
    processId: () => (child ? child.pid : process.pid),
    shutdown() {
      shuttingDown = true;
      if (icons) icons.close();
      const running = child && child.exitCode === null && child.signalCode === null;
      killBrowser();
      return running ? childExited : undefined;
    },
    createContents: (wc) => new ChromiumPage(wc, hooks, {
      launch, pages, origins, headless, context: () => context, openWindow, icons,
      browserGone: (reason) => { if (!shuttingDown) hooks.browserGone(reason); },
    }),
    testHandle: {
      browserProcess: () => child,
      browserExited: () => childExited,
      page: (wc) => wc._page.ready.then(() => wc._page.page),
      // Where Chromium opened a window on a display, before the runtime first placed it.
      openedAt: (wc) => wc._page.ready.then(() => wc._page.openedAt || null),
      // The X windows whose icons are kept, and whether the runtime's X connection is open.
      windowIcons: () => (icons ? icons.state() : null),
      // The page's channel: its address, protocol (the secret in it) and start origin, and what is queued for it.
      channel: (wc) => {
        const ch = wc._page.channel;
        return ch && { url: ch.url, protocol: ch.protocol, origin: ch.page.origin, state: () => ch.page.state(), events: ch.page.events };
      },
      // 'paused' when the app's connections stop being read for a page behind, 'resumed' when they are read again.
      channelPressure: pressure,
    },
  };
}

// Where a page comes from, as the page side checks it too: the origin, or for pages without one of their own
// (files, data) the scheme.
function originOf(url) {
  try {
    const u = new URL(url);
    return u.origin === 'null' ? u.protocol : u.origin;
  } catch {
    return null;
  }
}
const PAGE_ORIGIN = "(location.origin !== 'null' && location.origin !== 'file://' ? location.origin : location.protocol)";

// What a load refused for leaving the window's start origin fails with, as Electron's loadURL fails for a navigation
// that was cancelled.
function refusedLoad(url) {
  const e = new Error(`ERR_ABORTED (-3) loading '${url}': a window with node integration stays on the origin of its first page`);
  e.errno = -3;
  e.code = 'ERR_ABORTED';
  return e;
}

function sameDocumentURL(a, b) {
  try {
    const x = new URL(a);
    const y = new URL(b);
    x.hash = '';
    y.hash = '';
    return x.href === y.href;
  } catch {
    return a === b;
  }
}

class ChromiumPage {
  constructor(wc, hooks, shared) {
    this.wc = wc;
    this.hooks = hooks;
    this.shared = shared;
    this.page = null;
    this.gone = false;
    this.expected = null;
    this.loaded = Promise.resolve();
    this.trusted = new Set();
    // The origin of the window's first page. With node integration the window never shows another one: the page side
    // and the channel would go with it.
    this.startOrigin = null;
    this.appLoads = 0; // loads of the app's under way, which fail through their own promise
    this.reloadRefused = null; // ends the app's reload under way when the page refuses to unload
    this.channel = null; // the page's channel to the main process, once it has a trusted origin
    this.shownSize = null;
    this.openedAt = null; // where Chromium opened the window, before it was placed
    this.icon = null; // the watch keeping the window's icon on its X window
    // The browser starts after the current task, so that a proxy set right after the window is made still counts.
    this.ready = new Promise((resolve) => setImmediate(resolve)).then(() => shared.launch(wc)).then(() => this.open());
    this.ready.catch(() => {});
  }

  async open() {
    const page = await this.shared.openWindow(this.wc._win._title);
    if (this.gone) {
      await page.close();
      throw new Error('Object has been destroyed');
    }
    this.page = page;
    this.shared.pages.set(page, this);

    page.on('framenavigated', (frame) => {
      if (frame !== page.mainFrame()) return;
      const url = frame.url();
      this.wc._didNavigate(url);
      try {
        const o = new URL(url).origin;
        if (o.startsWith('http')) this.shared.origins.add(o);
      } catch { /* not a URL with an origin */ }
    });
    page.on('load', () => { if (!this.gone) this.wc._didFinishLoad(); });
    // Redirects pass Chromium's network stack without asking: one the app refuses stops the load as soon as it is
    // seen (the request to its target may have gone out by then).
    page.on('request', (request) => {
      const from = request.redirectedFrom();
      if (!from || !request.isNavigationRequest() || request.frame() !== page.mainFrame() || this.gone) return;
      const allowed = this.wc._willRedirect(from.url(), request.url(), 302, request.method(),
        request.headers().referer || '', {});
      if (!allowed || this.leavesStart(request.url())) {
        // A load of the app's fails through its own promise; any other says so here.
        const byPage = this.appLoads === 0;
        this.shared.context().newCDPSession(page)
          .then((cdp) => cdp.send('Page.stopLoading').finally(() => cdp.detach().catch(() => {})))
          .then(() => {
            if (byPage && !this.gone) this.wc.emit('did-fail-load', new core.PreventableEvent(), -3, 'ERR_ABORTED', request.url(), true);
          })
          .catch(() => {});
      }
    });
    // HTTP authentication: Chromium answers the challenge by itself (without credentials, the server's refusal
    // shows), so the app hears of it from the refusal. Credentials it gives are kept for the origin and the page
    // is loaded again with them; wrong ones bring the question again.
    page.on('response', (response) => {
      const status = response.status();
      const request = response.request();
      if ((status !== 401 && status !== 407) || this.gone) return;
      if (!request.isNavigationRequest() || request.frame() !== page.mainFrame()) return;
      const headers = response.headers();
      const m = /^\s*([A-Za-z-]+)(?:.*?realm="([^"]*)")?/.exec(headers[status === 401 ? 'www-authenticate' : 'proxy-authenticate'] || '');
      if (!m) return;
      const url = request.url();
      const u = new URL(url);
      this.wc._login({ method: request.method(), url, referrer: request.headers().referer || '' }, {
        isProxy: status === 407, scheme: m[1].toLowerCase(), host: u.hostname,
        port: Number(u.port) || (u.protocol === 'https:' ? 443 : 80), realm: m[2] || '',
      }, (username, password) => {
        if (username === undefined || this.gone) return;
        this.shared.context().setHTTPCredentials({ username: String(username), password: String(password || ''), origin: u.origin })
          .then(() => this.load(url, {}))
          .catch(() => {});
      });
    });
    // A page opening another window: the app may refuse it, which closes it again; one it allows stays a plain
    // browser page, not a window of the app. A window with node integration opens none off its start origin, then
    // or later (a blank one has no origin of its own yet).
    page.on('popup', (popup) => {
      if (this.gone) return;
      const leaves = (url) => url !== 'about:blank' && this.leavesStart(url);
      if (!this.wc._newWindow(popup.url(), '', 'new-window') || leaves(popup.url())) {
        popup.close().catch(() => {});
        return;
      }
      popup.on('framenavigated', (frame) => {
        if (frame === popup.mainFrame() && leaves(frame.url())) popup.close().catch(() => {});
      });
    });
    // A navigation the page starts itself asks the app first; the app may refuse it (will-navigate), and a window
    // with node integration refuses it off its start origin. Loads the app asks for (checked when asked), reloads
    // and redirects go ahead here. Only documents are held for it: the page's scripts, styles, images and calls
    // would each wait a round trip to this process for nothing, all through the page's load. The browser's own
    // download of /favicon.ico, which Electron does not make, is refused.
    const requests = await this.shared.context().newCDPSession(page);
    const { frameTree } = await requests.send('Page.getFrameTree');
    const mainFrame = frameTree.frame.id;
    requests.on('Fetch.requestPaused', (e) => {
      const go = () => requests.send('Fetch.continueRequest', { requestId: e.requestId }).catch(() => {});
      const refuse = () => requests.send('Fetch.failRequest', { requestId: e.requestId, errorReason: 'Aborted' }).catch(() => {});
      const url = e.request.url;
      if (url.endsWith('/favicon.ico')) return refuse();
      if (e.resourceType !== 'Document' || e.frameId !== mainFrame || e.redirectedRequestId) return go();
      if (this.expected !== null && sameDocumentURL(url, this.expected)) {
        this.expected = null;
      } else if (!this.wc._willNavigate(url) || this.leavesStart(url)) {
        return refuse();
      }
      this.wc._didStartNavigation(url);
      return go();
    });
    await requests.send('Fetch.enable', {
      patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Request' }, { urlPattern: '*/favicon.ico', requestStage: 'Request' }],
    });
    // The page's dialogs never show as the browser's. A page refusing to unload keeps its document, as in Electron,
    // unless the app lets it go (will-prevent-unload prevented); any other dialog is dismissed.
    page.on('dialog', (d) => {
      if (d.type() !== 'beforeunload' || this.gone) {
        d.dismiss().catch(() => {});
        return;
      }
      const event = new core.PreventableEvent();
      this.wc.emit('will-prevent-unload', event);
      if (event.defaultPrevented) {
        d.accept().catch(() => {});
      } else {
        d.dismiss().catch(() => {});
        this.unloadRefused();
      }
    });
    page.on('download', (d) => {
      if (this.gone) return;
      this.hooks.download(this.wc, {
        url: d.url(),
        filename: d.suggestedFilename(),
        save: (to) => d.saveAs(to),
        cancel: () => d.cancel(),
      });
    });
    page.on('crash', () => {
      if (this.gone) return;
      this.wc.emit('render-process-gone', new core.PreventableEvent(), { reason: 'crashed' });
      this.wc.emit('crashed', new core.PreventableEvent(), false);
    });
    // The page closed itself (window.close()): the window goes with it. Pages also close when the browser goes
    // away, which is the browser's death, not the window's.
    page.on('close', () => {
      if (this.gone || this.wc._win._destroyed) return;
      const browser = this.shared.context().browser();
      setImmediate(() => {
        if (this.gone || this.wc._win._destroyed) return;
        if (browser && !browser.isConnected()) this.shared.browserGone('disconnected');
        else this.wc._win._destroyNow();
      });
    });
    await this.applyWindow();
    // The window's icon goes onto its X window once that is found, and stays there.
    if (this.shared.icons && !this.gone) {
      this.icon = this.shared.icons.attach(() => this.wc._win._bounds);
      this.icon.setIcon(this.wc._win._icon);
    }
    return page;
  }

  // Work on the page waits for the page to exist and, as Electron's executeJavaScript does, for a load under way to
  // end; it does not wait for other work, so that code awaiting a message from the main process can get it.
  run(fn, { after = this.loaded } = {}) {
    return this.ready.then(() => after).then(() => {
      if (this.gone) throw new Error('Object has been destroyed');
      return fn(this.page);
    });
  }

  // Loads and messages keep their order among themselves.
  inOrder(chain, fn) {
    const next = this[chain].then(() => this.run(fn, { after: null }));
    this[chain] = next.catch(() => {});
    return next;
  }

  fromPage(kind, a, b) {
    if (kind === 'send' || kind === 'invoke') return this.wc._fromPage(kind, a, b);
    if (kind === 'remote') return this.hooks.remote(this.wc, a, b);
    if (kind === 'net') return this.hooks.netFetch(b);
    if (kind === 'files') return this.droppedPaths(a);
    return Promise.reject(new Error(`unknown page call ${kind}`));
  }

  // The browser tells where a dropped file lies only to its DevTools client.
  droppedPaths(n) {
    return this.run(async (page) => {
      const cdp = await this.shared.context().newCDPSession(page);
      try {
        return await droppedPaths(cdp, n);
      } finally {
        await cdp.detach().catch(() => {});
      }
    }, { after: null });
  }

  // The page side, and with it the channel's address and secret, go only into pages on the window's start origin. A
  // redirect cannot be refused before its request is made, so a page that lands elsewhere must not find them there.
  async trust(page, url) {
    const cfg = this.hooks.pageConfig(this.wc);
    const origin = originOf(url);
    if (!cfg.nodeIntegration || origin === null || this.trusted.has(origin)) return;
    this.trusted.add(origin);
    const opened = await openChannel(origin, (kind, a, b) => this.fromPage(kind, a, b));
    if (this.gone) {
      opened.page.close();
      throw new Error('Object has been destroyed');
    }
    this.channel = opened;
    const { nodeIntegration, ...pageCfg } = cfg;
    void nodeIntegration;
    await page.addInitScript({
      content: `if (window.top === window && ${PAGE_ORIGIN} === ${JSON.stringify(origin)}) {` +
        ` const post = (${installChannel.toString()})(window, ${JSON.stringify({ url: opened.url, protocol: opened.protocol })});` +
        ` (${installPageSide.toString()})(window, Object.assign(${JSON.stringify(pageCfg)}, { post }));` +
        ` (${installDropPaths.toString()})(window, post); }`,
    });
  }

  leavesStart(url) {
    return this.wc._nodeIntegration && this.startOrigin !== null && originOf(url) !== this.startOrigin;
  }

  // Whoever asks (the app, or the page through remote), a window with node integration loads only on the origin of
  // its first page, so that the page side and the channel never reach another one.
  load(url, options) {
    if (this.leavesStart(url)) return Promise.reject(refusedLoad(url));
    if (this.wc._nodeIntegration && this.startOrigin === null) this.startOrigin = originOf(url);
    return this.inOrder('loaded', async (page) => {
      await this.trust(page, url);
      if (options.extraHeaders) {
        const headers = {};
        for (const line of String(options.extraHeaders).split(/\r?\n/)) {
          const i = line.indexOf(':');
          if (i > 0) headers[line.slice(0, i).trim()] = line.slice(i + 1).trim();
        }
        await page.setExtraHTTPHeaders(headers);
      }
      this.expected = url;
      this.appLoads += 1;
      try {
        await page.goto(url, { waitUntil: 'load', referer: options.httpReferrer || undefined, timeout: 0 });
      } catch (e) {
        // Cancelled, by the page refusing to unload say: Electron's loadURL fails with the same code.
        if (/net::ERR_ABORTED/.test(String(e && e.message))) throw Object.assign(e, { errno: -3, code: 'ERR_ABORTED' });
        throw e;
      } finally {
        this.expected = null;
        this.appLoads -= 1;
      }
    });
  }

  // The page refused to unload and stays: a reload of the app's under way ends there (its loads end by themselves).
  unloadRefused() {
    if (this.reloadRefused) this.reloadRefused();
  }

  reload() {
    this.inOrder('loaded', (page) => {
      this.expected = page.url();
      const refused = new Promise((resolve) => { this.reloadRefused = resolve; });
      const reloaded = page.reload({ waitUntil: 'load', timeout: 0 });
      reloaded.catch(() => {});
      return Promise.race([reloaded, refused]).finally(() => {
        this.expected = null;
        this.reloadRefused = null;
      });
    }).catch(() => {});
  }

  evaluate(code) {
    return this.run((page) => page.evaluate(code));
  }

  // Messages to the page go over its channel, in order and in batches; a page without one (no node integration, or
  // not yet on its start origin) has no listener to give them to.
  deliver(channel, argsJson) {
    if (this.channel) this.channel.page.deliver(channel, argsJson);
  }

  // With a display Chromium draws no frames for a window under another, so that window comes to the front first.
  capture(rect) {
    return this.run(async (page) => {
      if (!this.shared.headless) await page.bringToFront();
      return page.screenshot(rect && rect.width && rect.height
        ? { clip: { x: rect.x || 0, y: rect.y || 0, width: rect.width, height: rect.height } } : {});
    });
  }

  windowChanged() {
    if (this.page) this.run(() => this.applyWindow(), { after: null }).catch(() => {});
  }

  // Headless, the page's viewport takes the window's size. With a display, the browser window itself follows.
  async applyWindow() {
    const win = this.wc._win;
    if (this.gone || win._destroyed) return;
    const b = win._bounds;
    if (this.shared.headless) {
      if (!this.shownSize || this.shownSize.width !== b.width || this.shownSize.height !== b.height) {
        this.shownSize = { width: b.width, height: b.height };
        await this.page.setViewportSize(this.shownSize);
      }
      return;
    }
    try {
      const cdp = await this.shared.context().newCDPSession(this.page);
      const { windowId, bounds: now } = await cdp.send('Browser.getWindowForTarget');
      if (!this.openedAt) this.openedAt = { x: now.left, y: now.top, width: now.width, height: now.height };
      // Chromium has no hidden window state: a hidden window is a minimised one.
      const state = !win._visible || win._minimized ? 'minimized' : win._maximized ? 'maximized' : win._fullscreen ? 'fullscreen' : 'normal';
      if (state === 'normal' && now.windowState !== 'normal') {
        await cdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState: 'normal' } });
      }
      // Bounds take only in the normal state. A window made hidden or minimised gets them first, so that it has
      // its size when the window manager brings it back.
      if (state === 'normal' || now.windowState === 'normal') {
        await cdp.send('Browser.setWindowBounds', { windowId, bounds: { left: b.x, top: b.y, width: b.width, height: b.height } });
      }
      if (state !== 'normal') await cdp.send('Browser.setWindowBounds', { windowId, bounds: { windowState: state } });
      await cdp.detach();
    } catch { /* the window manager has the last word; the state kept here stands */ }
  }

  iconChanged() {
    if (this.icon) this.icon.setIcon(this.wc._win._icon);
  }

  destroy() {
    if (this.gone) return;
    this.gone = true;
    if (this.icon) this.icon.stop();
    if (this.channel) this.channel.page.close();
    const page = this.page;
    if (page) {
      this.shared.pages.delete(page);
      page.close().catch(() => {});
    }
  }
}

module.exports = core.create(makeBackend, { recording: false });
