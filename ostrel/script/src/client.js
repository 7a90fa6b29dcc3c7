'use strict'

const net = require('net')

const LF = 0x0a

// Cuts a byte stream into lines. Bytes are kept as they come and joined only when a line feed
// ends a line, so a line of any length costs one copy, and a character split between two chunks
// is decoded whole.
class LineReader {
  constructor (onLine) {
    this.onLine = onLine
    this.pending = []
  }

  push (chunk) {
    let start = 0
    let end = chunk.indexOf(LF, start)
    while (end !== -1) {
      let line = chunk.subarray(start, end)
      if (this.pending.length > 0) {
        this.pending.push(line)
        line = Buffer.concat(this.pending)
        this.pending = []
      }
      this.onLine(line.toString('utf8'))
      start = end + 1
      end = chunk.indexOf(LF, start)
    }
    if (start < chunk.length) this.pending.push(chunk.subarray(start))
  }
}

function parseAddress (address) {
  const text = String(address || '')
  const colon = text.lastIndexOf(':')
  const port = Number(text.slice(colon + 1))
  if (colon <= 0 || !Number.isInteger(port) || port <= 0 || port > 65535) {
    throw new Error(`invalid bridge address ${JSON.stringify(text)}`)
  }
  let host = text.slice(0, colon)
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1)
  return { host, port }
}

// What a turn wrote before the process ends in that same turn still goes: a socket's write is
// tried at once, so it leaves before the process does.
const open = new Set()
process.once('exit', () => {
  for (const client of open) client.flush()
})

// The one connection to the bridge. Lines read are handed to onLine as text; onClose is called
// once when the socket is gone, whatever the cause, with whether it had ever connected.
class Client {
  constructor ({ onLine, onClose, onError }) {
    this.onClose = onClose
    this.onError = onError || (() => {})
    this.reader = new LineReader(onLine)
    this.socket = null
    this.connected = false
    this.closed = false
    // Lines written in one turn of the event loop go out in one write: a page's answers to a burst of messages come
    // thousands at a time, and a system call each would cost more than all else done for them.
    this.out = []
    this.flushing = false
    this.flush = () => {
      this.flushing = false
      if (this.out.length === 0) return
      const text = this.out.join('')
      this.out = []
      if (!this.closed && this.socket && !this.socket.destroyed) this.socket.write(text)
    }
    open.add(this)
  }

  connect (address) {
    const { host, port } = parseAddress(address)
    const socket = net.connect({ host, port })
    this.socket = socket
    socket.setNoDelay(true)
    socket.on('data', (chunk) => this.reader.push(chunk))
    socket.on('error', (err) => this.onError(err))
    socket.on('connect', () => { this.connected = true })
    socket.on('close', () => {
      this.closed = true
      open.delete(this)
      this.onClose(this.connected)
    })
  }

  // One object per line, "name" and "targetID" first. The socket keeps what is written before it
  // has connected and sends it in order, so the first write is the first line.
  write (targetID, name, payload) {
    if (this.closed || !this.socket || this.socket.destroyed) return
    const event = Object.assign({ name, targetID }, payload)
    event.name = name
    event.targetID = targetID
    let text
    try {
      text = JSON.stringify(event)
    } catch (err) {
      this.onError(new Error(`cannot encode ${name} for ${targetID}: ${err.message}`))
      return
    }
    this.out.push(text + '\n')
    if (!this.flushing) {
      this.flushing = true
      process.nextTick(this.flush)
    }
  }
}

module.exports = { Client, LineReader, parseAddress }
