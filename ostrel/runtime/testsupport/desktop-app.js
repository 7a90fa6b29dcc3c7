'use strict';
// An app on the Chromium tier on a display, for the desktop tests: it reports the screens, the X11 windows before
// and after its one window is made (named by the options in its first argument), the browser process running at
// ready and at the window's load, where the window was placed, where Chromium first opened it and where it stands
// once loaded, its X11 class and name, what a right click in its page brings, its bounds once
// maximised, and the profile's settings, then ends.
const fs = require('fs');
const path = require('path');
const childProcess = require('child_process');
const electron = require('electron');
const { app, BrowserWindow, screen } = electron;

const options = JSON.parse(process.argv[2] || '{}');
if (options.name) app.setName(options.name);
const say = (what, extra) => process.stdout.write(`${JSON.stringify(Object.assign({ what }, extra))}\n`);

// The top-level windows the X server shows (mapped ones), with their X11 class and name.
function shownWindows() {
  const out = childProcess.execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const shown = [];
  for (const m of out.matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    let info;
    try { info = childProcess.execFileSync('xwininfo', ['-id', m[1]], { encoding: 'utf8' }); } catch { continue; }
    if (!/Map State: IsViewable/.test(info)) continue;
    const props = childProcess.execFileSync('xprop', ['-id', m[1], 'WM_CLASS', '_NET_WM_NAME'], { encoding: 'utf8' });
    const cls = /WM_CLASS\(STRING\) = "(.*)", "(.*)"/.exec(props);
    const name = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props);
    shown.push({ id: m[1], class: cls ? [cls[1], cls[2]] : null, name: name ? name[1] : null });
  }
  return shown;
}

app.on('window-all-closed', () => {});
app.whenReady().then(async () => {
  const browserPid = () => { const b = electron.__chromium.browserProcess(); return b ? b.pid : null; };
  say('ready', { displays: screen.getAllDisplays(), shown: shownWindows(), browser: browserPid() });
  const win = new BrowserWindow(Object.assign({ title: 'Desk' }, options.window));
  say('made', { bounds: win.getBounds() });
  await win.loadURL('data:text/html,<!doctype html><title>Desk</title><body style="margin:0;height:100vh">' +
    '<script>window.menus = []; addEventListener("contextmenu", (e) => menus.push(e.defaultPrevented))</script>');
  const page = await electron.__chromium.page(win.webContents);
  const cdp = await page.context().newCDPSession(page);
  const { bounds: now } = await cdp.send('Browser.getWindowForTarget');
  await cdp.detach();
  say('loaded', {
    openedAt: await electron.__chromium.openedAt(win.webContents), shown: shownWindows(), browser: browserPid(),
    standsAt: { x: now.left, y: now.top, width: now.width, height: now.height },
  });
  if (options.rightClick) {
    await page.mouse.click(100, 100, { button: 'right' });
    await page.waitForFunction(() => window.menus.length > 0);
    // A menu of the browser's would be made on its UI thread before it answers this.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Browser.getWindowForTarget');
    await cdp.detach();
    say('right-clicked', { menus: await page.evaluate(() => window.menus), shown: shownWindows() });
  }
  win.maximize();
  say('maximized', { bounds: win.getBounds() });
  const prefs = path.join(app.getPath('userData'), 'ostrel-chromium', 'Default', 'Preferences');
  say('preferences', { preferences: fs.existsSync(prefs) ? JSON.parse(fs.readFileSync(prefs, 'utf8')) : {} });
  app.exit(0);
}).catch((e) => {
  say('failed', { error: String(e && e.stack ? e.stack : e) });
  app.exit(3);
});
