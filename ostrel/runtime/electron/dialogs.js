'use strict';
// The dialog module over zenity. A dialog belongs to a window when it is given one, or when a page asks for it
// through remote (the page's own window). As under a window-modal dialog, that window takes no input while its
// dialog is open: a second dialog asked for meanwhile is answered at once as dismissed, and no second one shows.

const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

// zenity's file chooser takes a button label only in some versions; 3.44 refuses the whole dialog for it.
const NO_OK_LABEL = /--ok-label is not supported/;

// A chooser a little smaller than the screen it opens on, never larger than one that is easy to take in.
function chooserSize(workArea) {
  const fit = (avail, most) => Math.max(1, Math.min(most, Math.floor(avail * 0.8)));
  return { width: fit(workArea.width, 1000), height: fit(workArea.height, 700) };
}

function defaultCancelId(o) {
  if (Number.isInteger(o.cancelId)) return o.cancelId;
  const i = (o.buttons || []).findIndex((b) => /^(cancel|no)$/i.test(String(b)));
  return i >= 0 ? i : 0;
}

// hooks: which(cmd), hasDisplay(), windowOf(arg) (the window an argument is, or null), workAreaOf(window or null),
// home() (the user's home folder).
function makeDialogs(hooks) {
  const open = new WeakSet(); // windows with a dialog open
  let pageWindow = null; // the window of the page whose remote call is running
  let okLabelRefused = false;

  function split(args) {
    const w = hooks.windowOf(args[0]);
    if (w) return [w, args[1] || {}];
    return [pageWindow, args[0] || {}];
  }

  function run(argv) {
    const z = hooks.which('zenity');
    if (!z) return Promise.reject(new Error('dialogs need zenity, which is not installed'));
    if (!hooks.hasDisplay()) return Promise.reject(new Error('dialogs need a display, and neither DISPLAY nor WAYLAND_DISPLAY is set'));
    return new Promise((resolve, reject) => {
      childProcess.execFile(z, argv, { encoding: 'utf8' }, (err, stdout, stderr) => {
        if (err && typeof err.code !== 'number') reject(err);
        else resolve({ code: err ? err.code : 0, stdout, stderr });
      });
    });
  }

  // A file chooser, with its button's label where this zenity takes one; where it refuses the label the chooser
  // is shown again without it, and later ones go without.
  function chooser(argv, label) {
    if (!label || okLabelRefused) return run(argv);
    return run([...argv, `--ok-label=${label}`]).then((r) => {
      if (r.code === 0 || !NO_OK_LABEL.test(r.stderr)) return r;
      okLabelRefused = true;
      return run(argv);
    });
  }

  // Runs a dialog for its window, or answers `dismissed` when that window has one open already.
  function modal(win, dismissed, show) {
    if (!win) return show();
    if (open.has(win)) return Promise.resolve(dismissed());
    open.add(win);
    let shown;
    try {
      shown = Promise.resolve(show());
    } catch (e) {
      shown = Promise.reject(e);
    }
    return shown.finally(() => open.delete(win));
  }

  function geometry(win) {
    const { width, height } = chooserSize(hooks.workAreaOf(win));
    return [`--width=${width}`, `--height=${height}`];
  }

  // Where a chooser opens: in the folder given, on the file given, else in the home folder. Without a start
  // folder GTK's chooser opens on "Recent", where a typed path cannot be taken.
  function startAt(defaultPath) {
    const p = defaultPath ? path.resolve(String(defaultPath)) : hooks.home();
    let dir = !defaultPath;
    if (!dir) {
      try { dir = fs.statSync(p).isDirectory(); } catch { /* a name yet to be made */ }
    }
    return `--filename=${dir && !p.endsWith('/') ? `${p}/` : p}`;
  }

  const dialog = {
    showOpenDialog(...args) {
      const [win, o] = split(args);
      return modal(win, () => ({ canceled: true, filePaths: [] }), () => {
        const props = o.properties || ['openFile'];
        const argv = ['--file-selection'];
        if (props.includes('openDirectory')) argv.push('--directory');
        if (props.includes('multiSelections')) argv.push('--multiple', '--separator=\n');
        if (o.title) argv.push(`--title=${o.title}`);
        argv.push(startAt(o.defaultPath), ...geometry(win));
        return chooser(argv, o.buttonLabel).then(({ code, stdout }) => (code === 0
          ? { canceled: false, filePaths: stdout.split('\n').filter(Boolean) }
          : { canceled: true, filePaths: [] }));
      });
    },
    showSaveDialog(...args) {
      const [win, o] = split(args);
      return modal(win, () => ({ canceled: true, filePath: undefined }), () => {
        const argv = ['--file-selection', '--save', '--confirm-overwrite'];
        if (o.title) argv.push(`--title=${o.title}`);
        if (o.defaultPath) argv.push(`--filename=${o.defaultPath}`);
        return chooser(argv, o.buttonLabel).then(({ code, stdout }) => (code === 0
          ? { canceled: false, filePath: stdout.replace(/\n$/, '') } : { canceled: true, filePath: undefined }));
      });
    },
    // Without zenity or a display the box is answered as if dismissed: the cancel button, as Electron picks it.
    showMessageBox(...args) {
      const [win, o] = split(args);
      const buttons = (o.buttons && o.buttons.length ? o.buttons : ['OK']).map(String);
      const dismissed = () => ({ response: defaultCancelId(o), checkboxChecked: Boolean(o.checkboxChecked) });
      if (!hooks.which('zenity') || !hooks.hasDisplay()) return Promise.resolve(dismissed());
      return modal(win, dismissed, () => {
        const argv = ['--question', `--text=${[o.message, o.detail].filter(Boolean).join('\n\n')}`, `--ok-label=${buttons[0]}`];
        if (o.title) argv.push(`--title=${o.title}`);
        if (buttons.length > 1) argv.push(`--cancel-label=${buttons[1]}`);
        for (const b of buttons.slice(2)) argv.push(`--extra-button=${b}`);
        return run(argv).then(({ code, stdout }) => {
          const d = dismissed();
          const extra = stdout.replace(/\n$/, '');
          if (extra && buttons.indexOf(extra) >= 2) return { response: buttons.indexOf(extra), checkboxChecked: d.checkboxChecked };
          if (code === 0) return { response: 0, checkboxChecked: d.checkboxChecked };
          return buttons.length > 1 && code === 1 ? { response: 1, checkboxChecked: d.checkboxChecked } : d;
        });
      });
    },
    showErrorBox(title, content) {
      process.stderr.write(`${title}\n${content}\n`);
    },
  };

  // A page's remote call to the dialog module: its dialogs belong to the page's window.
  function fromPage(win, call) {
    pageWindow = win;
    try {
      return call();
    } finally {
      pageWindow = null;
    }
  }

  return { dialog, fromPage };
}

module.exports = { makeDialogs, chooserSize };
