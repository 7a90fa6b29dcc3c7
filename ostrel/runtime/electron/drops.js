'use strict';
// Paths of dropped files, as Electron's `File.path` gives them. Only the browser knows where a dropped file lies, and
// it tells that to its DevTools client (DOM.getFileInfo on the File), never to the page. A drop's event handlers run
// at once and its data can be read only while they run, so the page side holds a drop back: it takes what the drop
// carries, asks the main process for the files' paths, and then hands the page the same drop again, its files now
// with their paths.

// Runs in the page (serialised into it, so it uses nothing from outside). `post` carries a call to the main process.
function installDropPaths(g, post) {
  'use strict';
  if (typeof g.addEventListener !== 'function' || typeof g.File !== 'function' || typeof g.DataTransfer !== 'function' ||
    typeof g.DragEvent !== 'function') return;
  const paths = new WeakMap(); // File -> its path
  const entries = new WeakMap(); // File of a drop handed on -> the file system entry its drop gave
  const handedOn = new WeakSet();
  const held = new Map(); // drop number -> its files, until their paths are known
  let drops = 0;
  let order = Promise.resolve();

  Object.defineProperty(g.File.prototype, 'path', {
    configurable: true,
    enumerable: true,
    get() { return paths.get(this) || ''; },
  });
  // A drop handed on is one the page makes, whose items have no file system entries of their own: they keep those of
  // the drop they came with.
  const itemProto = g.DataTransferItem && g.DataTransferItem.prototype;
  const getEntry = itemProto && itemProto.webkitGetAsEntry;
  if (typeof getEntry === 'function') {
    Object.defineProperty(itemProto, 'webkitGetAsEntry', {
      configurable: true,
      writable: true,
      value: function webkitGetAsEntry() {
        const entry = getEntry.call(this);
        if (entry) return entry;
        const file = this.kind === 'file' ? this.getAsFile() : null;
        return (file && entries.get(file)) || null;
      },
    });
  }
  // Where the main process finds a held drop's files.
  Object.defineProperty(g, '__ostrelDropped', { value: (n) => held.get(n) });

  g.addEventListener('drop', (e) => {
    const dt = e.dataTransfer;
    if (handedOn.has(e) || !dt || !dt.files || dt.files.length === 0) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const items = Array.from(dt.items || []).map((item) => {
      if (item.kind !== 'file') return { kind: item.kind, type: item.type, data: dt.getData(item.type) };
      return { kind: 'file', file: item.getAsFile(), entry: typeof getEntry === 'function' ? getEntry.call(item) : null };
    });
    const files = Array.from(dt.files);
    for (const item of items) if (item.file && !files.includes(item.file)) files.push(item.file);
    const init = {
      bubbles: e.bubbles, cancelable: e.cancelable, composed: e.composed, view: e.view, detail: e.detail,
      screenX: e.screenX, screenY: e.screenY, clientX: e.clientX, clientY: e.clientY,
      ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey,
      button: e.button, buttons: e.buttons, relatedTarget: e.relatedTarget,
    };
    const effects = { dropEffect: dt.dropEffect, effectAllowed: dt.effectAllowed };
    const target = e.target;
    const n = ++drops;
    held.set(n, files);
    // Drops reach the page in the order they came, each once its paths are known (or could not be).
    order = order.then(() => post('files', String(n), '').then((text) => JSON.parse(text), () => [])).then((found) => {
      held.delete(n);
      files.forEach((f, i) => {
        if (typeof found[i] === 'string' && found[i] !== '') paths.set(f, found[i]);
      });
      const copy = new g.DataTransfer();
      for (const item of items) {
        try {
          if (item.kind !== 'file') copy.items.add(item.data, item.type);
          else if (item.file) copy.items.add(item.file);
        } catch { continue; /* an item the copy cannot hold; the others still go */ }
        if (item.entry) entries.set(item.file, item.entry);
      }
      for (const [k, v] of Object.entries(effects)) {
        try { copy[k] = v; } catch { /* not settable here */ }
      }
      const again = new g.DragEvent('drop', Object.assign(init, { dataTransfer: copy }));
      handedOn.add(again);
      const doc = g.document;
      const at = target && target.isConnected ? target : (doc.elementFromPoint(init.clientX, init.clientY) || doc);
      at.dispatchEvent(again);
    }).catch((err) => { setTimeout(() => { throw err; }); });
  }, true);
}

// Runs in the main process: the paths of a held drop's files, as JSON (an empty text for a file without one).
async function droppedPaths(cdp, n) {
  const group = 'ostrel-drop';
  try {
    const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', {
      expression: `window.__ostrelDropped(${Number(n)})`, objectGroup: group,
    });
    if (exceptionDetails || !result.objectId) return '[]';
    const { result: props } = await cdp.send('Runtime.getProperties', { objectId: result.objectId, ownProperties: true });
    const found = [];
    for (const p of props) {
      if (!/^\d+$/.test(p.name) || !p.value || !p.value.objectId) continue;
      const info = await cdp.send('DOM.getFileInfo', { objectId: p.value.objectId }).catch(() => ({ path: '' }));
      found[Number(p.name)] = info.path || '';
    }
    return JSON.stringify(Array.from(found, (x) => x || ''));
  } finally {
    await cdp.send('Runtime.releaseObjectGroup', { objectGroup: group }).catch(() => {});
  }
}

module.exports = { installDropPaths, droppedPaths };
