'use strict'

const test = require('./support/test')
const assert = require('node:assert')
const fs = require('fs')
const os = require('os')
const path = require('path')
const { launch, withScript, createWindow, Bridge } = require('./support/script')

const js = JSON.stringify

test('every window gets node integration, whatever its options say', async () => {
  const options = [
    {},
    { webPreferences: { nodeIntegration: false, allowRunningInsecureContent: true } },
    { webPreferences: null },
    { webPreferences: { contextIsolation: false, session: { cache: true } } }
  ]
  await withScript(async ({ bridge, script }) => {
    for (const [i, windowOptions] of options.entries()) {
      await createWindow(bridge, { id: String(10 + 2 * i), sessionId: String(11 + 2 * i), options: windowOptions })
    }
    const made = (await script.calls()).filter((c) => c.call === 'BrowserWindow.new').map((c) => c.args[0].webPreferences)
    assert.deepStrictEqual(made, [
      { nodeIntegration: true },
      { nodeIntegration: true, allowRunningInsecureContent: true },
      { nodeIntegration: true },
      { nodeIntegration: true, contextIsolation: false }
    ])
  })
})

test('closing: hide or minimise instead, unless quitting', async () => {
  const cases = [
    { custom: { hideOnClose: true }, quitting: false, answer: 'window.event.hide', call: 'BrowserWindow.hide' },
    { custom: { minimizeOnClose: true, hideOnClose: true }, quitting: false, answer: 'window.event.minimize', call: 'BrowserWindow.minimize' },
    { custom: { hideOnClose: true }, quitting: true, answer: 'window.event.closed' },
    { custom: { minimizeOnClose: true }, quitting: true, answer: 'window.event.closed' },
    { custom: {}, quitting: false, answer: 'window.event.closed' }
  ]
  for (const c of cases) {
    await withScript(async ({ bridge, script }) => {
      // A second window keeps the application from quitting when the first one goes.
      await createWindow(bridge, { id: '1', sessionId: '2', options: { custom: c.custom } })
      await createWindow(bridge, { id: '3', sessionId: '4' })
      if (c.quitting) {
        const from = bridge.lines.length
        await script.eval("const e = h.event(); electron.app.emit('before-quit', e)")
        await bridge.next({ name: 'app.cmd.quit', targetID: 'app' }, from)
      }
      await script.eval('recorder.clear()')
      const from = bridge.lines.length
      bridge.send({ name: 'window.cmd.close', targetID: '1', badge: '' })
      await bridge.next({ name: c.answer, targetID: '1' }, from)
      await bridge.flush()
      const names = bridge.lines.slice(from).map((l) => l.name)
      assert.strictEqual(names.includes('window.event.closed'), c.answer === 'window.event.closed', `${js(c)}: ${names}`)
      if (c.call) assert.ok((await script.calls()).some((x) => x.call === c.call && x.id === 1), js(c))
    })
  }
})

test('a close box closes the window only on its confirming button', async () => {
  const custom = { messageBoxOnClose: { buttons: ['Quit', 'Stay'], confirmId: 0, cancelId: 1, message: 'Quit?' } }
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge, { options: { custom } })
    await createWindow(bridge, { id: '3', sessionId: '4' })
    await script.eval(`
      globalThis.boxes = []
      recorder.answer('dialog.showMessageBox', (win, options) => new Promise((resolve) => globalThis.boxes.push({ options, resolve })))`)
    bridge.send({ name: 'window.cmd.close', targetID: '1', badge: '' })
    await bridge.flush()
    // The box's answer is handled before the next turn of the event loop.
    const stayed = await script.eval(`
      boxes[0].resolve({ response: 1, checkboxChecked: false })
      await new Promise(setImmediate)
      return { boxes: boxes.length, destroyed: h.win(1).isDestroyed(), message: boxes[0].options.message }`)
    assert.deepStrictEqual(stayed, { boxes: 1, destroyed: false, message: 'Quit?' })
    const from = bridge.lines.length
    bridge.send({ name: 'window.cmd.close', targetID: '1', badge: '' })
    await bridge.flush()
    await script.eval('boxes[1].resolve({ response: 0, checkboxChecked: false })')
    await bridge.next({ name: 'window.event.closed', targetID: '1' }, from)
  })
})

test('navigation stays on the start origin: leaving it is refused and reported', async () => {
  const cases = [
    ['will-navigate', ['http://127.0.0.1:5000/other.html'], false, { name: 'window.event.will.navigate', url: 'http://127.0.0.1:5000/other.html' }],
    ['will-navigate', ['https://example.invalid/'], true, { name: 'window.event.will.navigate', url: 'https://example.invalid/' }],
    ['will-navigate', ['http://127.0.0.1:5001/index.html'], true, { name: 'window.event.will.navigate', url: 'http://127.0.0.1:5001/index.html' }],
    ['will-navigate', ['file:///etc/passwd'], true, { name: 'window.event.will.navigate', url: 'file:///etc/passwd' }],
    ['will-redirect', ['http://127.0.0.1:5000/b.html', false, true], false,
      { name: 'window.event.did.get.redirect.request', newUrl: 'http://127.0.0.1:5000/b.html', oldUrl: 'http://127.0.0.1:5000/a.html' }],
    ['will-redirect', ['http://evil.invalid/', false, true], true,
      { name: 'window.event.did.get.redirect.request', newUrl: 'http://evil.invalid/', oldUrl: 'http://127.0.0.1:5000/a.html' }],
    ['new-window', ['http://127.0.0.1:5000/popup.html', 'popup', 'new-window', {}], true, null]
  ]
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    for (const [event, args, refused, report] of cases) {
      const from = bridge.lines.length
      const prevented = await script.eval(`
        const wc = h.win(1).webContents
        wc.emit('did-start-navigation', h.event(), 'http://127.0.0.1:5000/a.html', false, true)
        const e = h.event()
        wc.emit(${js(event)}, e, ...${js(args)})
        return e.defaultPrevented`)
      assert.strictEqual(prevented, refused, `${event} ${args[0]}`)
      const written = await bridge.flush(from)
      assert.deepStrictEqual(written, report ? [Object.assign({ targetID: '1' }, report)] : [], `${event} ${args[0]}`)
    }
  })
})

test('login requests are numbered for the whole process and answered by number', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge, { id: '1', sessionId: '2' })
    await createWindow(bridge, { id: '3', sessionId: '4' })
    const from = bridge.lines.length
    await script.eval(`
      globalThis.logins = []
      const request = { method: 'GET', url: 'http://127.0.0.1:5000/x', referrer: '' }
      const authInfo = { isProxy: false, scheme: 'basic', host: '127.0.0.1', port: 5000, realm: 'r' }
      for (const id of [1, 2]) {
        const e = h.event()
        h.win(id).webContents.emit('login', e, request, authInfo, (...a) => logins.push([id, ...a]))
        if (!e.defaultPrevented) throw new Error('the login went on without waiting for the bridge')
      }`)
    const asked = await bridge.flush(from)
    assert.deepStrictEqual(asked, [1, 3].map((w, i) => ({
      name: 'web.contents.event.login',
      targetID: String(w),
      authInfo: { isProxy: false, scheme: 'basic', host: '127.0.0.1', port: 5000, realm: 'r' },
      request: { method: 'GET', url: 'http://127.0.0.1:5000/x', referrer: '' },
      callbackId: String(i + 1)
    })))
    for (const [callbackId, username, password] of [['2', 'u2', 'p2'], ['7', 'x', 'y'], ['1', 'u1', 'p1']]) {
      bridge.send({ name: 'web.contents.event.login.callback', targetID: '1', badge: '', callbackId, username, password })
    }
    await bridge.flush()
    assert.deepStrictEqual(await script.eval('return logins'), [[2, 'u2', 'p2'], [1, 'u1', 'p1']])
  })
})

test('a window that cannot be made is reported closed, so nobody waits for its load', async () => {
  for (const failing of ['BrowserWindow.new', 'BrowserWindow.setMenu']) {
    await withScript(async ({ bridge, script }) => {
      // Another window keeps the application from quitting when the failed one goes.
      await createWindow(bridge, { id: '5', sessionId: '6' })
      await script.eval(`recorder.answer(${js(failing)}, () => { throw new Error('not today') })`)
      const from = bridge.lines.length
      bridge.send({ name: 'window.cmd.create', targetID: '1', badge: '', sessionId: '2', url: 'http://127.0.0.1:5000/index.html', windowOptions: {} })
      await bridge.next({ name: 'window.event.closed', targetID: '1' }, from)
      await script.stderrMatching(/not today/)
      bridge.send({ name: 'window.cmd.show', targetID: '1', badge: '' })
      const written = (await bridge.flush(from)).filter((l) => l.targetID === '1')
      assert.deepStrictEqual(written, [{ name: 'window.event.closed', targetID: '1' }], failing)
      assert.deepStrictEqual(await script.eval('return recorder.windows().map((w) => w.id)'), [1], failing)
    })
  }
})

test('a second start with the lock quits before connecting; the first restores and shows its last window', async () => {
  const configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-lock-'))
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge, { id: '1', sessionId: '2' })
    await createWindow(bridge, { id: '3', sessionId: '4' })
    await script.eval('h.win(2).minimize(); h.win(2).hide(); recorder.clear()')

    const from = bridge.lines.length
    const other = await Bridge.listen()
    const second = launch([other.address, 'true'], { configDir })
    const exited = await second.exited
    assert.strictEqual(exited.code, 0, second.stderr)
    assert.strictEqual(await other.acceptedBefore(), 0, 'the second start connected')
    await other.close()

    await bridge.next({ name: 'window.event.restore', targetID: '3' }, from)
    const calls = (await script.calls()).filter((c) => c.call.startsWith('BrowserWindow.'))
    assert.deepStrictEqual(calls.map((c) => [c.call, c.id]), [
      ['BrowserWindow.isDestroyed', 2], ['BrowserWindow.isMinimized', 2], ['BrowserWindow.restore', 2], ['BrowserWindow.show', 2]
    ])
  }, { args: ['true'], configDir })
})
