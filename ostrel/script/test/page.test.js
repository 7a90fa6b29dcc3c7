'use strict'

const test = require('./support/test')
const assert = require('node:assert')
const { withScript, createWindow, START_URL } = require('./support/script')

const js = JSON.stringify

// Page code that reports back through the page object itself, so the test waits for the report.
const reportCallbacks = `
  window.report = (tag) => (answer) => ostrel.sendMessage({ report: tag, answer: answer === undefined ? 'none' : answer })
`

function messages (bridge, from, target = '1') {
  return bridge.lines.slice(from).filter((l) => l.name === 'window.event.message' && l.targetID === target)
}

test('sendMessage: no callback, no id; with callbacks, ids count per page from 1; answers reach their callback', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    let from = bridge.lines.length
    await script.eval(`h.inPage(1, ${js(reportCallbacks + `
      ostrel.sendMessage('plain')
      ostrel.sendMessage({ n: 1 }, report('first'))
      ostrel.sendMessage('second', report('second'))`)})`)
    await bridge.next((l) => l.name === 'window.event.message' && l.callbackId === '2', from)
    assert.deepStrictEqual(messages(bridge, from), [
      { name: 'window.event.message', targetID: '1', message: 'plain' },
      { name: 'window.event.message', targetID: '1', message: { n: 1 }, callbackId: '1' },
      { name: 'window.event.message', targetID: '1', message: 'second', callbackId: '2' }
    ])

    from = bridge.lines.length
    bridge.send({ name: 'window.cmd.message.callback', targetID: '1', badge: '', callbackId: '9', message: 'nobody' })
    bridge.send({ name: 'window.cmd.message.callback', targetID: '1', badge: '', callbackId: '2', message: 'two' })
    bridge.send({ name: 'window.cmd.message.callback', targetID: '1', badge: '', callbackId: '1' })
    await bridge.next((l) => l.message && l.message.report === 'first', from)
    assert.deepStrictEqual(messages(bridge, from).map((l) => l.message), [
      { report: 'second', answer: 'two' },
      { report: 'first', answer: 'none' }
    ])

    // A reload is a new page: a new page object, counting from 1 again.
    from = bridge.lines.length
    await script.eval('h.win(1).webContents.reload()')
    await bridge.next({ name: 'window.event.did.finish.load', targetID: '1' }, from)
    from = bridge.lines.length
    await script.eval(`h.inPage(1, ${js(reportCallbacks + "ostrel.sendMessage('again', report('again'))")})`)
    const { line } = await bridge.next({ name: 'window.event.message' }, from)
    assert.strictEqual(line.callbackId, '1')
  })
})

test('onMessage: the first handler answers, with its result or without one, also when it throws', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    await script.eval(`h.inPage(1, ${js(`
      window.seen = []
      ostrel.onMessage((m) => {
        window.seen.push(m)
        if (m === 'quiet') return undefined
        if (m === 'boom') throw new Error('boom')
        if (m === 'no answer wanted') return ostrel.sendMessage({ seen: window.seen })
        return { echo: m }
      })
      ostrel.onMessage(() => 'the second handler')`)})`)
    const cases = [
      [{ message: 'hi', callbackId: '5' }, { callbackId: '5', message: { echo: 'hi' } }],
      [{ message: 'quiet', callbackId: '6' }, { callbackId: '6' }],
      [{ message: 'boom', callbackId: '7' }, { callbackId: '7' }],
      [{ message: 'no answer wanted' }, null]
    ]
    for (const [sent, answer] of cases) {
      const from = bridge.lines.length
      bridge.send(Object.assign({ name: 'window.cmd.message', targetID: '1', badge: '' }, sent))
      if (answer) {
        const { line } = await bridge.next({ name: 'window.event.message.callback' }, from)
        assert.deepStrictEqual(line, Object.assign({ name: 'window.event.message.callback', targetID: '1' }, answer))
      } else {
        // The handler reports what it saw; nothing else comes back.
        const { line } = await bridge.next({ name: 'window.event.message' }, from)
        assert.deepStrictEqual(line.message.seen, ['hi', 'quiet', 'boom', 'no answer wanted'])
        assert.deepStrictEqual(bridge.lines.slice(from).filter((l) => l.name !== 'window.event.message'), [])
      }
    }
  })
})

test('each load installs the page object, runs the window script after it and then fires ostrel-ready', async () => {
  const script = `
    window.order = [typeof window.ostrel]
    document.addEventListener('ostrel-ready', () => window.order.push('ready'))`
  await withScript(async ({ bridge, script: s }) => {
    await createWindow(bridge, { options: { custom: { script } } })
    const state = `
      const p = recorder.page(1)
      return { order: h.inPage(1, 'window.order'), events: p.documentEvents.map((e) => e.type) }`
    assert.deepStrictEqual(await s.eval(state), { order: ['object', 'ready'], events: ['ostrel-ready'] })
    const from = bridge.lines.length
    await s.eval('h.win(1).webContents.reload()')
    await bridge.next({ name: 'window.event.did.finish.load', targetID: '1' }, from)
    assert.deepStrictEqual(await s.eval(state), { order: ['object', 'ready'], events: ['ostrel-ready'] })
  })
})

test('the log command prints in the page', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    await script.eval(`h.inPage(1, "require('electron').ipcRenderer.on('ipc.cmd.log', () => require('electron').ipcRenderer.send('ipc.event.message', { message: 'logged' }))")`)
    const from = bridge.lines.length
    bridge.send({ name: 'window.cmd.log', targetID: '1', badge: '', message: 'hello page' })
    await bridge.next({ name: 'window.event.message' }, from)
    assert.ok((await script.eval('return recorder.page(1).consoleLines')).includes('hello page'))
  })
})

test('a page message belongs to the window that sent it, whatever target it names', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge, { id: '1', sessionId: '2' })
    await createWindow(bridge, { id: '3', sessionId: '4' })
    const from = bridge.lines.length
    await script.eval(`h.inPage(2, ${js(`
      const { ipcRenderer } = require('electron')
      ipcRenderer.send('ipc.event.message', { targetID: '1', message: 'spoofed' })
      ipcRenderer.send('ipc.event.message.callback', { targetID: '1', callbackId: 4, message: 'spoofed answer' })`)})`)
    const { line } = await bridge.next({ name: 'window.event.message.callback' }, from)
    assert.deepStrictEqual(bridge.lines.slice(from).filter((l) => l.name.startsWith('window.event.message')), [
      { name: 'window.event.message', targetID: '3', message: 'spoofed' },
      line
    ])
    assert.deepStrictEqual(line, { name: 'window.event.message.callback', targetID: '3', message: 'spoofed answer', callbackId: '4' })
  })
})

test('a page of another origin gets no page object, cannot send and is sent nothing', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    let from = bridge.lines.length
    await script.eval("h.win(1).loadURL('http://127.0.0.1:5001/index.html')")
    await bridge.next({ name: 'window.event.did.finish.load', targetID: '1' }, from)
    assert.deepStrictEqual(await script.eval(`
      return { ostrel: h.inPage(1, 'typeof window.ostrel'), events: recorder.page(1).documentEvents.length }`), { ostrel: 'undefined', events: 0 })

    await script.eval('recorder.clear()')
    from = bridge.lines.length
    await script.eval(`h.inPage(1, "require('electron').ipcRenderer.send('ipc.event.message', { message: 'from elsewhere' })")`)
    await script.stderrMatching(/ignoring ipc\.event\.message from window 1/)
    bridge.send({ name: 'window.cmd.message', targetID: '1', badge: '', message: 'secret', callbackId: '1' })
    assert.deepStrictEqual(await bridge.flush(), [])
    const calls = await script.calls()
    assert.deepStrictEqual(calls.filter((c) => c.call === 'webContents.send'), [])

    // Back on the start origin, everything works again.
    from = bridge.lines.length
    await script.eval(`h.win(1).loadURL(${js(START_URL)})`)
    await bridge.next({ name: 'window.event.did.finish.load', targetID: '1' }, from)
    assert.strictEqual(await script.eval("return h.inPage(1, 'typeof window.ostrel')"), 'object')
  })
})
