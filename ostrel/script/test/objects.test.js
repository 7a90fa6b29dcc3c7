'use strict'

// Menus, tray, notifications, dock, sessions, screens and the application's own events.

const test = require('./support/test')
const assert = require('node:assert')
const { withScript, createWindow } = require('./support/script')

const js = JSON.stringify

const tree = {
  id: '5',
  rootId: 'app',
  items: [
    {
      id: '6',
      rootId: 'app',
      options: { label: 'File' },
      submenu: { id: '7', rootId: 'app', items: [{ id: '8', rootId: 'app', options: { label: 'Quit', accelerator: 'Ctrl+Q' } }] }
    },
    { id: '9', rootId: 'app', options: { type: 'checkbox', label: 'Check', checked: false } }
  ]
}

// The application menu as Electron holds it, as labels and types.
const appMenu = `
  const shape = (menu) => menu && menu.items.map((i) => ({ label: i.label, type: i.type, submenu: shape(i.submenu) || undefined }))
  return shape(electron.Menu.getApplicationMenu())`

async function answer (bridge, line, name, target) {
  const from = bridge.lines.length
  bridge.send(Object.assign({ badge: '' }, line))
  return (await bridge.next({ name, targetID: target }, from, name)).line
}

test('a menu is built from its items, set on its root, and forwards clicks', async () => {
  await withScript(async ({ bridge, script }) => {
    assert.deepStrictEqual(await answer(bridge, { name: 'menu.cmd.create', targetID: '5', menu: tree }, 'menu.event.created', '5'),
      { name: 'menu.event.created', targetID: '5' })
    assert.deepStrictEqual(await script.eval(appMenu), [
      { label: 'File', type: 'submenu', submenu: [{ label: 'Quit', type: 'normal' }] },
      { label: 'Check', type: 'checkbox' }
    ])

    let from = bridge.lines.length
    await script.eval(`
      const [file, check] = electron.Menu.getApplicationMenu().items
      file.submenu.items[0].click()
      check.click()`)
    const clicks = await bridge.flush(from)
    assert.deepStrictEqual(clicks, [
      { name: 'menu.item.event.clicked', targetID: '8', menuItemOptions: { checked: false, enabled: true, label: 'Quit', visible: true } },
      { name: 'menu.item.event.clicked', targetID: '9', menuItemOptions: { checked: true, enabled: true, label: 'Check', visible: true } }
    ])

    for (const [cmd, options, event, property] of [
      ['menu.item.cmd.set.label', { label: 'Exit' }, 'menu.item.event.label.set', ['label', 'Exit']],
      ['menu.item.cmd.set.enabled', { enabled: false }, 'menu.item.event.enabled.set', ['enabled', false]],
      ['menu.item.cmd.set.visible', { visible: false }, 'menu.item.event.visible.set', ['visible', false]],
      ['menu.item.cmd.set.checked', { checked: true }, 'menu.item.event.checked.set', ['checked', true]]
    ]) {
      await answer(bridge, { name: cmd, targetID: '8', menuItemOptions: options }, event, '8')
      const value = await script.eval(`return electron.Menu.getApplicationMenu().items[0].submenu.items[0][${js(property[0])}]`)
      assert.strictEqual(value, property[1], cmd)
    }

    // A changed sub-menu is set on its root again.
    await script.eval('recorder.clear()')
    await answer(bridge, { name: 'sub.menu.cmd.append', targetID: '7', menuItem: { id: '10', rootId: 'app', options: { label: 'Last' } } }, 'sub.menu.event.appended', '7')
    await answer(bridge, { name: 'sub.menu.cmd.insert', targetID: '7', menuItemPosition: 0, menuItem: { id: '11', rootId: 'app', options: { label: 'First' } } }, 'sub.menu.event.inserted', '7')
    const sub = await script.eval('return electron.Menu.getApplicationMenu().items[0].submenu.items.map((i) => i.label)')
    assert.deepStrictEqual(sub, ['First', 'Exit', 'Last'])
    const sets = (await script.calls()).filter((c) => c.call === 'Menu.setApplicationMenu')
    assert.strictEqual(sets.length, 2)
    from = bridge.lines.length
    await script.eval('electron.Menu.getApplicationMenu().items[0].submenu.items[0].click()')
    assert.deepStrictEqual((await bridge.flush(from)).map((l) => l.targetID), ['11'])

    // Destroyed, the menu leaves its root and its items are forgotten.
    await answer(bridge, { name: 'menu.cmd.destroy', targetID: '5', menu: tree }, 'menu.event.destroyed', '5')
    assert.strictEqual(await script.eval('return electron.Menu.getApplicationMenu()'), null)
    bridge.send({ name: 'menu.item.cmd.set.label', targetID: '8', badge: '', menuItemOptions: { label: 'Gone' } })
    assert.deepStrictEqual(await bridge.flush(), [])
  })
})

test('a menu of a window is set on the window; a pop-up opens in the window named', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge)
    const menu = { id: '3', rootId: '1', items: [{ id: '4', rootId: '1', options: { label: 'Only' } }] }
    await script.eval('recorder.clear()')
    await answer(bridge, { name: 'menu.cmd.create', targetID: '3', menu }, 'menu.event.created', '3')
    await answer(bridge, { name: 'sub.menu.cmd.popup', targetID: '3', windowId: '1', menuPopupOptions: { x: 4, y: 5 } }, 'sub.menu.event.popped.up', '3')
    await answer(bridge, { name: 'sub.menu.cmd.close.popup', targetID: '3', windowId: '1' }, 'sub.menu.event.closed.popup', '3')
    const calls = await script.eval(`
      const seen = (c) => {
        if (c.call === 'BrowserWindow.setMenu') return { window: c.id, items: c.args[0].items.map((i) => i.label) }
        if (c.call === 'Menu.popup') return { window: c.args[0].window.id, x: c.args[0].x, y: c.args[0].y }
        return { window: c.args[0].id }
      }
      return recorder.calls.filter((c) => ['BrowserWindow.setMenu', 'Menu.popup', 'Menu.closePopup'].includes(c.call))
        .map((c) => Object.assign({ call: c.call }, seen(c)))`)
    assert.deepStrictEqual(calls, [
      { call: 'BrowserWindow.setMenu', window: 1, items: ['Only'] },
      { call: 'Menu.popup', window: 1, x: 4, y: 5 },
      { call: 'Menu.closePopup', window: 1 }
    ])
  })
})

test('a command that fails is still answered', async () => {
  await withScript(async ({ bridge, script }) => {
    await script.eval("recorder.answer('Menu.setApplicationMenu', () => { throw new Error('no menus today') })")
    const line = await answer(bridge, { name: 'menu.cmd.create', targetID: '5', menu: tree }, 'menu.event.created', '5')
    assert.deepStrictEqual(line, { name: 'menu.event.created', targetID: '5' })
    await script.stderrMatching(/no menus today/)
    await createWindow(bridge, { id: '1', sessionId: '2' })
    await script.eval("recorder.answer('session.clearCache', () => Promise.reject(new Error('no cache today')))")
    assert.deepStrictEqual(await answer(bridge, { name: 'session.cmd.clear.cache', targetID: '2' }, 'session.event.cleared.cache', '2'),
      { name: 'session.event.cleared.cache', targetID: '2' })
    await script.eval("recorder.answer('BrowserWindow.setPosition', () => { throw new Error('no moving today') })")
    await answer(bridge, { name: 'window.cmd.move', targetID: '1', windowOptions: { x: 1, y: 2 } }, 'window.event.move', '1')
  })
})

test('a tray icon is made, forwards its clicks, changes its image and goes', async () => {
  await withScript(async ({ bridge, script }) => {
    await script.eval("h.track('Tray')")
    await answer(bridge, { name: 'tray.cmd.create', targetID: '3', trayOptions: { image: '/tmp/icon.png', tooltip: 'Tessor' } }, 'tray.event.created', '3')
    let from = bridge.lines.length
    await script.eval(`
      const [tray] = tracked.Tray
      tray.emit('click', h.event(), { x: 1, y: 2, width: 3, height: 4 }, { x: 1, y: 2 })
      tray.emit('double-click', h.event(), { x: 5, y: 6, width: 7, height: 8 })
      tray.emit('right-click', h.event(), { x: 9, y: 10, width: 11, height: 12 })`)
    assert.deepStrictEqual(await bridge.flush(from), [
      { name: 'tray.event.clicked', targetID: '3', bounds: { x: 1, y: 2, width: 3, height: 4 } },
      { name: 'tray.event.double.clicked', targetID: '3', bounds: { x: 5, y: 6, width: 7, height: 8 } },
      { name: 'tray.event.right.clicked', targetID: '3', bounds: { x: 9, y: 10, width: 11, height: 12 } }
    ])
    await answer(bridge, { name: 'tray.cmd.set.image', targetID: '3', image: '/tmp/other.png' }, 'tray.event.image.set', '3')
    await answer(bridge, { name: 'tray.cmd.destroy', targetID: '3' }, 'tray.event.destroyed', '3')
    bridge.send({ name: 'tray.cmd.set.image', targetID: '3', badge: '', image: '/tmp/third.png' })
    assert.deepStrictEqual(await bridge.flush(), [])
    const calls = (await script.calls()).filter((c) => c.call.startsWith('Tray.')).map((c) => [c.call, c.args])
    assert.deepStrictEqual(calls, [
      ['Tray.new', ['/tmp/icon.png']], ['Tray.setToolTip', ['Tessor']], ['Tray.setImage', ['/tmp/other.png']], ['Tray.destroy', []]
    ])
  })
})

test('notifications: made and shown when supported, with their events forwarded; only answered when not', async () => {
  for (const supported of [true, false]) {
    await withScript(async ({ bridge, script }) => {
      await script.eval(`h.track('Notification'); recorder.answer('Notification.isSupported', () => ${supported})`)
      await answer(bridge, { name: 'notification.cmd.create', targetID: '4', notificationOptions: { title: 'T', body: 'B' } }, 'notification.event.created', '4')
      const made = (await script.calls()).filter((c) => c.call === 'Notification.new')
      assert.deepStrictEqual(made.map((c) => c.args), supported ? [[{ title: 'T', body: 'B' }]] : [])
      if (!supported) {
        bridge.send({ name: 'notification.cmd.show', targetID: '4', badge: '' })
        assert.deepStrictEqual(await bridge.flush(), [])
        return
      }
      await script.eval("recorder.answer('Notification.show', () => tracked.Notification[0].emit('show', h.event()))")
      await answer(bridge, { name: 'notification.cmd.show', targetID: '4' }, 'notification.event.shown', '4')
      const from = bridge.lines.length
      await script.eval(`
        const [n] = tracked.Notification
        n.emit('click', h.event())
        n.emit('action', h.event(), 2)
        n.emit('reply', h.event(), 'fine')
        n.emit('close', h.event())`)
      assert.deepStrictEqual(await bridge.flush(from), [
        { name: 'notification.event.clicked', targetID: '4' },
        { name: 'notification.event.actioned', targetID: '4', index: 2 },
        { name: 'notification.event.replied', targetID: '4', reply: 'fine' },
        { name: 'notification.event.closed', targetID: '4' }
      ])
    })
  }
})

test('without a dock every dock command is still answered', async () => {
  const cases = [
    [{ name: 'dock.cmd.bounce', bounceType: 'critical' }, { name: 'dock.event.bouncing', id: 0 }],
    [{ name: 'dock.cmd.bounce.downloads', filePath: '/tmp/f' }, { name: 'dock.event.download.bouncing' }],
    [{ name: 'dock.cmd.cancel.bounce', id: 3 }, { name: 'dock.event.bouncing.cancelled' }],
    [{ name: 'dock.cmd.hide' }, { name: 'dock.event.hidden' }],
    [{ name: 'dock.cmd.show' }, { name: 'dock.event.shown' }],
    [{ name: 'dock.cmd.set.badge', badge: '3' }, { name: 'dock.event.badge.set' }],
    [{ name: 'dock.cmd.set.icon', image: '/tmp/i.png' }, { name: 'dock.event.icon.set' }]
  ]
  await withScript(async ({ bridge }) => {
    for (const [command, reply] of cases) {
      const line = await answer(bridge, Object.assign({ targetID: 'dock' }, command), reply.name, 'dock')
      assert.deepStrictEqual(line, Object.assign({ targetID: 'dock' }, reply))
    }
  })
})

test('downloads, screens and activation are reported', async () => {
  await withScript(async ({ bridge, script }) => {
    await createWindow(bridge, { id: '1', sessionId: '2' })
    const from = bridge.lines.length
    await script.eval(`
      h.win(1).webContents.session.emit('will-download', h.event(), {}, h.win(1).webContents)
      for (const name of ['display-added', 'display-metrics-changed', 'display-removed']) {
        electron.screen.emit(name, h.event(), electron.screen.getPrimaryDisplay(), [])
      }
      electron.app.emit('activate', h.event(), true)`)
    const lines = await bridge.flush(from)
    const displays = {
      all: [{ bounds: { x: 0, y: 0, width: 1920, height: 1080 }, id: 1, rotation: 0, scaleFactor: 1, size: { width: 1920, height: 1080 }, touchSupport: 'unknown', workArea: { x: 0, y: 0, width: 1920, height: 1080 }, workAreaSize: { width: 1920, height: 1080 } }]
    }
    displays.primary = displays.all[0]
    assert.deepStrictEqual(lines, [
      { name: 'session.event.will.download', targetID: '2' },
      { name: 'display.event.added', targetID: 'app', displays },
      { name: 'display.event.metrics.changed', targetID: 'app', displays },
      { name: 'display.event.removed', targetID: 'app', displays },
      { name: 'app.event.activate', targetID: 'app', data: { event: {}, hasVisibleWindows: true } }
    ])
  })
})
