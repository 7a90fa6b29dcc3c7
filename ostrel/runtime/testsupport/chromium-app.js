'use strict';
// An app on the Chromium tier for the launcher tests: one window on the page given, then it reports the browser's
// process and waits to be told (by a signal or by the browser's death) to end.
const electron = require('electron');
const { app, BrowserWindow } = electron;

const say = (what, extra) => process.stdout.write(`${JSON.stringify(Object.assign({ what }, extra))}\n`);
app.on('window-all-closed', () => say('window-all-closed'));
app.whenReady().then(async () => {
  const win = new BrowserWindow({ width: 320, height: 240 });
  win.on('closed', () => say('closed'));
  win.webContents.on('render-process-gone', () => say('render-process-gone'));
  await win.loadURL('data:text/html,<title>t</title><p>up</p>');
  say('loaded', {
    browserPid: electron.__chromium.browserProcess().pid,
    env: await win.webContents.executeJavaScript('typeof process'),
    userData: app.getPath('userData'),
  });
  if (process.argv[2] === 'quit') app.quit();
  if (process.argv[2] === 'exit') app.exit(4);
});
