'use strict'

// The connection's writes: lines of one turn leave together, in order, and none is lost when the
// process ends in the turn that wrote them.
const test = require('./support/test')
const assert = require('node:assert')
const { spawn } = require('child_process')
const net = require('net')
const path = require('path')

const CLIENT = path.join(__dirname, '..', 'src', 'client.js')

// Runs `body` in a child Node with a Client connected to a server of the test's, and gives back
// every line the server read until the child closed the connection, and the child's status.
async function linesFromChild (body) {
  const server = net.createServer()
  const lines = new Promise((resolve) => {
    server.once('connection', (socket) => {
      let text = ''
      socket.setEncoding('utf8')
      socket.on('data', (d) => { text += d })
      socket.on('close', () => resolve(text.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l))))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const child = spawn(process.execPath, ['-e', `
    const { Client } = require(${JSON.stringify(CLIENT)})
    const client = new Client({ onLine: () => {}, onClose: () => {} })
    client.connect(process.argv[1])
    client.socket.once('connect', () => { ${body} })`, `127.0.0.1:${server.address().port}`], { stdio: ['ignore', 'inherit', 'inherit'] })
  const status = new Promise((resolve) => child.once('exit', (code) => resolve(code)))
  try {
    return { lines: await lines, status: await status }
  } finally {
    server.close()
  }
}

test('lines written just before the process ends in the same turn still arrive, in order', async () => {
  const { lines, status } = await linesFromChild(`
    for (let i = 0; i < 3; i++) client.write('app', 'app.event.n', { i })
    process.exit(0)`)
  assert.strictEqual(status, 0)
  assert.deepStrictEqual(lines, [0, 1, 2].map((i) => ({ name: 'app.event.n', targetID: 'app', i })))
})

test('a burst of lines in one turn and the next turn\'s lines arrive whole and in order', async () => {
  const { lines } = await linesFromChild(`
    for (let i = 0; i < 5000; i++) client.write('w' + i, 'window.event.message.callback', { callbackId: String(i), message: 'ü'.repeat(i % 7) })
    setImmediate(() => {
      client.write('app', 'app.event.last', {})
      setImmediate(() => client.socket.end())
    })`)
  assert.strictEqual(lines.length, 5001)
  lines.slice(0, 5000).forEach((l, i) => assert.deepStrictEqual(l, { name: 'window.event.message.callback', targetID: `w${i}`, callbackId: String(i), message: 'ü'.repeat(i % 7) }))
  assert.deepStrictEqual(lines[5000], { name: 'app.event.last', targetID: 'app' })
})
