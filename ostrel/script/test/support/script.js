'use strict'

// Starts the bridge script as Electron would be started, on the runtime's recording tier, against
// a stand-in bridge.

const fs = require('fs')
const os = require('os')
const path = require('path')
const { spawn } = require('child_process')
const { once } = require('events')
const { Bridge } = require('./bridge')

const scriptDir = path.resolve(__dirname, '..', '..')
// The runtime beside this folder; OSTREL_RUNTIME_DIR points elsewhere.
const runtimeDir = process.env.OSTREL_RUNTIME_DIR || path.resolve(scriptDir, '..', 'runtime')
const mainJs = path.join(scriptDir, 'main.js')
const childJs = path.join(__dirname, 'child.js')

const TOKEN = 'a'.repeat(32) + '0123456789abcdef0123456789abcdef'

class Script {
  constructor (child, dir) {
    this.child = child
    this.dir = dir
    this.stderr = ''
    this.stdout = ''
    this.nextId = 0
    this.pending = new Map()
    child.stderr.setEncoding('utf8')
    child.stdout.setEncoding('utf8')
    child.stderr.on('data', (text) => { this.stderr += text })
    child.stdout.on('data', (text) => { this.stdout += text })
    child.on('message', (message) => {
      const waiter = this.pending.get(message.id)
      if (!waiter) return
      this.pending.delete(message.id)
      if (message.ok) waiter.resolve(message.value)
      else waiter.reject(new Error(message.error))
    })
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        for (const waiter of this.pending.values()) waiter.reject(new Error('the script exited'))
        this.pending.clear()
        resolve({ code, signal })
      })
    })
  }

  // Runs code in the script's process; see child.js for what it can reach.
  eval (code) {
    const id = ++this.nextId
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject })
      this.child.send({ type: 'eval', id, code })
    })
  }

  calls () {
    return this.eval('return recorder.calls')
  }

  // The calls recorded up to the end of the process.
  async finalCalls () {
    await this.exited
    return JSON.parse(fs.readFileSync(path.join(this.dir, 'calls.json'), 'utf8'))
  }

  // Resolves once the script's standard error matches.
  stderrMatching (pattern) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (pattern.test(this.stderr)) {
          this.child.stderr.removeListener('data', check)
          this.child.removeListener('exit', gone)
          resolve(this.stderr)
        }
      }
      const gone = () => reject(new Error(`the script exited without writing ${pattern}`))
      this.child.stderr.on('data', check)
      this.child.once('exit', gone)
      check()
    })
  }
}

const START_URL = 'http://127.0.0.1:5000/index.html'

// Creates window `id` with session `sessionId` and waits for its first load, as the bridge does.
async function createWindow (bridge, { id = '1', sessionId = '2', url = START_URL, options = {} } = {}) {
  const from = bridge.lines.length
  bridge.send({ name: 'window.cmd.create', targetID: id, badge: '', sessionId, url, windowOptions: options })
  await bridge.next({ name: 'window.event.did.finish.load', targetID: id }, from, `the first load of window ${id}`)
}

// The descriptor through which the script gets its token here: 3 carries the channel to child.js.
const TOKEN_FD = 4

// Each start gets a configuration folder of its own, where the runtime keeps the single-instance
// lock, unless the caller shares one; the recorded calls are written to a file when it ends. The
// token goes as the bridge hands it over: through a descriptor the process inherits, which holds
// the token and a line feed and then ends, and is named by OSTREL_PEER_TOKEN_FD. Without a token
// (undefined) the variable is not set; `tokenFd` sets it to another value.
function launch (args, options = {}) {
  const { env = {}, configDir } = options
  const token = 'token' in options ? options.token : TOKEN
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-script-'))
  const childEnv = Object.assign({}, process.env, {
    OSTREL_RUNTIME_TIER: 'record',
    NODE_OPTIONS: `--require ${childJs}`,
    XDG_CONFIG_HOME: configDir || dir,
    OSTREL_TEST_CALLS_FILE: path.join(dir, 'calls.json')
  }, env)
  delete childEnv.OSTREL_PEER_TOKEN_FD
  if (token !== undefined) childEnv.OSTREL_PEER_TOKEN_FD = String(TOKEN_FD)
  if (options.tokenFd !== undefined) childEnv.OSTREL_PEER_TOKEN_FD = options.tokenFd
  const child = spawn(path.join(runtimeDir, 'bin', 'electron'), [mainJs, ...args], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe', 'ipc', token !== undefined ? 'pipe' : 'ignore']
  })
  const script = new Script(child, dir)
  if (token !== undefined) {
    const handOver = child.stdio[TOKEN_FD]
    handOver.on('error', () => {})
    // The script alone holds the other end, so this ends once it has closed its descriptor.
    script.tokenClosed = new Promise((resolve) => handOver.on('close', resolve))
    handOver.end(token === '' ? '' : `${token}\n`)
  }
  return script
}

// Runs fn with a started script connected to its bridge and ready; afterwards the bridge closes
// the connection and the script must end by itself.
async function withScript (fn, { args = ['false'], env, configDir } = {}) {
  const bridge = await Bridge.listen()
  const script = launch([bridge.address, ...args], { env, configDir })
  try {
    await bridge.connected()
    await bridge.ready()
    await fn({ bridge, script })
  } catch (err) {
    await bridge.close()
    await script.exited
    err.message += `\n--- script stderr ---\n${script.stderr}`
    throw err
  }
  await bridge.close()
  const exited = await script.exited
  if (exited.code !== 0) throw new Error(`the script ended with ${JSON.stringify(exited)}\n${script.stderr}`)
}

module.exports = { launch, withScript, createWindow, Bridge, TOKEN, TOKEN_FD, START_URL, scriptDir, runtimeDir, once }
