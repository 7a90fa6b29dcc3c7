'use strict'

const test = require('./support/test')
const assert = require('node:assert')
const fs = require('fs')
const { launch, withScript, createWindow, Bridge, TOKEN } = require('./support/script')

test('the token read from its descriptor is the very first line, then readiness; the process holds it nowhere else', async () => {
  await withScript(async ({ bridge, script }) => {
    assert.strictEqual(bridge.raw[0], `{"name":"app.peer.token","targetID":"app","token":"${TOKEN}"}`)
    const ready = bridge.lines[1]
    assert.strictEqual(ready.name, 'app.event.ready')
    assert.strictEqual(ready.targetID, 'app')
    assert.ok(Array.isArray(ready.displays.all) && ready.displays.all.length > 0, JSON.stringify(ready))
    assert.strictEqual(typeof ready.displays.primary.id, 'number')
    assert.strictEqual(typeof ready.supported.notification, 'boolean')
    // What other processes of the user can read: the process's environment and command line.
    for (const entry of ['environ', 'cmdline']) {
      const text = fs.readFileSync(`/proc/${script.child.pid}/${entry}`, 'latin1')
      assert.ok(!text.includes(TOKEN), `the token is in /proc/<pid>/${entry}`)
    }
    assert.strictEqual(await script.eval('return process.env.OSTREL_PEER_TOKEN_FD'), undefined)
    // The descriptor is closed while the script runs on.
    await script.tokenClosed
    assert.strictEqual(script.child.exitCode, null)
  })
})

test('without a token the script makes no connection and says why', async () => {
  const cases = [
    { name: 'no variable', options: { token: undefined }, says: /OSTREL_PEER_TOKEN_FD is not set/ },
    { name: 'an empty pipe', options: { token: '' }, says: /holds no token/ },
    { name: 'a descriptor that is not open', options: { token: undefined, tokenFd: '99' }, says: /descriptor 99 of OSTREL_PEER_TOKEN_FD is not open \(EBADF\)/ },
    { name: 'a descriptor that is no pipe', options: { token: undefined, tokenFd: '0' }, says: /descriptor 0 of OSTREL_PEER_TOKEN_FD is no pipe/ },
    { name: 'no number', options: { token: undefined, tokenFd: 'x' }, says: /names no descriptor/ }
  ]
  for (const c of cases) {
    const bridge = await Bridge.listen()
    const script = launch([bridge.address, 'false'], c.options)
    const exited = await script.exited
    assert.strictEqual(exited.code, 1, `${c.name}: ${script.stderr}`)
    assert.match(script.stderr, c.says, c.name)
    assert.strictEqual(await bridge.acceptedBefore(), 0, `${c.name}: the script connected`)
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

test('once ready the script has removed the application menu, and closing the last window quits', async () => {
  await withScript(async ({ bridge, script }) => {
    const menus = (await script.calls()).filter((c) => c.call === 'Menu.setApplicationMenu')
    assert.deepStrictEqual(menus.map((c) => c.args), [[null]])
    await createWindow(bridge)
    // The quit announces itself to the bridge, and the script ends.
    const from = bridge.lines.length
    script.eval("electron.app.emit('window-all-closed')").catch(() => {})
    await bridge.next({ name: 'app.cmd.quit', targetID: 'app' }, from)
    const exited = await script.exited
    assert.strictEqual(exited.code, 0, script.stderr)
  })
})
