'use strict'

const { app } = require('electron')
const ostrel = require('./index')

// Arguments after the program and this file: the bridge's address, "true" when one instance at
// most may run, then switches for Electron.
const args = process.argv.slice(2)
const address = args[0]
const singleInstance = args[1] === 'true'

// Each argument is a switch name once its leading hyphens are gone; the argument after it is its
// value unless it starts with a hyphen itself.
function parseSwitches (list) {
  const switches = []
  for (let i = 0; i < list.length; i++) {
    const name = String(list[i]).replace(/^-+/, '')
    const next = list[i + 1]
    if (next !== undefined && !String(next).startsWith('-')) {
      switches.push([name, String(next)])
      i++
    } else {
      switches.push([name])
    }
  }
  return switches
}

function main () {
  if (singleInstance) {
    if (!app.requestSingleInstanceLock()) {
      // Another start holds the lock and is shown instead (below); this one never connects.
      app.quit()
      return
    }
    app.on('second-instance', () => ostrel.showLastWindow())
  }
  for (const [name, ...value] of parseSwitches(args.slice(2))) {
    app.commandLine.appendSwitch(name, ...value)
  }
  ostrel.start(address)
}

main()
