'use strict';
// The recorder and the one door every public method of the modelled objects goes through. The recording tier notes
// each call and may answer it from the test's script; the Chromium tier just runs it. The parts instrument their
// classes and objects here at install, so no part has its own notion of what a call is.

const EventEmitter = require('events');
const { unwrap } = require('./surface');

function installInstrument(ctx) {
  const { recording } = ctx;
  const calls = [];
  const answers = new Map();
  const pageRecords = new Map();
  const recorder = {
    calls,
    clear() { calls.length = 0; },
    windows() { return ctx.windows.filter((w) => !w._destroyed).map((w) => w._self); },
    answer(call, fn) {
      if (fn === undefined || fn === null) answers.delete(call);
      else answers.set(call, fn);
    },
    page(windowId) { return pageRecords.get(windowId); },
    exitCode: null,
  };

  // Every public method of the modelled objects goes through here: the recording tier records the call and may
  // answer it from the test's script; the Chromium tier just runs it.
  function invoke(call, id, args, run, returnsPromise) {
    if (recording) {
      const entry = { call };
      if (id !== undefined) entry.id = id;
      entry.args = args;
      calls.push(entry);
      if (answers.has(call)) {
        const fn = answers.get(call);
        if (!returnsPromise) return fn(...args);
        try {
          return Promise.resolve(fn(...args));
        } catch (e) {
          return Promise.reject(e);
        }
      }
    }
    return run();
  }

  function instrument(cls, label, idOf, promiseMethods = [], statics = false) {
    const proto = statics ? cls : cls.prototype;
    const raw = statics ? (cls._rawStatic = {}) : (cls._raw = {});
    for (const name of Object.getOwnPropertyNames(proto)) {
      if (name === 'constructor' || name.startsWith('_') || ['length', 'name', 'prototype'].includes(name)) continue;
      const d = Object.getOwnPropertyDescriptor(proto, name);
      if (typeof d.value !== 'function') continue;
      const fn = d.value;
      raw[name] = fn;
      const call = `${label}.${name}`;
      const isPromise = promiseMethods.includes(name);
      Object.defineProperty(proto, name, {
        configurable: true, writable: true, enumerable: false,
        value: function (...args) {
          const self = unwrap(this);
          return invoke(call, idOf ? idOf(self) : undefined, args, () => fn.apply(self, args), isPromise);
        },
      });
    }
  }

  function instrumentObject(obj, label, promiseMethods = []) {
    for (const name of Object.keys(obj)) {
      const fn = obj[name];
      if (typeof fn !== 'function' || name.startsWith('_') || /^[A-Z]/.test(name)) continue;
      if (fn.prototype instanceof EventEmitter || Object.prototype.hasOwnProperty.call(EventEmitter.prototype, name)) continue;
      const call = `${label}.${name}`;
      const isPromise = promiseMethods.includes(name);
      obj[name] = function (...args) { return invoke(call, undefined, args, () => fn.apply(obj, args), isPromise); };
    }
  }

  Object.assign(ctx, { recorder, pageRecords, invoke, instrument, instrumentObject });
}

module.exports = { installInstrument };
