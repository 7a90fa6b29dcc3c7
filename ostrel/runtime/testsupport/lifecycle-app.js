'use strict';
// An app for the launcher tests: what it does is chosen by its first argument; it reports each event it sees as one
// JSON line on stdout.
const { app, BrowserWindow } = require('electron');

const say = (what, extra) => process.stdout.write(`${JSON.stringify(Object.assign({ what }, extra))}\n`);
const mode = process.argv[2];

for (const name of ['before-quit', 'will-quit', 'window-all-closed']) app.on(name, () => say(name));
app.on('quit', (e, code) => say('quit', { code }));
process.on('exit', (code) => say('exit', { code }));

if (mode === 'argv') {
  say('argv', { argv: process.argv, electron: process.versions.electron, type: process.type });
  app.exit(0);
} else if (mode === 'single') {
  let got;
  try {
    got = app.requestSingleInstanceLock();
  } catch (e) {
    say('lock', { error: e.message });
    app.exit(0);
    return;
  }
  say('lock', { got });
  if (!got) app.quit();
  app.on('second-instance', (e, argv, cwd) => {
    say('second-instance', { argv, cwd });
    app.quit();
  });
} else {
  app.whenReady().then(() => {
    const win = new BrowserWindow({ show: true });
    win.on('close', (e) => {
      say('close');
      if (mode === 'keep-window') e.preventDefault();
    });
    win.on('closed', () => say('closed'));
    if (mode === 'quit' || mode === 'keep-window') app.quit();
    if (mode === 'prevent-before-quit') {
      app.once('before-quit', (e) => e.preventDefault());
      app.quit();
      say('still-running', { windows: BrowserWindow.getAllWindows().length });
      app.exit(0);
    }
    if (mode === 'exit') app.exit(3);
    if (mode === 'last-window') win.close();
  });
  if (mode === 'keep-window') app.on('before-quit', () => setImmediate(() => {
    say('after-cancelled-quit', { windows: BrowserWindow.getAllWindows().length });
    app.exit(0);
  }));
}
