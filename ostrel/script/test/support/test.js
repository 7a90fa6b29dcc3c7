'use strict'

// node:test's test with a bound: a script that never gives the awaited line fails the test instead
// of holding the run until the outer time-out.
const nodeTest = require('node:test')

const BOUND_MS = require('./bounds').bound(60000)

function test (name, options, fn) {
  if (typeof options === 'function') return nodeTest(name, { timeout: BOUND_MS }, options)
  return nodeTest(name, Object.assign({ timeout: BOUND_MS }, options), fn)
}

module.exports = test
