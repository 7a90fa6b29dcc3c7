'use strict';
// The dialog module. File choosers are our own GTK 3 chooser (chooser.py, run by the system's Python with
// python3-gi), which takes the app's button label and size; where GTK 3 for Python is missing they are zenity's, and
// message boxes are zenity's. A dialog belongs to a window when it is given one, or when a page asks for it through
// remote (the page's own window). As under a window-modal dialog, that window takes no input while its dialog is
// open: a second dialog asked for meanwhile is answered at once as dismissed, and no second one shows.

const childProcess = require('child_process');
const EventEmitter = require('events');
const fs = require('fs');
const path = require('path');
const { windowHost } = require('./launch');

const CHOOSER = path.join(__dirname, 'chooser.py');
// The chooser's exit statuses that are no failure of the dialog: GTK 3 cannot be loaded by this Python; no display.
const NO_GTK = 3;
const NO_DISPLAY = 4;
// What the chooser tells of itself once it is on the screen ('shown': its X window, size, button and folder).
const chooserEvents = new EventEmitter();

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

// Where a chooser of that size goes: centred over its window (or its screen's work area), and inside that work area.
function chooserPlace(size, workArea, over) {
  const o = over || workArea;
  const fit = (at, lo, room) => Math.max(lo, Math.min(at, lo + room));
  return {
    x: fit(Math.round(o.x + (o.width - size.width) / 2), workArea.x, workArea.width - size.width),
    y: fit(Math.round(o.y + (o.height - size.height) / 2), workArea.y, workArea.height - size.height),
  };
}

// The Pythons that may run the chooser: $OSTREL_PYTHON alone when set, else python3 on the PATH and the system's
// (a Python of the user's own on the PATH does not see Debian's python3-gi).
function chooserPythons(which) {
  if (process.env.OSTREL_PYTHON) return [process.env.OSTREL_PYTHON];
  const found = [which('python3'), fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : null].filter(Boolean);
  return [...new Set(found)];
}

// Runs the chooser on one Python. Resolves with its answer, or with { noGtk } when that Python cannot load GTK 3
// (or is not there); rejects when the chooser cannot be shown or fails.
function runChooser(python, args) {
  return new Promise((resolve, reject) => {
    // The chooser ends when its standard input closes: held open, and never written, so that it goes with us.
    const child = childProcess.spawn(python, [CHOOSER, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdin.on('error', () => {});
    let answer = null;
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      let i;
      while ((i = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, i);
        out = out.slice(i + 1);
        let record;
        try { record = JSON.parse(line); } catch { continue; /* GTK's own words on a failure */ }
        if (!record || typeof record !== 'object') continue;
        if (record.shown) chooserEvents.emit('shown', record.shown);
        if (typeof record.canceled === 'boolean' && Array.isArray(record.paths)) answer = record;
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { err = (err + d).slice(-4096); });
    child.on('error', (e) => {
      if (e.code === 'ENOENT' || e.code === 'EACCES') resolve({ noGtk: `${python}: ${e.code}` });
      else reject(e);
    });
    child.on('close', (code, signal) => {
      const said = err.trim().split('\n').filter((l) => !/^\s*$/.test(l)).pop() || '';
      if (code === 0 && answer) resolve({ answer });
      else if (code === NO_GTK) resolve({ noGtk: said });
      else if (code === NO_DISPLAY) reject(new Error(`dialogs need a display, and none can be opened: ${said}`));
      else reject(new Error(`the file chooser failed (${signal || `status ${code}`}): ${said}`));
    });
  });
}

// hooks: which(cmd), hasDisplay(), windowOf(arg) (the window an argument is, or null), workAreaOf(window or null),
// boundsOf(window) (its bounds on the screen), windowsPid() (the process that makes the windows on the screen),
// appName(), home() (the user's home folder).
function makeDialogs(hooks) {
  const open = new WeakSet(); // windows with a dialog open
  let pageWindow = null; // the window of the page whose remote call is running
  let okLabelRefused = false;
  let python; // the Python whose GTK shows our chooser: undefined until known, null where there is none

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

  // Our chooser, for its window: its arguments from the dialog's options, its size and place from the window's
  // screen. Resolves with its answer, or with null where no Python here has GTK 3 (then zenity's is shown).
  async function ownChooser(win, kind, o, props = []) {
    if (!hooks.hasDisplay()) throw new Error('dialogs need a display, and neither DISPLAY nor WAYLAND_DISPLAY is set');
    if (python === null) return null;
    const work = hooks.workAreaOf(win);
    const size = chooserSize(work);
    const over = win ? hooks.boundsOf(win) : null;
    const at = chooserPlace(size, work, over);
    const args = [`--${kind}`];
    if (props.includes('openDirectory')) args.push('--directory');
    if (props.includes('multiSelections')) args.push('--multiple');
    if (o.title) args.push(`--title=${o.title}`);
    if (o.buttonLabel) args.push(`--button=${o.buttonLabel}`);
    args.push(`--start=${o.defaultPath ? path.resolve(String(o.defaultPath)) : hooks.home()}`,
      `--width=${size.width}`, `--height=${size.height}`, `--x=${at.x}`, `--y=${at.y}`,
      `--wm-instance=${windowHost(hooks.appName())}`, `--wm-class=${hooks.appName()}`);
    // Its window's X window is not known here; the chooser finds it by its process and place to stay over it.
    if (over) args.push(`--parent-pid=${hooks.windowsPid()}`, `--parent-bounds=${[over.x, over.y, over.width, over.height].join(',')}`);
    const tried = [];
    for (const p of python ? [python] : chooserPythons(hooks.which)) {
      const r = await runChooser(p, args);
      if (r.noGtk) {
        tried.push(r.noGtk);
        continue;
      }
      python = p;
      return r.answer;
    }
    python = null;
    process.stderr.write(`window runtime: no GTK 3 for Python here (python3-gi, gir1.2-gtk-3.0): file choosers are zenity's${
      tried.length ? ` (${tried.join('; ')})` : ''}\n`);
    return null;
  }

  const dialog = {
    showOpenDialog(...args) {
      const [win, o] = split(args);
      return modal(win, () => ({ canceled: true, filePaths: [] }), async () => {
        const props = o.properties || ['openFile'];
        const own = await ownChooser(win, 'open', o, props);
        if (own) return { canceled: own.canceled, filePaths: own.canceled ? [] : own.paths };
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
      return modal(win, () => ({ canceled: true, filePath: undefined }), async () => {
        const own = await ownChooser(win, 'save', o);
        if (own) return own.canceled || !own.paths.length ? { canceled: true, filePath: undefined } : { canceled: false, filePath: own.paths[0] };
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

module.exports = { makeDialogs, chooserSize, chooserPlace, chooserEvents };
