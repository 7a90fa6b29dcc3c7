'use strict'

// The bridge's contract table, seen from this side: for each case the script reads the bridge's
// line, makes the Electron calls listed and writes back the answer listed.

const test = require('./support/test')
const assert = require('node:assert')
const fs = require('fs')
const path = require('path')
const { launch, Bridge, scriptDir } = require('./support/script')

// The table beside this folder; OSTREL_CONTRACT_CASES names another file.
function loadCases () {
  const file = process.env.OSTREL_CONTRACT_CASES || path.join(scriptDir, '..', 'contract', 'cases.json')
  return JSON.parse(fs.readFileSync(file, 'utf8'))
}

// Whether `expected` occurs in `calls` in order, with other calls between allowed.
function findInOrder (calls, expected) {
  let at = 0
  for (const want of expected) {
    while (at < calls.length && !callMatches(calls[at], want)) at++
    if (at === calls.length) return want
    at++
  }
  return null
}

function callMatches (call, want) {
  if (call.call !== want.call) return false
  if (want.id !== undefined && call.id !== want.id) return false
  if (want.args !== undefined) {
    try {
      assert.deepStrictEqual(call.args, want.args)
    } catch (err) {
      return false
    }
  }
  return true
}

async function playSetup (bridge, lines) {
  for (const text of lines) {
    const line = JSON.parse(text)
    const from = bridge.lines.length
    bridge.send(text)
    if (line.name === 'window.cmd.create') {
      await bridge.next({ name: 'window.event.did.finish.load', targetID: line.targetID }, from, 'the first load of the setup window')
    }
    await bridge.flush()
  }
}

// Some cases end the process (quitting does), so the calls are read from what the process left
// behind when it ended, after the bridge has closed the connection.
async function runCase (c) {
  const bridge = await Bridge.listen()
  const script = launch([bridge.address, 'false'])
  try {
    await bridge.connected()
    await bridge.ready()
    await playSetup(bridge, c.setup)
    await script.eval('recorder.clear()')
    const from = bridge.lines.length
    bridge.send(c.wire)
    if (c.answer === null) {
      const written = await bridge.flush()
      assert.deepStrictEqual(written, [], 'the script answered a line that has no answer')
    } else {
      const { line } = await bridge.next(c.answer, from, `the answer ${c.answer.name}`)
      assert.deepStrictEqual(line, c.answer)
    }
  } catch (err) {
    await bridge.close()
    await script.exited
    err.message += `\n--- script stderr ---\n${script.stderr}`
    throw err
  }
  await bridge.close()
  const exited = await script.exited
  assert.strictEqual(exited.code, 0, script.stderr)
  const calls = await script.finalCalls()
  const missing = findInOrder(calls, c.electron)
  assert.strictEqual(missing, null, `Electron call ${JSON.stringify(missing)} missing from ${JSON.stringify(calls, null, 1)}`)
}

for (const c of loadCases()) {
  test(c.case, { skip: c.script === false && 'not visible on the recording tier' }, () => runCase(c))
}
