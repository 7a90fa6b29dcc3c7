'use strict';
// What makes the browser's windows the app's own rather than a browser's: no password manager, autofill or translate
// offers, no link status bubble or browser context menu, the app's window class, and each window opening where it
// belongs instead of at the browser's default place and size first.

const fs = require('fs');
const path = require('path');

// Debian's /usr/bin/chromium is a shell script that runs about ten programs (uname, grep, find, expr, findmnt, ls, tr)
// before it starts the browser behind it, and exports Google's API keys for the browser's own services, which an app
// has no use for (see hostResolverRulesSwitch for what those services still try without them). The app's browser is that program itself, started directly; of the
// script's own switches only the one a small /dev/shm needs is kept (sharedMemorySwitches). A browser named by
// OSTREL_CHROMIUM is started as named.
const DEBIAN_LAUNCHER = '/usr/bin/chromium';
const DEBIAN_BROWSER = '/usr/lib/chromium/chromium';
function browserProgram(configured) {
  if (configured !== DEBIAN_LAUNCHER) return configured;
  try {
    fs.accessSync(DEBIAN_BROWSER, fs.constants.X_OK);
    return DEBIAN_BROWSER;
  } catch {
    return configured;
  }
}

// Chromium's renderers share memory through /dev/shm and crash when it fills; where it is small (a container's 64 MiB
// say) they use the temporary folder instead, as Debian's launcher arranges below 3.8 GB free.
const SHM_ENOUGH = 4080218931;
function sharedMemorySwitches(statfs = () => fs.statfsSync('/dev/shm')) {
  try {
    const s = statfs();
    if (s.bavail * s.bsize >= SHM_ENOUGH) return [];
  } catch { /* no /dev/shm to speak of */ }
  return ['--disable-dev-shm-usage'];
}

// Chromium's settings in the profile that Electron has no counterpart of: Electron saves no passwords and fills no
// forms, so no "Save password?" or autofill bubble may come over the app's window. Chromium reads them at start.
const PROFILE_PREFERENCES = {
  credentials_enable_service: false,
  credentials_enable_autosignin: false,
  profile: { password_manager_enabled: false, password_manager_leak_detection: false },
  autofill: { enabled: false, profile_enabled: false, credit_card_enabled: false },
  translate: { enabled: false },
};

function merge(into, from) {
  for (const [k, v] of Object.entries(from)) {
    if (v && typeof v === 'object') {
      if (!into[k] || typeof into[k] !== 'object' || Array.isArray(into[k])) into[k] = {};
      merge(into[k], v);
    } else {
      into[k] = v;
    }
  }
  return into;
}

// Puts those settings into the profile's preferences, keeping every other one the browser stored there.
function writeProfilePreferences(profile) {
  const dir = path.join(profile, 'Default');
  const file = path.join(dir, 'Preferences');
  fs.mkdirSync(dir, { recursive: true });
  let prefs = {};
  try {
    const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) prefs = stored;
  } catch { /* none yet; one the browser could not read either is replaced */ }
  const next = JSON.stringify(merge(prefs, PROFILE_PREFERENCES));
  fs.writeFileSync(`${file}.ostrel`, next);
  fs.renameSync(`${file}.ostrel`, file);
}

// The host of the page an app window opens on. Chromium names an app window's X11 instance after the host of its
// first page, so the host is the app's name in lower case, as Electron names the instance.
function windowHost(appName) {
  const host = String(appName).toLowerCase().replace(/[^a-z0-9-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 63);
  return host || 'electron';
}

// The browser's own switches for app windows on a display:
// - its forced app mode: no link status bubble and no browser context menu in any window (the page still gets its
//   contextmenu event, as under Electron); it names an app of no installed extension, so nothing else starts;
// - the X11 class, which is the app's name as in Electron;
// - the place and size of the first window, which every app window opens at before it is moved where it belongs.
//   A browser started before the app has made a window (to tell the screens where xrandr cannot) has no such place:
//   its windows open outside every screen, where nothing of them shows until each is placed.
const APP_MODE_ID = 'a'.repeat(32);
const OUTSIDE_EVERY_SCREEN = '-32000,-32000';
function appWindowSwitches({ appName, firstBounds }) {
  const args = ['--force-app-mode', `--app-id=${APP_MODE_ID}`, `--class=${appName}`];
  if (firstBounds) {
    args.push(`--window-position=${firstBounds.x},${firstBounds.y}`,
      `--window-size=${firstBounds.width},${firstBounds.height}`);
  } else {
    args.push(`--window-position=${OUTSIDE_EVERY_SCREEN}`);
  }
  return args;
}

// Chromium's own services, which Electron has none of, look up its vendor's hosts from the first second, whatever the
// switches above say: the sign-in layer lists the accounts in the cookie jar, the component updater asks for the
// on-device model manifest (and its fallback host). Those names are made unknown to the browser, so no lookup and no
// request for them ever leaves the machine. The app's own rules (app.commandLine's host-resolver-rules) come first,
// as Chromium applies the first rule that matches.
const VENDOR_SERVICE_RULES = ['MAP *.google.com ~NOTFOUND', 'MAP *.googleapis.com ~NOTFOUND', 'MAP *.gvt1.com ~NOTFOUND'];
function hostResolverRulesSwitch(appRules) {
  const own = String(appRules || '').split(',').map((r) => r.trim()).filter((r) => r !== '');
  return `--host-resolver-rules=${[...own, ...VENDOR_SERVICE_RULES].join(', ')}`;
}

function escapeHTML(text) {
  return String(text).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The page an app window opens on: served by the browser's own DevTools session (it intercepts every request to the
// window host before it leaves), so the name of the host is never looked up. It carries the window's title, so that
// the window manager shows it from the start.
async function serveWindowPages(browser, host) {
  const cdp = await browser.newBrowserCDPSession();
  cdp.on('Fetch.requestPaused', (e) => {
    const url = new URL(e.request.url);
    const page = url.pathname === '/'
      ? { responseCode: 200, body: `<!doctype html><title>${escapeHTML(url.searchParams.get('title') || '')}</title>` }
      : { responseCode: 404, body: '' };
    cdp.send('Fetch.fulfillRequest', {
      requestId: e.requestId,
      responseCode: page.responseCode,
      responseHeaders: [{ name: 'content-type', value: 'text/html; charset=utf-8' }, { name: 'cache-control', value: 'no-store' }],
      body: Buffer.from(page.body).toString('base64'),
    }).catch(() => {});
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: `http://${host}/*` }] });
  return (mark, title) => `http://${host}/?${new URLSearchParams({ title: String(title) })}#ostrel-window-${mark}`;
}

module.exports = {
  PROFILE_PREFERENCES, writeProfilePreferences, windowHost, appWindowSwitches, serveWindowPages, browserProgram,
  sharedMemorySwitches, hostResolverRulesSwitch,
};
