'use strict';
// What makes the browser's windows the app's own rather than a browser's: no password manager, autofill or translate
// offers, no link status bubble or browser context menu, the app's window class, and each window opening where it
// belongs instead of at the browser's default place and size first.

const fs = require('fs');
const path = require('path');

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
const APP_MODE_ID = 'a'.repeat(32);
function appWindowSwitches({ appName, firstBounds }) {
  const args = ['--force-app-mode', `--app-id=${APP_MODE_ID}`, `--class=${appName}`];
  if (firstBounds) {
    args.push(`--window-position=${firstBounds.x},${firstBounds.y}`,
      `--window-size=${firstBounds.width},${firstBounds.height}`);
  }
  return args;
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

module.exports = { PROFILE_PREFERENCES, writeProfilePreferences, windowHost, appWindowSwitches, serveWindowPages };
