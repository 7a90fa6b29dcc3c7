'use strict'

const test = require('./support/test')
const assert = require('node:assert')
const crypto = require('crypto')
const { withScript, createWindow } = require('./support/script')

const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex')

test('a line of 10 MB arrives whole, multi-byte characters included', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    const message = 'ü€x'.repeat(Math.ceil((10 * 1024 * 1024) / 3))
    bridge.send({ name: 'window.cmd.message', targetID: '1', badge: '', message })
    await bridge.flush()
    const seen = await script.eval(`
      const call = recorder.calls.find((c) => c.call === 'webContents.send' && c.args[0] === 'ipc.cmd.message')
      return require('crypto').createHash('sha256').update(call.args[1].message, 'utf8').digest('hex')`)
    assert.strictEqual(seen, sha256(message))
  })
})

test('lines come in any cut: several in one write, one across writes, with blanks around', async () => {
  await withScript(async ({ bridge }) => {
    await createWindow(bridge)
    const show = JSON.stringify({ name: 'dock.cmd.show', targetID: 'dock', badge: '' })
    const badge = JSON.stringify({ name: 'dock.cmd.set.badge', targetID: 'dock', badge: '3' })
    const from = bridge.lines.length
    bridge.socket.write(`${show}\r\n  ${badge}  \n\n${show.slice(0, 10)}`)
    await bridge.next({ name: 'dock.event.badge.set' }, from)
    const second = bridge.lines.length
    bridge.socket.write(`${show.slice(10)}\n`)
    await bridge.next({ name: 'dock.event.shown' }, second)
    assert.deepStrictEqual(bridge.lines.slice(from).map((l) => l.name), ['dock.event.shown', 'dock.event.badge.set', 'dock.event.shown'])
  })
})

test('lines that are not commands are logged and skipped, and the next line is handled', async () => {
  const bad = [
    ['not JSON', '{"name":', /not JSON/],
    ['no name', '{"targetID":"1"}', /no command/],
    ['a list', '[1,2]', /no command/],
    ['unknown target', '{"name":"window.cmd.show","targetID":"9","badge":""}', /no window "9"/],
    ['wrong kind of target', '{"name":"tray.cmd.set.image","targetID":"1","badge":"","image":"x.png"}', /no tray "1"/],
    ['unknown command', '{"name":"window.cmd.fly","targetID":"1","badge":""}', /unknown command window\.cmd\.fly/]
  ]
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    for (const [what, line, logged] of bad) {
      await script.eval('recorder.clear()')
      bridge.send(line)
      assert.deepStrictEqual(await bridge.flush(), [], what)
      await script.stderrMatching(logged)
      const calls = await script.calls()
      assert.deepStrictEqual(calls.filter((c) => c.call.startsWith('BrowserWindow.') || c.call.startsWith('Tray.')), [], what)
    }
  })
})
