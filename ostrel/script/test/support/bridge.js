'use strict'

// A stand-in for the C++ bridge: a TCP server on a port the system picks, one connection, lines
// in both directions.

const net = require('net')
const { once } = require('events')

class Bridge {
  static async listen () {
    const bridge = new Bridge()
    await new Promise((resolve, reject) => {
      bridge.server.once('error', reject)
      bridge.server.listen(0, '127.0.0.1', resolve)
    })
    return bridge
  }

  constructor () {
    this.sockets = []
    this.lines = []
    this.raw = []
    this.waiters = []
    this.ended = false
    this.server = net.createServer((socket) => this.accept(socket))
  }

  get address () {
    return `127.0.0.1:${this.server.address().port}`
  }

  accept (socket) {
    this.sockets.push(socket)
    if (this.sockets.length > 1) return
    this.socket = socket
    let pending = ''
    socket.setEncoding('utf8')
    socket.on('data', (text) => {
      pending += text
      let end = pending.indexOf('\n')
      while (end !== -1) {
        const line = pending.slice(0, end)
        pending = pending.slice(end + 1)
        this.raw.push(line)
        this.lines.push(JSON.parse(line))
        end = pending.indexOf('\n')
      }
      this.wake()
    })
    socket.on('close', () => {
      this.ended = true
      this.wake()
    })
    socket.on('error', () => {})
    this.wake()
  }

  wake () {
    const waiters = this.waiters
    this.waiters = []
    for (const check of waiters) check()
  }

  // Resolves once check() returns something other than undefined; rejects when the connection
  // has ended without it.
  until (check, what) {
    return new Promise((resolve, reject) => {
      const test = () => {
        let value
        try {
          value = check()
        } catch (err) {
          reject(err)
          return
        }
        if (value !== undefined) resolve(value)
        else if (this.ended) reject(new Error(`the connection ended before ${what}`))
        else this.waiters.push(test)
      }
      test()
    })
  }

  connected () {
    return this.until(() => (this.socket ? this.socket : undefined), 'a connection')
  }

  // The first line from index `from` on that matches; resolves with its index and the line.
  next (match, from = 0, what = 'the line looked for') {
    const test = typeof match === 'function' ? match : (line) => line.name === match.name && (match.targetID === undefined || line.targetID === match.targetID)
    return this.until(() => {
      for (let i = from; i < this.lines.length; i++) {
        if (test(this.lines[i])) return { index: i, line: this.lines[i] }
      }
      return undefined
    }, what)
  }

  // Connections are accepted in the order they came: once a connection of our own has been
  // accepted, every earlier one has been too. Resolves with the number of earlier ones.
  async acceptedBefore () {
    const client = net.connect(this.server.address().port, '127.0.0.1')
    await once(client, 'connect')
    const port = client.localPort
    const index = await this.until(() => {
      const i = this.sockets.findIndex((s) => s.remotePort === port)
      return i === -1 ? undefined : i
    }, 'our own connection')
    client.destroy()
    return index
  }

  async ready () {
    return (await this.next({ name: 'app.event.ready', targetID: 'app' }, 0, 'app.event.ready')).line
  }

  send (line) {
    this.socket.write((typeof line === 'string' ? line : JSON.stringify(line)) + '\n')
  }

  // Lines are handled in order and a dock command on a machine without a dock is answered at
  // once, so what the script wrote at once because of earlier lines arrives before this answer.
  // Resolves with the lines from index `from` on that came before that answer.
  async flush (from = this.lines.length) {
    const sent = this.lines.length
    this.send({ name: 'dock.cmd.hide', targetID: 'dock', badge: '' })
    const { index } = await this.next({ name: 'dock.event.hidden', targetID: 'dock' }, sent, 'the flush answer')
    return this.lines.slice(from, index)
  }

  async close () {
    for (const socket of this.sockets) socket.destroy()
    this.server.close()
    await once(this.server, 'close')
  }
}

module.exports = { Bridge }
