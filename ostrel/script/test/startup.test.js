'use strict'

const test = require('./support/test')
const assert = require('node:assert')
const { launch, withScript, createWindow, Bridge, TOKEN } = require('./support/script')

test('the token is the very first line, then readiness, and the token is gone from the environment', async () => {
  await withScript(async ({ bridge, script }) => {
    assert.strictEqual(bridge.raw[0], `{"name":"app.peer.token","targetID":"app","token":"${TOKEN}"}`)
    const ready = bridge.lines[1]
    assert.strictEqual(ready.name, 'app.event.ready')
    assert.strictEqual(ready.targetID, 'app')
    assert.ok(Array.isArray(ready.displays.all) && ready.displays.all.length > 0, JSON.stringify(ready))
    assert.strictEqual(typeof ready.displays.primary.id, 'number')
    assert.strictEqual(typeof ready.supported.notification, 'boolean')
    assert.strictEqual(await script.eval('return process.env.OSTREL_PEER_TOKEN'), undefined)
  })
})

test('without a token the script makes no connection and says why', async () => {
  for (const token of [undefined, '']) {
    const bridge = await Bridge.listen()
    const script = launch([bridge.address, 'false'], { token })
    const exited = await script.exited
    assert.strictEqual(exited.code, 1, script.stderr)
    assert.match(script.stderr, /OSTREL_PEER_TOKEN/)
    assert.strictEqual(await bridge.acceptedBefore(), 0, 'the script connected')
    await bridge.close()
  }
})

test('a bridge that cannot be reached ends the script with a failure status', async () => {
  const bridge = await Bridge.listen()
  const address = bridge.address
  await bridge.close()
  const script = launch([address, 'false'])
  const exited = await script.exited
  assert.strictEqual(exited.code, 1, script.stderr)
  assert.match(script.stderr, /connection to the bridge: .*ECONNREFUSED/)
})

test('switches after the address and the lock flag reach Electron', async () => {
  const cases = [
    { args: ['false', '--a', 'b', '--c'], switches: [['a', 'b'], ['c']], lock: false },
    { args: ['true', '--proxy-server', 'http://127.0.0.1:3128', '-x', '--', 'v'], switches: [['proxy-server', 'http://127.0.0.1:3128'], ['x'], ['', 'v']], lock: true },
    { args: ['yes'], switches: [], lock: false }
  ]
  for (const c of cases) {
    await withScript(async ({ script }) => {
      const calls = await script.calls()
      const switches = calls.filter((x) => x.call.endsWith('commandLine.appendSwitch')).map((x) => x.args)
      assert.deepStrictEqual(switches, c.switches, JSON.stringify(c.args))
      assert.strictEqual(calls.some((x) => x.call === 'app.requestSingleInstanceLock'), c.lock, JSON.stringify(c.args))
    }, { args: c.args })
  }
})

test('the script ends as soon as the bridge closes the connection, windows open or not', async () => {
  // withScript closes the connection and requires the script to end by itself with status 0.
  await withScript(async ({ bridge }) => {
    await createWindow(bridge, { options: { custom: { hideOnClose: true } } })
  })
})
