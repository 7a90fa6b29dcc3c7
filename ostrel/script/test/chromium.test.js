'use strict'

// The same script on the runtime's browser tier, with a real page served over HTTP: the page
// object works in a real page, and the page cannot leave its origin. Skipped where that tier is
// not installed (the runtime's npm packages or the system's Chromium are missing).

const test = require('./support/test')
const assert = require('node:assert')
const fs = require('fs')
const http = require('http')
const path = require('path')
const { launch, Bridge, createWindow, runtimeDir } = require('./support/script')

const missing = !fs.existsSync(path.join(runtimeDir, 'node_modules', 'playwright-core')) ? 'the runtime has no playwright-core'
  : !fs.existsSync('/usr/bin/chromium') ? 'there is no /usr/bin/chromium' : false

const page = `<!doctype html><html><body><script>
  document.addEventListener('ostrel-ready', () => {
    ostrel.onMessage((m) => ({ got: m }))
    ostrel.sendMessage({ hello: location.href }, (answer) => ostrel.sendMessage({ answered: answer }))
  })
</script></body></html>`

test('on the browser tier a real page talks through the page object and stays on its origin', { skip: missing }, async () => {
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html')
    res.end(page)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const url = `http://127.0.0.1:${server.address().port}/index.html`
  const bridge = await Bridge.listen()
  const script = launch([bridge.address, 'false'], { env: { OSTREL_RUNTIME_TIER: '' } })
  try {
    await bridge.ready()
    await createWindow(bridge, { url, options: { show: false } })
    const hello = (await bridge.next({ name: 'window.event.message' })).line
    assert.deepStrictEqual(hello, { name: 'window.event.message', targetID: '1', message: { hello: url }, callbackId: '1' })

    let from = bridge.lines.length
    bridge.send({ name: 'window.cmd.message.callback', targetID: '1', badge: '', callbackId: '1', message: 'pong' })
    const answered = (await bridge.next({ name: 'window.event.message' }, from)).line
    assert.deepStrictEqual(answered.message, { answered: 'pong' })

    from = bridge.lines.length
    bridge.send({ name: 'window.cmd.message', targetID: '1', badge: '', callbackId: '3', message: 'ping' })
    const reply = (await bridge.next({ name: 'window.event.message.callback' }, from)).line
    assert.deepStrictEqual(reply, { name: 'window.event.message.callback', targetID: '1', message: { got: 'ping' }, callbackId: '3' })

    from = bridge.lines.length
    bridge.send({ name: 'window.cmd.web.contents.execute.javascript', targetID: '1', badge: '', code: "location.href = 'http://127.0.0.2:9/elsewhere'; 1" })
    const leaving = (await bridge.next({ name: 'window.event.will.navigate' }, from)).line
    assert.strictEqual(leaving.url, 'http://127.0.0.2:9/elsewhere')
    await script.stderrMatching(/may not leave its start origin/)
  } finally {
    await bridge.close()
    await script.exited
    server.close()
  }
  assert.strictEqual((await script.exited).code, 0, script.stderr)
})
