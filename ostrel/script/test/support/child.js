'use strict'

// Loaded first into the script's own process (node --require). It lets the test run code next to
// the script: the code gets the same `electron` module the script got, with the recording tier's
// __recorder, and a few helpers. The IPC channel does not keep the process alive, so the script
// still ends the way it would alone.

const vm = require('vm')

const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor

function safe (value) {
  const seen = new WeakSet()
  const text = JSON.stringify(value, (key, v) => {
    if (typeof v === 'function') return '[function]'
    if (typeof v === 'bigint') return String(v)
    if (v && typeof v === 'object') {
      if (seen.has(v)) return '[cycle]'
      seen.add(v)
    }
    return v
  })
  return text === undefined ? undefined : JSON.parse(text)
}

function helpers (electron) {
  const recorder = electron.__recorder
  return {
    // An Electron event object as listeners see it.
    event (extra) {
      return Object.assign({
        defaultPrevented: false,
        preventDefault () { this.defaultPrevented = true }
      }, extra)
    },
    win (id) {
      const found = recorder.windows().find((w) => w.id === id)
      if (!found) throw new Error(`no window ${id}`)
      return found
    },
    // Runs code inside the current page of a window.
    inPage (id, code) {
      return vm.runInContext(code, recorder.page(id).context)
    },
    calls () {
      return recorder.calls
    },
    // From now on, objects of an Electron class that get a listener are collected in
    // globalThis.tracked[name]: the way to reach the trays and notifications the script makes.
    track (name) {
      const proto = electron[name].prototype
      const on = proto.on
      globalThis.tracked = globalThis.tracked || {}
      const list = (globalThis.tracked[name] = [])
      proto.on = function (...args) {
        if (!list.includes(this)) list.push(this)
        return on.apply(this, args)
      }
    }
  }
}

process.on('message', async (message) => {
  if (!message || message.type !== 'eval') return
  let reply
  try {
    const electron = require('electron')
    const fn = new AsyncFunction('electron', 'recorder', 'h', 'require', message.code)
    const value = await fn(electron, electron.__recorder, helpers(electron), require)
    reply = { type: 'result', id: message.id, ok: true, value: safe(value) }
  } catch (err) {
    reply = { type: 'result', id: message.id, ok: false, error: err && err.stack ? err.stack : String(err) }
  }
  if (process.connected) process.send(reply)
})
if (process.channel) process.channel.unref()

// What the script called, for tests of things that end the process.
process.on('exit', () => {
  const file = process.env.OSTREL_TEST_CALLS_FILE
  const electron = require.cache[require.resolve('electron')]
  if (!file || !electron || process.env.OSTREL_RUNTIME_TIER !== 'record') return
  require('fs').writeFileSync(file, JSON.stringify(safe(electron.exports.__recorder.calls)))
})
