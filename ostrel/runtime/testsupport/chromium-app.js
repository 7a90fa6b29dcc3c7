'use strict';
// An app on the Chromium tier for the launcher tests: one window on the page given, then it reports the browser's
// process (the one running at ready too) and its command line, and waits to be told (by a signal or by the
// browser's death) to end. With
// "proxy=<rules>" as its argument it sets that proxy before it makes the window, whose page then comes from a host
// only the proxy knows; with "rules=<host-resolver-rules>" it hands the browser those rules, and the page comes from
// app.test, a host only they know.
const electron = require('electron');
const { app, BrowserWindow, session } = electron;

const mode = process.argv[2] || '';
if (mode.startsWith('rules=')) app.commandLine.appendSwitch('host-resolver-rules', mode.slice('rules='.length));
const say = (what, extra) => process.stdout.write(`${JSON.stringify(Object.assign({ what }, extra))}\n`);
const browserPid = () => { const b = electron.__chromium.browserProcess(); return b ? b.pid : null; };
// Read here, while the browser surely runs: an app that quits once it has loaded may have no browser left by the
// time its line is read.
const argvOf = (pid) => (pid ? require('fs').readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0') : null);
app.on('window-all-closed', () => say('window-all-closed'));
app.whenReady().then(async () => {
  const atReady = browserPid();
  const proxied = mode.startsWith('proxy=');
  if (proxied) await session.defaultSession.setProxy({ proxyRules: mode.slice('proxy='.length) });
  const win = new BrowserWindow({ width: 320, height: 240 });
  win.on('closed', () => say('closed'));
  win.webContents.on('render-process-gone', () => say('render-process-gone'));
  const page = proxied ? 'http://proxied.test/' : mode.startsWith('rules=') ? 'http://app.test/' : 'data:text/html,<title>t</title><p>up</p>';
  await win.loadURL(page);
  say('loaded', {
    browserPid: browserPid(),
    browserArgv: argvOf(browserPid()),
    atReady,
    env: await win.webContents.executeJavaScript('typeof process'),
    text: await win.webContents.executeJavaScript('document.body ? document.body.textContent : ""'),
    userData: app.getPath('userData'),
  });
  if (mode === 'quit') app.quit();
  if (mode === 'exit') app.exit(4);
});
