'use strict';
const { spawn } = require('child_process');
const path = require('path');
const { bound: scaled } = require('../../../testing/bounds');

const LAUNCHER = path.join(__dirname, '..', 'bin', 'electron');
const FIXTURES = __dirname;

// Runs an app on the launcher to its end and gives its exit status and the JSON lines it printed (onStderr sees all
// of its standard error so far at each write). The bound is on the whole run: an app that does not end is killed and
// the test fails. Every bound here is nominal, scaled by the suite's factor (testing/bounds.js).
function runApp(args, { env = {}, bound = 20000, onLine, onStderr, cwd, launcher = LAUNCHER } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(launcher, args, {
      env: Object.assign({}, process.env, { OSTREL_RUNTIME_TIER: 'record' }, env),
      stdio: ["ignore", "pipe", "pipe"],
      cwd,
    });
    const lines = [];
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      let i;
      while ((i = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, i);
        out = out.slice(i + 1);
        let v;
        try { v = JSON.parse(line); } catch { v = { raw: line }; }
        lines.push(v);
        if (onLine) onLine(v, child);
      }
    });
    child.stderr.on('data', (d) => {
      err += d;
      if (onStderr) onStderr(err, child);
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`app ${args.join(' ')} did not end within ${scaled(bound)} ms; stderr: ${err}`));
    }, scaled(bound));
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, lines, stderr: err, child });
    });
  });
}

// Waits for an emitter's event, failing after a bound instead of hanging the run.
function eventOf(emitter, name, bound = 30000) {
  return new Promise((resolve, reject) => {
    const ms = scaled(bound);
    const timer = setTimeout(() => reject(new Error(`no '${name}' within ${ms} ms`)), ms);
    emitter.once(name, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

function within(promise, bound, what) {
  const ms = scaled(bound);
  let timer;
  return Promise.race([
    promise,
    new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`${what} not within ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

module.exports = { LAUNCHER, FIXTURES, runApp, eventOf, within, bound: scaled };
