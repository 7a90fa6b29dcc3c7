'use strict'

const fs = require('fs')
const electron = require('electron')
const { Client } = require('./src/client')
const { targetIds, callbackKinds, channels, commands, events, peerTokenVariable } = require('./src/consts')

const { app } = electron

// Everything the bridge made here, by the target id it chose: {kind, obj} plus what each kind
// needs to remember.
const elements = new Map()
// The id of the menu set on each root: a window's or a tray's id, "app" or "dock".
const menus = new Map()
// Sub-menu id to the root its tree belongs to, so that a changed sub-menu can be set again.
const menuRoots = new Map()
// Electron's window id to the bridge's target id: a page message is attributed to the window
// that really sent it, never to the id the page writes into it.
const windowTargets = new Map()

const callbacks = { [callbackKinds.login]: new Map() }
const counters = { [callbackKinds.login]: 0 }

let client = null
let ready = false
let queuedLines = []
let quittingApp = false
let lastWindow = null

function log (text) {
  process.stderr.write(`ostrel: ${text}\n`)
}

function describe (err) {
  return err && err.stack ? err.stack : String(err)
}

// A long line must not flood the log.
function excerpt (text) {
  return text.length > 200 ? `${text.slice(0, 200)}... (${text.length} characters)` : text
}

function write (targetID, name, payload) {
  if (client) client.write(targetID, name, payload)
}

function pick (source, keys) {
  if (!source || typeof source !== 'object') return undefined
  const out = {}
  for (const key of keys) {
    if (source[key] !== undefined) out[key] = source[key]
  }
  return out
}

// Origins

// A page of the origin its window started on gets the page object; every other origin is kept
// out. Local files count as one origin; opaque origins match nothing.
function originOf (url) {
  let parsed
  try {
    parsed = new URL(String(url))
  } catch (err) {
    return null
  }
  if (parsed.protocol === 'file:') return 'file://'
  return parsed.origin === 'null' ? null : parsed.origin
}

function onOrigin (url, origin) {
  return origin !== null && originOf(url) === origin
}

// Displays

const displayKeys = ['bounds', 'id', 'rotation', 'scaleFactor', 'size', 'touchSupport', 'workArea', 'workAreaSize']

function displays () {
  const { screen } = electron
  return {
    all: screen.getAllDisplays().map((display) => pick(display, displayKeys)),
    primary: pick(screen.getPrimaryDisplay(), displayKeys)
  }
}

// The page object, run in each page of a window's start origin. It is sent as source text, so it
// uses nothing from this file but what it is given.
function installPageObject (config) {
  const { ipcRenderer } = require('electron')
  const { targetID, channels } = config
  const callbacks = new Map()
  let counter = 0
  let listening = false

  ipcRenderer.on(channels.messageCallback, (event, arg) => {
    const callback = arg ? callbacks.get(arg.callbackId) : undefined
    if (callback) callback(arg.message)
  })
  ipcRenderer.on(channels.log, (event, message) => {
    console.log(message)
  })

  window.ostrel = {
    onMessage (handler) {
      if (listening) return
      listening = true
      ipcRenderer.on(channels.message, (event, arg) => {
        const callbackId = arg ? arg.callbackId : undefined
        let result
        try {
          result = handler(arg ? arg.message : undefined)
        } catch (err) {
          console.error(err)
        } finally {
          if (callbackId !== undefined) {
            const answer = { callbackId, targetID }
            if (result !== undefined) answer.message = result
            ipcRenderer.send(channels.pageMessageCallback, answer)
          }
        }
      })
    },
    sendMessage (message, callback) {
      const out = { message, targetID }
      if (typeof callback === 'function') {
        counter += 1
        out.callbackId = String(counter)
        callbacks.set(out.callbackId, callback)
      }
      ipcRenderer.send(channels.pageMessage, out)
    }
  }
}

function pageObjectSource (targetID) {
  const config = { targetID, channels, kind: callbackKinds.message }
  return `(${installPageObject.toString()})(${JSON.stringify(config)});`
}

const readySource = "document.dispatchEvent(new Event('ostrel-ready'));"

// Windows

const windowEvents = [
  ['blur', events.windowBlur],
  ['focus', events.windowFocus],
  ['hide', events.windowHide],
  ['show', events.windowShow],
  ['maximize', events.windowMaximize],
  ['unmaximize', events.windowUnmaximize],
  ['minimize', events.windowMinimize],
  ['restore', events.windowRestore],
  ['move', events.windowMove],
  ['resize', events.windowResize],
  ['unresponsive', events.windowUnresponsive],
  ['ready-to-show', events.windowReadyToShow]
]

function forgetWindow (target) {
  const rec = elements.get(target)
  if (!rec || rec.kind !== 'window') return
  elements.delete(target)
  windowTargets.delete(rec.electronId)
  if (rec.sessionId !== undefined) {
    const ses = elements.get(rec.sessionId)
    if (ses && ses.kind === 'session') {
      ses.obj.removeListener('will-download', ses.onDownload)
      elements.delete(rec.sessionId)
    }
  }
  if (lastWindow === rec.obj) lastWindow = null
}

function bindSession (rec) {
  if (rec.sessionId === undefined || elements.has(rec.sessionId)) return
  const sessionId = rec.sessionId
  const ses = rec.obj.webContents.session
  const onDownload = () => write(sessionId, events.sessionWillDownload)
  ses.on('will-download', onDownload)
  elements.set(sessionId, { kind: 'session', obj: ses, onDownload })
}

function installPage (target, rec) {
  const wc = rec.obj.webContents
  if (!onOrigin(wc.getURL(), rec.origin)) {
    log(`window ${target} shows ${excerpt(String(wc.getURL()))}, not its start origin; it gets no page object`)
    return Promise.resolve()
  }
  return wc.executeJavaScript(pageObjectSource(target))
    .then(() => {
      if (!rec.script) return undefined
      return wc.executeJavaScript(rec.script).catch((err) => log(`the script of window ${target} failed: ${describe(err)}`))
    })
    .then(() => wc.executeJavaScript(readySource))
}

function closeHandler (target, rec, custom) {
  let confirmed = false
  return (event) => {
    // While quitting, nothing may hold a window back: the bridge has been told and stops.
    if (quittingApp) return
    const box = custom.messageBoxOnClose
    if (box && typeof box === 'object' && !confirmed) {
      event.preventDefault()
      electron.dialog.showMessageBox(rec.obj, box).then((result) => {
        if (box.confirmId !== undefined && result.response !== box.confirmId) return
        confirmed = true
        if (!rec.obj.isDestroyed()) rec.obj.close()
      }).catch((err) => log(`the close box of window ${target} failed: ${describe(err)}`))
      return
    }
    confirmed = false
    if (custom.minimizeOnClose === true) {
      event.preventDefault()
      rec.obj.minimize()
    } else if (custom.hideOnClose === true) {
      event.preventDefault()
      rec.obj.hide()
    }
  }
}

function createWindow (line) {
  const target = line.targetID
  if (elements.has(target)) {
    log(`ignoring ${line.name}: target ${JSON.stringify(target)} exists already`)
    return
  }
  const options = line.windowOptions && typeof line.windowOptions === 'object' ? line.windowOptions : {}
  if (!options.webPreferences || typeof options.webPreferences !== 'object') options.webPreferences = {}
  options.webPreferences.nodeIntegration = true
  // A session option can only be an Electron session object; what arrives here is a JSON map, which
  // Electron cannot take as one. The window then uses the session of its partition.
  delete options.webPreferences.session
  const custom = options.custom && typeof options.custom === 'object' ? options.custom : {}

  const win = new electron.BrowserWindow(options)
  const wc = win.webContents
  const rec = {
    kind: 'window',
    obj: win,
    electronId: win.id,
    origin: originOf(line.url),
    sessionId: line.sessionId === undefined || line.sessionId === '' ? undefined : String(line.sessionId),
    script: typeof custom.script === 'string' && custom.script !== '' ? custom.script : undefined,
    navigatingUrl: undefined
  }
  elements.set(target, rec)
  windowTargets.set(rec.electronId, target)

  for (const [name, wire] of windowEvents) win.on(name, () => write(target, wire))
  win.on('closed', () => {
    forgetWindow(target)
    write(target, events.windowClosed)
  })
  win.on('close', closeHandler(target, rec, custom))

  wc.on('did-finish-load', () => {
    Promise.resolve()
      .then(() => installPage(target, rec))
      .catch((err) => log(`installing the page object in window ${target} failed: ${describe(err)}`))
      .then(() => {
        if (elements.get(target) !== rec) return
        try {
          bindSession(rec)
        } catch (err) {
          log(`keeping the session of window ${target} failed: ${describe(err)}`)
        }
        write(target, events.windowDidFinishLoad)
      })
  })

  wc.on('did-start-navigation', (event, url, isInPlace, isMainFrame) => {
    if (isMainFrame !== false && isInPlace !== true) rec.navigatingUrl = url
  })
  wc.on('will-navigate', (event, url) => {
    write(target, events.windowWillNavigate, { url })
    if (!onOrigin(url, rec.origin)) {
      event.preventDefault()
      log(`window ${target} may not leave its start origin for ${excerpt(String(url))}`)
    }
  })
  wc.on('will-redirect', (event, url, isInPlace, isMainFrame) => {
    if (isMainFrame === false) return
    const oldUrl = rec.navigatingUrl !== undefined ? rec.navigatingUrl : wc.getURL()
    rec.navigatingUrl = url
    write(target, events.windowDidGetRedirectRequest, { newUrl: url, oldUrl })
    if (!onOrigin(url, rec.origin)) {
      event.preventDefault()
      log(`window ${target} may not be redirected off its start origin to ${excerpt(String(url))}`)
    }
  })
  wc.on('new-window', (event, url) => {
    event.preventDefault()
    log(`window ${target} may not open another window (${excerpt(String(url))})`)
  })

  wc.on('login', (event, request, authInfo, callback) => {
    event.preventDefault()
    counters[callbackKinds.login] += 1
    const callbackId = String(counters[callbackKinds.login])
    callbacks[callbackKinds.login].set(callbackId, callback)
    write(target, events.login, {
      authInfo: pick(authInfo, ['host', 'isProxy', 'port', 'realm', 'scheme']),
      request: pick(request, ['method', 'referrer', 'url']),
      callbackId
    })
  })

  const load = () => {
    if (elements.get(target) !== rec) return
    if (process.platform !== 'darwin') win.setMenu(null)
    const loading = options.load && typeof options.load === 'object' ? win.loadURL(line.url, options.load) : win.loadURL(line.url)
    Promise.resolve(loading).catch((err) => log(`window ${target} could not load ${excerpt(String(line.url))}: ${describe(err)}`))
  }
  if (options.proxy && typeof options.proxy === 'object') {
    Promise.resolve()
      .then(() => wc.session.setProxy(options.proxy))
      .catch((err) => log(`setting the proxy of window ${target} failed: ${describe(err)}`))
      .then(load)
      .catch((err) => log(`loading window ${target} failed: ${describe(err)}`))
  } else {
    load()
  }

  if (process.platform === 'win32' && options.appDetails && typeof options.appDetails === 'object') {
    win.setThumbarButtons([])
    win.setAppDetails(options.appDetails)
  }

  lastWindow = win
}

function webContentsOf (rec) {
  return rec.obj.webContents
}

// What the page sends in, attributed to the window that holds the sending page and accepted only
// from the window's start origin.
function pageTarget (event, channel) {
  const sender = event ? event.sender : undefined
  const win = sender ? electron.BrowserWindow.fromWebContents(sender) : null
  const target = win ? windowTargets.get(win.id) : undefined
  const rec = target !== undefined ? elements.get(target) : undefined
  if (!rec) {
    log(`ignoring ${channel} from a page of no window of the bridge`)
    return undefined
  }
  if (!onOrigin(sender.getURL(), rec.origin)) {
    log(`ignoring ${channel} from window ${target}: its page is not on its start origin`)
    return undefined
  }
  return target
}

function forwardPage (channel, name) {
  return (event, arg) => {
    const target = pageTarget(event, channel)
    if (target === undefined) return
    const payload = {}
    if (arg && typeof arg === 'object') {
      if (arg.message !== undefined) payload.message = arg.message
      if (arg.callbackId !== undefined && arg.callbackId !== null) payload.callbackId = String(arg.callbackId)
    }
    write(target, name, payload)
  }
}

function sendToPage (target, rec, channel, payload) {
  const wc = webContentsOf(rec)
  if (!onOrigin(wc.getURL(), rec.origin)) {
    log(`not sending ${channel} to window ${target}: its page is not on its start origin`)
    return
  }
  wc.send(channel, payload)
}

// Menus

function buildSubMenu (sub, made) {
  const menu = new electron.Menu()
  const items = Array.isArray(sub.items) ? sub.items : []
  for (const item of items) menu.append(buildItem(item, made))
  made.push([String(sub.id), { kind: 'menu', obj: menu }, sub.rootId])
  return menu
}

function buildItem (item, made) {
  const id = String(item.id)
  const options = Object.assign({}, item.options && typeof item.options === 'object' ? item.options : {})
  options.click = (menuItem) => {
    write(id, events.menuItemClicked, {
      menuItemOptions: {
        checked: menuItem.checked,
        enabled: menuItem.enabled,
        label: menuItem.label,
        visible: menuItem.visible
      }
    })
  }
  if (item.submenu && typeof item.submenu === 'object') {
    options.submenu = buildSubMenu(item.submenu, made)
    options.type = 'submenu'
  }
  const menuItem = new electron.MenuItem(options)
  made.push([id, { kind: 'item', obj: menuItem }, undefined])
  return menuItem
}

// Objects are kept only once the whole tree has been built, so a failed build leaves nothing
// half made behind.
function keepBuilt (made) {
  for (const [id, rec, rootId] of made) {
    elements.set(id, rec)
    if (rec.kind === 'menu') menuRoots.set(id, rootId === undefined ? undefined : String(rootId))
  }
}

function forgetTree (sub) {
  if (!sub || typeof sub !== 'object') return
  elements.delete(String(sub.id))
  menuRoots.delete(String(sub.id))
  for (const item of Array.isArray(sub.items) ? sub.items : []) {
    elements.delete(String(item.id))
    forgetTree(item.submenu)
  }
}

function setRootMenu (root) {
  const menuId = menus.get(root)
  const rec = menuId !== undefined ? elements.get(menuId) : undefined
  const menu = rec && rec.kind === 'menu' ? rec.obj : null
  if (root === targetIds.app) {
    electron.Menu.setApplicationMenu(menu)
  } else if (root === targetIds.dock) {
    if (process.platform === 'darwin' && app.dock && menu) app.dock.setMenu(menu)
  } else {
    const owner = elements.get(root)
    if (!owner) return
    if (owner.kind === 'tray') owner.obj.setContextMenu(menu)
    else if (owner.kind === 'window' && process.platform !== 'darwin') owner.obj.setMenu(menu)
  }
}

function appendItem (line, rec, position) {
  const made = []
  const item = buildItem(line.menuItem || {}, made)
  if (position === undefined) rec.obj.append(item)
  else rec.obj.insert(position, item)
  keepBuilt(made)
  const root = menuRoots.get(String(line.targetID))
  if (root !== undefined) setRootMenu(root)
}

function popupWindow (line) {
  if (line.windowId === undefined || line.windowId === '') return undefined
  const rec = elements.get(String(line.windowId))
  return rec && rec.kind === 'window' ? rec.obj : undefined
}

// Dock

function dock () {
  return process.platform === 'darwin' ? app.dock : undefined
}

// Commands

// Each command names the kind of object its target must be (none: the target is new, or any),
// the answer the bridge waits for, and, for commands that Electron's own events answer, the
// event that ends the bridge's wait when the command fails.
const handlers = new Map()

function command (name, entry) {
  handlers.set(name, entry)
}

function windowOp (name, method, failAnswer) {
  command(name, { needs: 'window', failAnswer, run: (line, rec) => { rec.obj[method]() } })
}

command(commands.appQuit, { run: () => { app.quit() } })

command(commands.dockBounce, {
  answer: events.dockBouncing,
  answerTo: targetIds.dock,
  failPayload: { id: 0 },
  run: (line) => {
    const d = dock()
    if (!d) return { id: 0 }
    const id = line.bounceType === undefined ? d.bounce() : d.bounce(line.bounceType)
    return { id: Number.isInteger(id) ? id : 0 }
  }
})
command(commands.dockBounceDownloads, {
  answer: events.dockDownloadBouncing,
  answerTo: targetIds.dock,
  run: (line) => { const d = dock(); if (d) d.downloadFinished(line.filePath) }
})
command(commands.dockCancelBounce, {
  answer: events.dockBouncingCancelled,
  answerTo: targetIds.dock,
  run: (line) => { const d = dock(); if (d) d.cancelBounce(line.id) }
})
command(commands.dockHide, {
  answer: events.dockHidden,
  answerTo: targetIds.dock,
  run: () => { const d = dock(); if (d) d.hide() }
})
command(commands.dockShow, {
  answer: events.dockShown,
  answerTo: targetIds.dock,
  run: () => { const d = dock(); if (d) return Promise.resolve(d.show()).then(() => undefined) }
})
command(commands.dockSetBadge, {
  answer: events.dockBadgeSet,
  answerTo: targetIds.dock,
  run: (line) => { const d = dock(); if (d) d.setBadge(line.badge === undefined ? '' : line.badge) }
})
command(commands.dockSetIcon, {
  answer: events.dockIconSet,
  answerTo: targetIds.dock,
  run: (line) => { const d = dock(); if (d) d.setIcon(line.image) }
})

command(commands.menuCreate, {
  answer: events.menuCreated,
  run: (line) => {
    const sub = line.menu && typeof line.menu === 'object' ? line.menu : { id: line.targetID }
    const made = []
    buildSubMenu(sub, made)
    keepBuilt(made)
    const root = String(sub.rootId)
    menus.set(root, String(sub.id))
    setRootMenu(root)
  }
})
command(commands.menuDestroy, {
  answer: events.menuDestroyed,
  run: (line) => {
    const sub = line.menu && typeof line.menu === 'object' ? line.menu : { id: line.targetID }
    const id = String(sub.id)
    forgetTree(sub)
    const root = String(sub.rootId)
    if (menus.get(root) === id) {
      menus.delete(root)
      setRootMenu(root)
    }
  }
})

for (const [name, answer, key] of [
  [commands.menuItemSetChecked, events.menuItemCheckedSet, 'checked'],
  [commands.menuItemSetEnabled, events.menuItemEnabledSet, 'enabled'],
  [commands.menuItemSetLabel, events.menuItemLabelSet, 'label'],
  [commands.menuItemSetVisible, events.menuItemVisibleSet, 'visible']
]) {
  command(name, {
    needs: 'item',
    answer,
    run: (line, rec) => {
      const options = line.menuItemOptions || {}
      if (options[key] !== undefined) rec.obj[key] = options[key]
    }
  })
}

command(commands.notificationCreate, {
  answer: events.notificationCreated,
  run: (line) => {
    const { Notification } = electron
    if (!Notification.isSupported()) return
    const target = String(line.targetID)
    const notification = new Notification(line.notificationOptions || {})
    notification.on('show', () => write(target, events.notificationShown))
    notification.on('click', () => write(target, events.notificationClicked))
    notification.on('close', () => write(target, events.notificationClosed))
    notification.on('action', (event, index) => write(target, events.notificationActioned, { index }))
    notification.on('reply', (event, reply) => write(target, events.notificationReplied, { reply }))
    elements.set(target, { kind: 'notification', obj: notification })
  }
})
command(commands.notificationShow, {
  failAnswer: events.notificationShown,
  run: (line) => {
    const rec = elements.get(String(line.targetID))
    if (rec && rec.kind === 'notification') rec.obj.show()
  }
})

command(commands.sessionClearCache, {
  needs: 'session',
  answer: events.sessionClearedCache,
  run: (line, rec) => Promise.resolve(rec.obj.clearCache()).then(() => undefined)
})
command(commands.sessionFlushStorage, {
  needs: 'session',
  answer: events.sessionFlushedStorage,
  run: (line, rec) => { rec.obj.flushStorageData() }
})

command(commands.subMenuAppend, {
  needs: 'menu',
  answer: events.subMenuAppended,
  run: (line, rec) => appendItem(line, rec, undefined)
})
command(commands.subMenuInsert, {
  needs: 'menu',
  answer: events.subMenuInserted,
  run: (line, rec) => appendItem(line, rec, line.menuItemPosition === undefined ? 0 : line.menuItemPosition)
})
command(commands.subMenuPopup, {
  needs: 'menu',
  answer: events.subMenuPoppedUp,
  run: (line, rec) => {
    const options = Object.assign({}, line.menuPopupOptions || {})
    const win = popupWindow(line)
    if (win) options.window = win
    rec.obj.popup(options)
  }
})
command(commands.subMenuClosePopup, {
  needs: 'menu',
  answer: events.subMenuClosedPopup,
  run: (line, rec) => {
    const win = popupWindow(line)
    if (win) rec.obj.closePopup(win)
    else rec.obj.closePopup()
  }
})

command(commands.trayCreate, {
  answer: events.trayCreated,
  run: (line) => {
    const target = String(line.targetID)
    const options = line.trayOptions || {}
    const tray = new electron.Tray(options.image)
    if (options.tooltip !== undefined) tray.setToolTip(options.tooltip)
    const bounds = (b) => ({ bounds: pick(b, ['x', 'y', 'width', 'height']) })
    tray.on('click', (event, b) => write(target, events.trayClicked, bounds(b)))
    tray.on('double-click', (event, b) => write(target, events.trayDoubleClicked, bounds(b)))
    tray.on('right-click', (event, b) => write(target, events.trayRightClicked, bounds(b)))
    elements.set(target, { kind: 'tray', obj: tray })
  }
})
command(commands.trayDestroy, {
  needs: 'tray',
  answer: events.trayDestroyed,
  run: (line, rec) => {
    elements.delete(String(line.targetID))
    rec.obj.destroy()
  }
})
command(commands.traySetImage, {
  needs: 'tray',
  answer: events.trayImageSet,
  run: (line, rec) => { rec.obj.setImage(line.image) }
})

command(commands.loginCallback, {
  run: (line) => {
    const callback = callbacks[callbackKinds.login].get(String(line.callbackId))
    if (!callback) {
      log(`ignoring a login answer for unknown callback ${JSON.stringify(line.callbackId)}`)
      return
    }
    callback(line.username === undefined ? '' : line.username, line.password === undefined ? '' : line.password)
  }
})

command(commands.windowCreate, {
  // The bridge waits for the first finished load; a window that could not be made is reported
  // closed instead, which ends that wait and every later command on it.
  onFail: (line) => {
    const rec = elements.get(line.targetID)
    if (rec && rec.kind === 'window' && !rec.obj.isDestroyed()) {
      rec.obj.destroy() // "closed" follows, which reports it and forgets it
      return
    }
    write(line.targetID, events.windowClosed)
  },
  run: (line) => createWindow(line)
})
windowOp(commands.windowShow, 'show', events.windowShow)
windowOp(commands.windowHide, 'hide', events.windowHide)
windowOp(commands.windowFocus, 'focus', events.windowFocus)
windowOp(commands.windowBlur, 'blur', events.windowBlur)
windowOp(commands.windowMaximize, 'maximize', events.windowMaximize)
windowOp(commands.windowMinimize, 'minimize', events.windowMinimize)
windowOp(commands.windowUnmaximize, 'unmaximize', events.windowUnmaximize)
windowOp(commands.windowRestore, 'restore', events.windowRestore)
windowOp(commands.windowCenter, 'center', events.windowMove)
windowOp(commands.windowClose, 'close', events.windowClosed)
windowOp(commands.windowDestroy, 'destroy', events.windowClosed)
command(commands.windowMove, {
  needs: 'window',
  failAnswer: events.windowMove,
  run: (line, rec) => {
    const options = line.windowOptions || {}
    rec.obj.setPosition(options.x, options.y, true)
  }
})
command(commands.windowResize, {
  needs: 'window',
  failAnswer: events.windowResize,
  run: (line, rec) => {
    const options = line.windowOptions || {}
    rec.obj.setSize(options.width, options.height, true)
  }
})
command(commands.windowSetBounds, {
  needs: 'window',
  failAnswer: events.windowResize,
  run: (line, rec) => { rec.obj.setBounds(pick(line.bounds, ['x', 'y', 'width', 'height']) || {}, true) }
})
command(commands.windowLog, {
  needs: 'window',
  run: (line, rec) => sendToPage(line.targetID, rec, channels.log, line.message === undefined ? '' : line.message)
})
for (const [name, channel] of [
  [commands.windowMessage, channels.message],
  [commands.windowMessageCallback, channels.messageCallback]
]) {
  command(name, {
    needs: 'window',
    run: (line, rec) => {
      const payload = {}
      if (line.message !== undefined) payload.message = line.message
      if (line.callbackId !== undefined) payload.callbackId = line.callbackId
      sendToPage(line.targetID, rec, channel, payload)
    }
  })
}
command(commands.windowOpenDevTools, { needs: 'window', run: (line, rec) => { webContentsOf(rec).openDevTools() } })
command(commands.windowCloseDevTools, { needs: 'window', run: (line, rec) => { webContentsOf(rec).closeDevTools() } })
command(commands.windowExecuteJavaScript, {
  needs: 'window',
  answer: events.windowExecutedJavaScript,
  run: (line, rec) => Promise.resolve(webContentsOf(rec).executeJavaScript(line.code)).then(() => undefined)
})

// A failed command still answers what the bridge waits for, so a failure never leaves it
// waiting; the failure itself goes to standard error.
function failed (entry, line, answerTo, err) {
  log(`${line.name} for ${JSON.stringify(line.targetID)} failed: ${describe(err)}`)
  try {
    if (entry.onFail) entry.onFail(line)
    else if (entry.answer) write(answerTo, entry.answer, entry.failPayload)
    else if (entry.failAnswer) write(answerTo, entry.failAnswer)
  } catch (again) {
    log(`answering the failed ${line.name} failed too: ${describe(again)}`)
  }
}

function handleCommand (line) {
  const entry = handlers.get(line.name)
  if (!entry) {
    log(`ignoring unknown command ${excerpt(line.name)}`)
    return
  }
  let rec
  if (entry.needs) {
    rec = elements.get(line.targetID)
    if (!rec || rec.kind !== entry.needs) {
      log(`ignoring ${line.name}: no ${entry.needs} ${JSON.stringify(line.targetID)}`)
      return
    }
  }
  const answerTo = entry.answerTo || line.targetID
  const answer = (payload) => {
    if (entry.answer) write(answerTo, entry.answer, payload)
  }
  let result
  try {
    result = entry.run(line, rec)
  } catch (err) {
    failed(entry, line, answerTo, err)
    return
  }
  if (result && typeof result.then === 'function') {
    result.then(answer, (err) => failed(entry, line, answerTo, err))
  } else {
    answer(result)
  }
}

function handleLine (text) {
  const trimmed = text.trim()
  if (trimmed === '') return
  let line
  try {
    line = JSON.parse(trimmed)
  } catch (err) {
    log(`ignoring a line that is not JSON (${err.message}): ${excerpt(trimmed)}`)
    return
  }
  if (!line || typeof line !== 'object' || Array.isArray(line) || typeof line.name !== 'string') {
    log(`ignoring a line that is no command: ${excerpt(trimmed)}`)
    return
  }
  if (line.targetID !== undefined && line.targetID !== null) line.targetID = String(line.targetID)
  handleCommand(line)
}

function onLine (text) {
  if (ready) handleLine(text)
  else queuedLines.push(text)
}

// Start-up

function step (what, fn) {
  try {
    fn()
  } catch (err) {
    log(`${what} failed: ${describe(err)}`)
  }
}

function onReady () {
  step('removing the application menu', () => electron.Menu.setApplicationMenu(null))
  step('following the screens', () => {
    for (const [name, wire] of [
      ['display-added', events.displayAdded],
      ['display-metrics-changed', events.displayMetricsChanged],
      ['display-removed', events.displayRemoved]
    ]) {
      electron.screen.on(name, () => write(targetIds.app, wire, { displays: displays() }))
    }
  })
  step('listening to pages', () => {
    electron.ipcMain.on(channels.pageMessage, forwardPage(channels.pageMessage, events.windowMessage))
    electron.ipcMain.on(channels.pageMessageCallback, forwardPage(channels.pageMessageCallback, events.windowMessageCallback))
  })
  ready = true
  const queued = queuedLines
  queuedLines = []
  for (const text of queued) handleLine(text)
  const payload = { displays: undefined, supported: { notification: null } }
  step('describing the screens', () => { payload.displays = displays() })
  step('asking for notification support', () => {
    payload.supported = { notification: electron.Notification.isSupported() }
  })
  write(targetIds.app, events.appReady, payload)
}

// The token comes through a descriptor, never the environment, which other processes of the same
// user can read. It is read once and the descriptor closed, so nothing this process starts gets it.
const tokenBytes = 1024

function takeToken () {
  const named = process.env[peerTokenVariable]
  delete process.env[peerTokenVariable]
  if (named === undefined) return { error: `${peerTokenVariable} is not set` }
  if (!/^[0-9]+$/.test(named)) return { error: `${peerTokenVariable} names no descriptor` }
  const fd = Number(named)
  // Anything else is no hand-over, and may well be a descriptor of the runtime's own, which must
  // stay open.
  let stat
  try {
    stat = fs.fstatSync(fd)
  } catch (err) {
    return { error: `descriptor ${fd} of ${peerTokenVariable} is not open (${err.code || err.message})` }
  }
  if (!stat.isFIFO() && !stat.isSocket()) return { error: `descriptor ${fd} of ${peerTokenVariable} is no pipe` }
  const buffer = Buffer.alloc(tokenBytes)
  let length = 0
  try {
    for (;;) {
      const n = fs.readSync(fd, buffer, length, buffer.length - length, null)
      if (n === 0) break
      length += n
      if (buffer.subarray(0, length).includes(0x0a) || length === buffer.length) break
    }
  } catch (err) {
    return { error: `reading the token from descriptor ${fd} failed (${err.code || err.message})` }
  } finally {
    fs.closeSync(fd)
  }
  const text = buffer.subarray(0, length).toString('utf8')
  const end = text.indexOf('\n')
  const token = (end === -1 ? text : text.slice(0, end)).trim()
  if (!token) return { error: `descriptor ${fd} of ${peerTokenVariable} holds no token` }
  return { token }
}

function start (address) {
  const { token, error } = takeToken()
  if (!token) {
    log(`${error}: the bridge ignores a connection without its token, so none is made`)
    app.exit(1)
    return
  }
  client = new Client({
    onLine,
    // Without its bridge the process has nothing to do: it ends at once, with a failure status
    // when there never was a connection. Once connected, however the connection ends (the bridge
    // may close it while lines are still under way), that is the normal end.
    onClose: (wasConnected) => app.exit(wasConnected ? 0 : 1),
    onError: (err) => log(`connection to the bridge: ${err.message}`)
  })
  try {
    client.connect(address)
  } catch (err) {
    log(err.message)
    app.exit(1)
    return
  }
  client.write(targetIds.app, events.appPeerToken, { token })

  app.on('before-quit', () => {
    quittingApp = true
    write(targetIds.app, events.appQuit, { data: { event: {} } })
  })
  app.on('activate', (event, hasVisibleWindows) => {
    write(targetIds.app, events.appActivate, { data: { event: {}, hasVisibleWindows } })
  })
  app.on('window-all-closed', () => app.quit())

  app.whenReady().then(onReady).catch((err) => log(`starting failed: ${describe(err)}`))
}

// A second start of the application brings the window made last back to the front.
function showLastWindow () {
  const win = lastWindow
  if (!win || win.isDestroyed()) return
  if (win.isMinimized()) win.restore()
  win.show()
}

module.exports = { start, showLastWindow }
