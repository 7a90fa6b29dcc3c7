'use strict';
// What every part of the main-process surface shares: the error of a member this runtime does not model, the strict
// faces that make reading such a member throw, and Electron's preventable event. Kept apart from the parts so that
// each of them, and both tiers, use the one definition.

const fs = require('fs');
const path = require('path');

const ELECTRON_VERSION = '7.1.10';
const CHROME_VERSION = '78.0.3904.130';

function notSupported(name) {
  return new Error(`${name} is not supported by this runtime`);
}

// Names that generic code probes on any object (promise resolution, inspection, module interop); they read as absent
// instead of throwing.
const PROBES = new Set(['then', 'toJSON', 'inspect', 'constructor', 'prototype', '__esModule', 'default', 'nodeType',
  'asymmetricMatch', '$$typeof', '@@__IMMUTABLE_ITERABLE__@@', 'length', 'name', 'caller', 'arguments', 'apply',
  'call', 'bind', 'toString', 'valueOf']);

// Wraps an object so that reading a member it does not model throws. Members set later (listeners' bookkeeping,
// fields assigned in constructors) are allowed, since they exist on the target by then.
const proxyTargets = new WeakMap();
function strict(target, label) {
  const proxy = new Proxy(target, {
    get(t, p, receiver) {
      if (typeof p === 'symbol' || p in t || PROBES.has(p) || p.startsWith('_')) return Reflect.get(t, p, receiver);
      throw notSupported(`${label}.${p}`);
    },
  });
  proxyTargets.set(proxy, target);
  if (typeof target === 'object' && !('_self' in target)) target._self = proxy;
  return proxy;
}
// Methods run on the object itself, so that identity checks inside hold whichever face the caller holds.
function unwrap(obj) {
  return proxyTargets.get(obj) || obj;
}

function which(cmd) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const p = path.join(dir, cmd);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* next */ }
  }
  return null;
}

function hasDisplay() {
  return Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);
}

class PreventableEvent {
  constructor(extra) {
    this.defaultPrevented = false;
    Object.assign(this, extra);
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
}


// Where no real screen can be asked, one display of a common size.
function fixedDisplay() {
  const bounds = { x: 0, y: 0, width: 1920, height: 1080 };
  return {
    id: 1, bounds, workArea: Object.assign({}, bounds), size: { width: 1920, height: 1080 },
    workAreaSize: { width: 1920, height: 1080 }, scaleFactor: 1, rotation: 0, touchSupport: 'unknown',
    monochrome: false, accelerometerSupport: 'unknown', colorSpace: '', colorDepth: 24, depthPerComponent: 8,
    internal: false,
  };
}

module.exports = {
  ELECTRON_VERSION, CHROME_VERSION, PROBES, notSupported, strict, unwrap, which, hasDisplay, PreventableEvent, fixedDisplay,
};
